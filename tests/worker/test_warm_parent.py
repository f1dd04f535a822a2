"""The warm parent's children against cold starts: a program run as a forked child of the warm
parent sees what it would see started cold, and ends the same way."""

import array
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PARENT = (ROOT / "resources" / "office_worker_parent.py").read_text(encoding="utf-8")

ENV = {"PATH": "/usr/bin:/bin", "PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8",
       "PYTHONNOUSERSITE": "1", "AUTH_PROXY_CERT": "/cles/é.pem"}

# What a program can learn about how it was started.
PROBE = r'''
import json, os, signal, sys
request = sys.stdin.read()
streams = (sys.stdin, sys.stdout, sys.stderr)
print(json.dumps({
    "request": request,
    "argv": sys.argv, "path0": sys.path[0], "name": __name__, "file": __file__,
    "spec": repr(__spec__), "loader": type(__loader__).__name__,
    "streams": [(s.encoding, s.errors, s.line_buffering, s.write_through, s.seekable(),
                 s.isatty()) for s in streams],
    "fds": sorted(int(fd) for fd in os.listdir("/proc/self/fd")),
    "leads_session": os.getsid(0) == os.getpid(),
    "env": dict(os.environ),
    "signals": [str(signal.getsignal(n)) for n in (signal.SIGINT, signal.SIGPIPE,
                                                   signal.SIGCHLD, signal.SIGTERM)],
    "mask": sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])),
    "cwd": os.getcwd(),
}))
'''


class Parent:
    def __init__(self, program, cwd, low=False, wait=True):
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.control = mine
        # The parent takes its socket at descriptor 3; every other one is close-on-exec.
        self.process = subprocess.Popen(
            [sys.executable, "-u", "-c", PARENT, str(program), *(["low"] if low else [])],
            env=ENV, cwd=cwd,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            close_fds=False, preexec_fn=lambda: os.dup2(theirs.fileno(), 3))
        theirs.close()
        if wait:
            self.wait_ready()

    def wait_ready(self):
        ready = self.control.recv(16)
        assert ready == b"ready", self.process.communicate()

    def run(self, data):
        """(exit status text, stdout, stderr) of one child."""
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        err_r, err_w = os.pipe()
        reply, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.control.sendmsg([b"run"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                         array.array("i", [in_r, out_w, err_w, theirs.fileno()]))])
        for fd in (in_r, out_w, err_w):
            os.close(fd)
        theirs.close()
        pid = int(reply.recv(32).split()[1])
        try:
            os.write(in_w, data)
        except BrokenPipeError:
            pass  # a program that ended without reading
        os.close(in_w)
        with os.fdopen(out_r, "rb") as out, os.fdopen(err_r, "rb") as err:
            stdout, stderr = out.read(), err.read()
        pidfd = os.pidfd_open(pid)
        import select
        select.select([pidfd], [], [])
        os.close(pidfd)
        reply.send(b"status")
        status = reply.recv(32).decode()
        reply.close()
        return status, stdout, stderr

    def close(self):
        self.control.close()
        assert self.process.wait(timeout=30) == 0


def cold(program, data, cwd):
    done = subprocess.run([sys.executable, "-u", str(program)], input=data, capture_output=True,
                          env=ENV, cwd=cwd, start_new_session=True, close_fds=True)
    status = (f"exit {done.returncode}" if done.returncode >= 0
              else f"signal {-done.returncode}")
    return status, done.stdout, done.stderr


@pytest.fixture
def programs(tmp_path):
    (tmp_path / "app").mkdir()
    return tmp_path / "app"


ENDINGS = {
    "probe": PROBE,
    "exit code": "import sys\nsys.stdin.read()\nprint('fin')\nsys.exit(3)\n",
    "exit message": "import sys\nsys.exit('arrêt demandé')\n",
    "uncaught exception": "def f():\n    raise ValueError('document abîmé')\nf()\n",
    "killed by a signal": "import os, signal\nos.kill(os.getpid(), signal.SIGSEGV)\n",
    "atexit and threads": (
        "import atexit, sys, threading, time\n"
        "atexit.register(lambda: print('atexit', flush=True))\n"
        "threading.Thread(target=lambda: (time.sleep(0.2), print('fil'))).start()\n"
        "sys.stdout.write('sans saut de ligne')\n"),
}


@pytest.mark.parametrize("name", ENDINGS)
def test_a_warm_child_starts_and_ends_as_a_cold_start(programs, name):
    program = programs / "program.py"
    program.write_text(ENDINGS[name], encoding="utf-8")
    parent = Parent(program, cwd=programs)
    try:
        warm = [parent.run("requête « un »".encode()) for _ in range(2)]
    finally:
        parent.close()
    expected = cold(program, "requête « un »".encode(), cwd=programs)
    for got in warm:
        assert got[0] == expected[0]
        if name == "probe":
            assert json.loads(got[1]) == json.loads(expected[1])
        else:
            assert got[1:] == expected[1:]


def test_the_parent_ends_once_the_application_and_its_requests_are_done(programs):
    program = programs / "program.py"
    program.write_text("import sys\nprint(sys.stdin.read())\n", encoding="utf-8")
    parent = Parent(program, cwd=programs)
    assert parent.run(b"x")[:2] == ("exit 0", b"x\n")
    parent.close()  # waits for its end


def test_what_the_program_imports_is_already_imported_in_a_warm_child(programs):
    # Modules the libraries do not import themselves, named at the top of the program, in a
    # function and in a from-import: a child finds each one already imported.
    program = programs / "program.py"
    program.write_text(
        "import sys\n"
        "names = ('json', 'colorsys', 'email.utils', 'html.parser')\n"
        "print(' '.join(str(n in sys.modules) for n in names))\n"
        "import json, colorsys\n"
        "def later():\n"
        "    import email.utils\n"
        "    from html import parser\n",
        encoding="utf-8")
    parent = Parent(program, cwd=programs)
    try:
        status, stdout, _ = parent.run(b"")
    finally:
        parent.close()
    assert (status, stdout) == ("exit 0", b"True True True True\n")
    # Started cold, the same program finds none of them.
    assert cold(program, b"", cwd=programs)[1] == b"False False False False\n"


# A stand-in library: notes its name and the nice value it is imported at in imports.log, once
# the file named by `wait_for` (beside it) exists when there is one.
def library(folder, name, wait_for=None):
    body = "import os, time\nhere = os.path.dirname(__file__)\n"
    if wait_for:
        body += (f"for _ in range(6000):\n"
                 f"    if os.path.exists(os.path.join(here, {wait_for!r})):\n"
                 f"        break\n"
                 f"    time.sleep(0.01)\n")
    body += ("with open(os.path.join(here, 'imports.log'), 'a') as log:\n"
             "    log.write(f'{__name__} {os.getpriority(os.PRIO_PROCESS, 0)}\\n')\n")
    (folder / f"{name}.py").write_text(body, encoding="utf-8")


def imports_log(folder):
    path = folder / "imports.log"
    return path.read_text().split("\n")[:-1] if path.exists() else []


NICE_PROBE = (
    "import os, sys\n"
    "print(os.getpriority(os.PRIO_PROCESS, 0), *(n in sys.modules for n in ('docx', 'reportlab')))\n"
    "def later():\n"
    "    import reportlab\n"
    "    import docx\n")


def test_a_parent_started_low_imports_what_reading_needs_first_at_low_priority(programs):
    # Writing's library is named first in the program; reading's is imported first, on the low
    # thread, and the child runs at the priority of a cold start.
    library(programs, "docx")
    library(programs, "reportlab")
    program = programs / "program.py"
    program.write_text(NICE_PROBE, encoding="utf-8")
    parent = Parent(program, cwd=programs, low=True)
    try:
        status, stdout, _ = parent.run(b"")
    finally:
        parent.close()
    normal = os.getpriority(os.PRIO_PROCESS, 0)
    assert imports_log(programs) == [f"docx {max(10, normal)}", f"reportlab {max(10, normal)}"]
    assert (status, stdout) == ("exit 0", f"{normal} True True\n".encode())
    assert cold(program, b"", cwd=programs)[1] == f"{normal} False False\n".encode()


def test_a_hurried_parent_answers_once_reading_is_imported_and_imports_the_rest_later(programs):
    # The low thread is held in reading's first library until the hurry has come: the other
    # library that reading needs is imported at normal priority before the answer, writing's
    # after it.
    library(programs, "docx", wait_for="go")
    library(programs, "pptx")
    library(programs, "reportlab")
    program = programs / "program.py"
    program.write_text(NICE_PROBE + "    import pptx\n", encoding="utf-8")
    normal = os.getpriority(os.PRIO_PROCESS, 0)
    parent = Parent(program, cwd=programs, low=True, wait=False)
    try:
        parent.control.send(b"hurry")
        # The parent has taken the packet (what it sent and nobody took yet counts as unsent).
        for _ in range(3000):
            if struct.unpack("i", fcntl.ioctl(parent.control, termios.TIOCOUTQ, b"\0" * 4))[0] == 0:
                break
            time.sleep(0.01)
        (programs / "go").touch()
        parent.wait_ready()
        log = imports_log(programs)
        assert log[0].startswith("docx ") and f"pptx {normal}" in log
        assert "reportlab" not in " ".join(log[:2])
        for _ in range(3000):
            if len(imports_log(programs)) == 3:
                break
            time.sleep(0.01)
        assert imports_log(programs)[2] == f"reportlab {normal}"
        status, stdout, _ = parent.run(b"")
        assert (status, stdout) == ("exit 0", f"{normal} True True\n".encode())
    finally:
        parent.close()
