"""Fixtures of the add-in server launcher's tests.

The launcher's configuration directory (and so its certificates) lives in a
temporary directory of the test session; the add-in server is the real
``server.js`` run by Node.js on 127.0.0.1, steered by its test switches.
Every warden a test makes is stopped at the end of the test, and every
process a server reported is checked to be gone.
"""

from __future__ import annotations

import json
import os
import random
import signal
import socket
import time
from pathlib import Path

import pytest

from qelvora_master.addin_launcher import procwarden as procwarden_module

SWITCHES = {
    "grandchild": "QELVORA_ADDIN_TEST_GRANDCHILD",
    "ignore_sigterm": "QELVORA_ADDIN_TEST_IGNORE_SIGTERM",
    "listen_delay_ms": "QELVORA_ADDIN_TEST_LISTEN_DELAY_MS",
    "exit_early": "QELVORA_ADDIN_TEST_EXIT_EARLY",
    "echo_args": "QELVORA_ADDIN_TEST_ECHO_ARGS",
    "pid_file": "QELVORA_ADDIN_TEST_PID_FILE",
}
LAUNCHER_ENV = ("QELVORA_CERT_DIR", "QELVORA_ADDIN_PATH", "QELVORA_ADDIN_BINARY")


@pytest.fixture(scope="session")
def config_dir(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("launcher-config")


@pytest.fixture(autouse=True)
def launcher_env(config_dir, monkeypatch):
    """Each test starts from the session's configuration directory, no
    launcher overrides and no server switches."""
    monkeypatch.setenv("QELVORA_CONFIG_DIR", str(config_dir))
    for name in (*LAUNCHER_ENV, *SWITCHES.values()):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def pw():
    return procwarden_module


# Below the system's range of ephemeral ports, which other tests' servers
# and every outgoing connection draw from: a port found free here is not
# taken by one of those before the server binds it.
PORT_RANGE = (20000, 32000)


def free_port() -> int:
    for _ in range(200):
        port = random.randrange(*PORT_RANGE)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free port in {PORT_RANGE}")


def process_gone(pid: int) -> bool:
    """True when ``pid`` no longer runs (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def wait_gone(pids, timeout: float = 5.0) -> bool:
    deadline = time.monotonic() + timeout
    while not all(process_gone(p) for p in pids):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


@pytest.fixture
def tools():
    """The helpers above, for the test modules (which cannot import this file)."""
    import types
    return types.SimpleNamespace(free_port=free_port, process_gone=process_gone, wait_gone=wait_gone)


class Server:
    """The switches of the next server a test starts, and what it reported."""

    def __init__(self, monkeypatch, directory: Path) -> None:
        self._monkeypatch = monkeypatch
        self.pid_file = directory / "server-pids.json"
        monkeypatch.setenv(SWITCHES["pid_file"], str(self.pid_file))
        self.reported: list[int] = []

    def switch(self, **switches) -> "Server":
        for name, value in switches.items():
            self._monkeypatch.setenv(SWITCHES[name], "1" if value is True else str(value))
        return self

    def pids(self, timeout: float = 5.0) -> dict:
        """{"server": pid, "grandchild": pid or None} of the last server."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                pids = json.loads(self.pid_file.read_text())
                self.pid_file.unlink()  # the next server writes its own
                break
            except (FileNotFoundError, ValueError):
                if time.monotonic() > deadline:
                    raise TimeoutError("the server wrote no pid file")
                time.sleep(0.02)
        self.reported += [p for p in pids.values() if p]
        return pids


@pytest.fixture
def server(monkeypatch, tmp_path):
    """Switches for the server; at the end every process it reported is gone
    (killed here if a test left it, and then the test fails)."""
    srv = Server(monkeypatch, tmp_path)
    yield srv
    left = [p for p in srv.reported if not process_gone(p)]
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert not left, f"server processes left running: {left}"


@pytest.fixture
def make_warden(pw):
    """Factory of wardens on a free port; whatever they still hold at the end
    of the test is stopped."""
    wardens = []

    def make(*args, **kwargs):
        if not args:
            kwargs.setdefault("port", free_port())
        warden = pw.AddinProcWarden(*args, **kwargs)
        wardens.append(warden)
        return warden

    yield make
    for warden in wardens:
        if warden._process is not None:
            try:
                warden.stop()
            except Exception:
                pass


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits out the launcher's 5 s stop grace")
