"""Warm parent of the office worker of telva-desk.

Started by the application with the interpreter, the environment and the working directory that
a worker would get, and the worker program's path as its argument, followed by "low" when it is
started ahead of any request (once the user has signed in):

    python -u -c <this program> <office_worker.py> [low]

It imports what the worker's operations import, then forks one child per request; the child
becomes exactly what a cold start of the worker would be (its own session, the request's pipes
as its standard streams and nothing else open, the environment the parent was started with,
the program's path as sys.argv[0] and its folder first in sys.path) and runs the worker program
as __main__. One child serves one request and ends; nothing of one request reaches the next.

It imports first what reading or indexing a document needs, the others after. Started "low",
it imports on a thread of lower priority (its forks, which give every child the priority of a
cold start, stay on the main thread) until the application sends b"hurry": a request waits. It
then takes up what the first request needs at normal priority, answers b"ready", and imports the
others when no request is in hand.

The application talks to it over the Unix socket at descriptor 3 (sequenced packets):
- it answers b"ready" once the imports are done (or, hurried, those the first request needs);
- each request is one packet b"run" carrying four descriptors: the child's standard input,
  output and error, and a socket of the request's own. On that socket the parent answers
  b"pid N" once the child leads its session (or b"nofork" when no child could be made), then
  b"exit N", b"signal N" or b"running" to each b"status". The ended child stays unreaped until
  the application closes the request's socket, so that its number cannot be reused while the
  application may still signal it.
The parent ends when the application has closed the socket at 3 and every request's socket.
"""

import os
import sys

PROGRAM = sys.argv[1]
LOW_PRIORITY = sys.argv[2:] == ["low"]
# The interpreter puts the folder of a program it runs first in the module search path.
sys.path[0] = os.path.dirname(os.path.realpath(PROGRAM))
ENVIRONMENT = dict(os.environb)

# What the document libraries import only once a document needs it.
LIBRARY_MODULES = ("encodings.cp437", "pypdf.filters", "pypdf._codecs._codecs")

# The libraries that reading or indexing a Word, Excel, PowerPoint or PDF document needs, with
# their submodules: imported first.
FIRST_NEEDED = ("zipfile", "encodings", "docx", "openpyxl", "pptx", "pypdf")
# The nice value of the thread that imports at low priority.
LOW_NICE = 10

CONTROL_FD = 3


def imported_by(code):
    """The modules that the program's code imports, at its top or in its functions: the
    import statements compiled into it (each one's list of names to take comes just before
    it), with the submodules that its from-imports name."""
    import dis
    names = []
    codes = [code]
    while codes:
        code = codes.pop()
        codes.extend(c for c in code.co_consts if isinstance(c, type(code)))
        previous = None
        for instruction in dis.get_instructions(code):
            if instruction.opname == "IMPORT_NAME":
                names.append(instruction.argval)
                if previous is not None and isinstance(previous.argval, tuple):
                    names.extend(f"{instruction.argval}.{n}" for n in previous.argval
                                 if n != "*")
            previous = instruction
    return names


def import_quietly(name):
    import importlib
    if name in sys.modules:
        return
    try:
        importlib.import_module(name)
    except Exception:
        pass  # not a module, or one that fails: the worker fails with Python's own message


def first_needed(name):
    return name.split(".")[0] in FIRST_NEEDED


def warm_up(code, control):
    """Imports what the worker imports, what reading a document needs first; answers what is
    left for when the parent is idle (only after a hurry)."""
    names = list(dict.fromkeys((*imported_by(code), *LIBRARY_MODULES)))
    names.sort(key=lambda name: not first_needed(name))
    if not LOW_PRIORITY:
        for name in names:
            import_quietly(name)
        return []

    import select
    import socket
    import threading
    hurry = threading.Event()
    done_r, done_w = os.pipe()
    imported = [0]  # how many of the names the thread took

    def imports():
        try:
            os.setpriority(os.PRIO_PROCESS, 0, LOW_NICE)  # on Linux, this thread only
        except OSError:
            pass
        try:
            for name in names:
                if hurry.is_set():
                    break
                imported[0] += 1
                import_quietly(name)
        finally:
            os.close(done_w)

    thread = threading.Thread(target=imports, daemon=True)
    thread.start()
    poller = select.poll()
    poller.register(done_r, select.POLLIN)
    poller.register(control, select.POLLIN)
    while not any(fd == done_r for fd, _ in poller.poll()):
        try:
            message = control.recv(16, socket.MSG_PEEK)
        except InterruptedError:
            continue
        hurry.set()  # a request waits (or the application has gone): no fork may wait longer
        if message == b"hurry":
            control.recv(16)
        break
    # A fork while the thread imports could leave the child a module lock that nobody holds.
    thread.join()
    os.close(done_r)
    rest = names[imported[0]:]
    for name in rest:
        if first_needed(name):
            import_quietly(name)
    return [name for name in rest if not first_needed(name)]


def compiled_program():
    with open(PROGRAM, "rb") as f:
        return compile(f.read(), PROGRAM, "exec", dont_inherit=True)


class Run:
    def __init__(self, pid, reply):
        self.pid = pid
        self.reply = reply


def _status_text(pid):
    info = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    if info is None:
        return b"running"
    if info.si_code == os.CLD_EXITED:
        return b"exit %d" % info.si_status
    return b"signal %d" % info.si_status


def _reap_if_ended(pid):
    try:
        ended, _ = os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        return True
    return ended == pid


def _close_from(lowest, keep=-1):
    """Closes every descriptor from `lowest` up but `keep`, as the worker's cold start has only
    its three standard streams."""
    try:
        fds = [int(name) for name in os.listdir("/proc/self/fd")]
    except OSError:
        fds = range(lowest, os.sysconf("SC_OPEN_MAX"))
    for fd in fds:
        if fd >= lowest and fd != keep:
            try:
                os.close(fd)
            except OSError:
                pass


def _close_all(fds):
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


def _take_streams(stdin, stdout, stderr):
    """In a new child: a session of its own, the request's pipes as its standard streams and
    nothing else open."""
    os.setsid()
    os.dup2(stdin, 0)
    os.dup2(stdout, 1)
    os.dup2(stderr, 2)
    _close_from(3)


def _received_fds(message_and_ancillary, fd_size):
    import array
    import socket
    fds = array.array("i")
    for level, kind, data in message_and_ancillary[1]:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(data[:len(data) - len(data) % fd_size])
    return list(fds)


def serve(control, later):
    """Serves requests until the application is done, importing the modules `later` one by one
    while no request is in hand; returns in a new child only, which then runs the worker.

    A spare child is forked ahead of each request, so that the fork is not on the request's
    way: it holds nothing but its channel to the parent until it is given a request's pipes,
    and ends when the channel closes."""
    import array
    import gc
    import select
    import socket

    control.sendall(b"ready")
    poller = select.poll()
    poller.register(control, select.POLLIN)
    runs = {}       # request socket descriptor -> Run
    detached = []   # children whose request was given up before they ended
    accepting = True
    fd_size = array.array("i").itemsize
    spare = None    # (pid, channel)

    def forget_sockets():
        """In a new child: no socket object of the parent may close a descriptor later."""
        control.detach()
        for run in runs.values():
            run.reply.detach()

    def fork_spare():
        """The parent's (pid, channel) of a new spare, or None; in the spare, True once it
        holds a request's streams."""
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            pid = os.fork()
        except OSError:
            ours.close()
            theirs.close()
            return None
        if pid != 0:
            theirs.close()
            return pid, ours
        forget_sockets()
        ours.detach()
        channel = theirs.detach()
        _close_from(3, keep=channel)
        channel = socket.socket(fileno=channel)
        try:
            fds = _received_fds(channel.recvmsg(16, socket.CMSG_SPACE(3 * fd_size)), fd_size)
        except OSError:
            fds = []
        if len(fds) != 3:
            os._exit(0)
        channel.detach()
        _take_streams(*fds)  # closes the channel: the parent learns the session is led
        return True

    def give_to_spare(streams):
        """The spare's pid once it leads its session with these streams, or None."""
        nonlocal spare
        if spare is None:
            return None
        pid, channel = spare
        spare = None
        try:
            channel.sendmsg([b"run"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                        array.array("i", streams))])
            while channel.recv(16):
                pass
        except OSError:
            detached.append(pid)  # a spare that went away
            pid = None
        channel.close()
        return pid

    while accepting or runs:
        if spare is None and accepting:
            spare = fork_spare()
            if spare is True:
                return
        events = poller.poll(0 if later else 1000 if detached else None)
        detached[:] = [pid for pid in detached if not _reap_if_ended(pid)]
        if not events and later:
            import_quietly(later.pop(0))
            if not later:
                gc.freeze()
                if spare is not None:
                    # The next spare holds all the imports.
                    spare[1].close()
                    detached.append(spare[0])
                    spare = None
            continue
        for fd, _ in events:
            if fd == control.fileno() and accepting:
                try:
                    received = control.recvmsg(16, socket.CMSG_SPACE(4 * fd_size))
                except InterruptedError:
                    continue
                fds = _received_fds(received, fd_size)
                if not received[0]:
                    accepting = False
                    poller.unregister(control)
                    _close_all(fds)
                    continue
                if received[0] != b"run" or len(fds) != 4:
                    _close_all(fds)
                    continue
                stdin, stdout, stderr, reply_fd = fds
                reply = socket.socket(fileno=reply_fd)
                pid = give_to_spare([stdin, stdout, stderr])
                if pid is None:
                    ready_r, ready_w = os.pipe()
                    try:
                        pid = os.fork()
                    except OSError:
                        _close_all((ready_r, ready_w, stdin, stdout, stderr))
                        try:
                            reply.sendall(b"nofork")
                        except OSError:
                            pass
                        reply.close()
                        continue
                    if pid == 0:
                        forget_sockets()
                        reply.detach()
                        _take_streams(stdin, stdout, stderr)
                        return
                    os.close(ready_w)
                    # The child closes its end once it leads its session: only then may the
                    # application stop it by its session.
                    while os.read(ready_r, 1):
                        pass
                    os.close(ready_r)
                _close_all((stdin, stdout, stderr))
                try:
                    reply.sendall(b"pid %d" % pid)
                except OSError:
                    pass
                runs[reply.fileno()] = Run(pid, reply)
                poller.register(reply, select.POLLIN)
            elif fd in runs:
                run = runs[fd]
                try:
                    message = run.reply.recv(16)
                except OSError:
                    message = b""
                if message == b"status":
                    try:
                        run.reply.sendall(_status_text(run.pid))
                        continue
                    except OSError:
                        pass
                elif message:
                    continue
                # The application is done with this request.
                poller.unregister(fd)
                del runs[fd]
                run.reply.close()
                if not _reap_if_ended(run.pid):
                    detached.append(run.pid)
    if spare is not None:
        spare[1].close()  # the spare ends
    sys.exit(0)


def _exit_code(exc):
    """The exit code of an interpreter ended by this SystemExit (its message printed)."""
    code = exc.code
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    try:
        sys.stderr.write(str(code) + "\n")
    except Exception:
        pass
    return 1


def run_worker(code):
    """Becomes the worker: what its cold start would have, then the program as __main__, then
    what the interpreter does at its end before it tears its modules down. The teardown is
    left out: it would touch every object inherited from the parent, copying the memory that
    the fork shares, and nothing of the worker's outlives its run but what it already closed."""
    import builtins
    import importlib.machinery
    import types

    if dict(os.environb) != ENVIRONMENT:
        os.environb.clear()
        os.environb.update(ENVIRONMENT)
    sys.argv = [PROGRAM]
    main = types.ModuleType("__main__")
    main.__file__ = PROGRAM
    main.__cached__ = None
    main.__builtins__ = builtins
    main.__loader__ = importlib.machinery.SourceFileLoader("__main__", PROGRAM)
    sys.modules["__main__"] = main
    try:
        exec(code, main.__dict__)
        status = 0
    except SystemExit as exc:
        status = _exit_code(exc)
    except BaseException as exc:
        # The traceback starts at the program, as it would started cold.
        if exc.__traceback__ is not None:
            exc = exc.with_traceback(exc.__traceback__.tb_next)
        sys.excepthook(type(exc), exc, exc.__traceback__)
        if isinstance(exc, KeyboardInterrupt):
            import signal
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGINT)
        status = 1
    threading = sys.modules.get("threading")
    if threading is not None:
        threading._shutdown()
    import atexit
    atexit._run_exitfuncs()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    os._exit(status)


if not hasattr(os, "fork"):
    sys.exit(3)
CODE = compiled_program()
import socket
CONTROL = socket.socket(fileno=CONTROL_FD)
LATER = warm_up(CODE, CONTROL)
# What the parent holds stays out of the children's collections: they leave it untouched.
import gc
gc.freeze()
serve(CONTROL, LATER)
del serve, warm_up
run_worker(CODE)
