"""Runs the office worker as the application does: one process per request, the request on
standard input, the reply on standard output, progress on standard error."""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
WORKER = ROOT / "resources" / "office_worker.py"
MAKE_PKI = ROOT / "tests" / "support" / "make_pki.sh"

# Variables of the test machine that would change what the worker does.
SCRUBBED = (
    "AUTH_PROXY_CERT", "AUTH_PROXY_KEY", "AUTH_PROXY_CA", "AUTH_PROXY_URL", "OCR_CONCURRENCY",
    "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
)


@dataclass
class WorkerRun:
    code: int
    stdout: str
    stderr: str
    reply: dict = None
    progress: list = field(default_factory=list)

    @property
    def result(self):
        assert self.code == 0 and self.reply == {"ok": True, "result": self.reply.get("result")}, \
            f"worker failed: {self.stdout!r} {self.stderr[-2000:]!r}"
        return self.reply["result"]

    @property
    def error(self):
        assert self.code == 1 and set(self.reply) == {"ok", "error"} and self.reply["ok"] is False, \
            f"worker did not fail: {self.stdout!r}"
        return self.reply["error"]


def base_env():
    env = {k: v for k, v in os.environ.items() if k not in SCRUBBED}
    env.update(PYTHONUTF8="1", PYTHONIOENCODING="utf-8", PYTHONNOUSERSITE="1")
    return env


def folder_member(directory):
    """A folder as the application sends it with a request: its canonical path, device and
    inode."""
    real = os.path.realpath(directory)
    st = os.stat(real)
    return {"path": real, "device": st.st_dev, "inode": st.st_ino}


def _request_paths(request):
    paths = [request.get("path"), request.get("image"), *(request.get("sources") or [])]
    paths += [p.get("image") for p in request.get("pages") or [] if isinstance(p, dict)]
    return [p for p in paths if isinstance(p, str) and p.startswith("/")]


def with_folder(request):
    """The request with the folder that holds its paths, unless it names one."""
    if not isinstance(request, dict) or "folder" in request:
        return request
    paths = _request_paths(request)
    if not paths:
        return request
    return {**request, "folder": folder_member(os.path.commonpath(
        [os.path.dirname(p) for p in paths]))}


def run_worker(request, env=None, timeout=60):
    """request: a dict (sent as compact JSON, with the folder holding its paths unless it names
    one) or raw text."""
    request = with_folder(request)
    data = request if isinstance(request, (str, bytes)) else json.dumps(
        request, separators=(",", ":"), ensure_ascii=False)
    if isinstance(data, str):
        data = data.encode("utf-8")
    done = subprocess.run([sys.executable, "-u", str(WORKER)], input=data, capture_output=True,
                          env=base_env() if env is None else env, timeout=timeout)
    stdout = done.stdout.decode("utf-8")
    stderr = done.stderr.decode("utf-8")
    run = WorkerRun(done.returncode, stdout, stderr)
    lines = stdout.split("\n")
    assert len(lines) == 2 and lines[1] == "", f"not one reply line: {stdout!r} {stderr[-2000:]!r}"
    run.reply = json.loads(lines[0])
    run.progress = [l[len("PROGRESS "):] for l in stderr.splitlines() if l.startswith("PROGRESS ")]
    return run


@pytest.fixture
def worker():
    return run_worker


@pytest.fixture
def env():
    return base_env()


@pytest.fixture(scope="session")
def office_module():
    """The worker program loaded as a module, for its pure helpers."""
    spec = importlib.util.spec_from_file_location("office_worker", WORKER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def module_folder(office_module, tmp_path, monkeypatch):
    """tmp_path as the folder of the loaded module's request, for helpers called directly."""
    folder = office_module.Folder(folder_member(tmp_path))
    monkeypatch.setattr(office_module, "FOLDER", folder)
    yield folder
    folder.close()


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl absent")
    out = tmp_path_factory.mktemp("pki")
    subprocess.run(["bash", str(MAKE_PKI), str(out)], check=True, timeout=120)
    return out


def fake_tool(directory, name, script):
    """An executable shell script named name in directory."""
    directory.mkdir(parents=True, exist_ok=True)
    tool = directory / name
    tool.write_text("#!/bin/bash\nPATH=/usr/bin:/bin\n" + script)
    tool.chmod(0o755)
    return tool
