"""The warm parent's children against cold starts: a program run as a forked child of the warm
parent sees what it would see started cold, and ends the same way."""

import array
import json
import os
import socket
import subprocess
import sys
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
    def __init__(self, program, cwd):
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.control = mine
        # The parent takes its socket at descriptor 3; every other one is close-on-exec.
        self.process = subprocess.Popen(
            [sys.executable, "-u", "-c", PARENT, str(program)], env=ENV, cwd=cwd,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            close_fds=False, preexec_fn=lambda: os.dup2(theirs.fileno(), 3))
        theirs.close()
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
