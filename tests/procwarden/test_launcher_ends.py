"""The server ends with the process of its launcher, however that process
ends: a real launcher process with a real server, ended by a signal."""

from __future__ import annotations

import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest

# The warden is started on a thread that ends before the signal comes: the
# server belongs to the launcher's process, not to the thread that started it.
# SIGHUP's default action is put back first: a test run started under nohup
# hands its children an ignored SIGHUP, and the launcher would not end.
LAUNCHER_SCRIPT = textwrap.dedent("""
    import signal, sys, threading
    from qelvora_master.addin_launcher.procwarden import AddinProcWarden

    signal.signal(signal.SIGHUP, signal.SIG_DFL)

    warden = AddinProcWarden(port=int(sys.argv[1]))
    starter = threading.Thread(target=warden.start)
    starter.start()
    starter.join()
    print("started", warden.pid, flush=True)
    threading.Event().wait()
""")


def port_open(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def port_closes(port: int, timeout: float = 3.0) -> bool:
    # A process whose main thread has ended counts as gone while its other
    # threads may still be ending, holding its sockets for a moment.
    deadline = time.monotonic() + timeout
    while port_open(port):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def wait_for_line(path, prefix: str, process, timeout: float = 30.0) -> str:
    deadline = time.monotonic() + timeout
    while True:
        for line in path.read_text().splitlines():
            if line.startswith(prefix):
                return line
        assert process.poll() is None, f"the launcher exited: {path.read_text()}"
        assert time.monotonic() < deadline, "the launcher did not start its server"
        time.sleep(0.02)


@pytest.mark.timed
@pytest.mark.parametrize("sig, ignoring", [
    (signal.SIGTERM, None),
    (signal.SIGHUP, None),
    (signal.SIGKILL, None),
    # The server and its child ignore SIGTERM: they are killed after the grace.
    pytest.param(signal.SIGTERM, "1", marks=pytest.mark.slow),
])
def test_server_ends_with_its_launcher(server, tools, tmp_path, sig, ignoring):
    server.switch(grandchild=True)
    if ignoring:
        server.switch(ignore_sigterm=ignoring)
    port = tools.free_port()
    output = tmp_path / "launcher.out"
    with open(output, "w") as out:
        launcher = subprocess.Popen([sys.executable, "-c", LAUNCHER_SCRIPT, str(port)],
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    try:
        started = wait_for_line(output, "started", launcher)
        pids = server.pids()
        assert started == f"started {pids['server']}"
        # The starting thread has ended; the server goes on serving.
        assert port_open(port) and not tools.process_gone(pids["server"])

        launcher.send_signal(sig)
        assert launcher.wait(10) == -sig
        assert tools.wait_gone(pids.values(), 10 if ignoring else 3)
        assert port_closes(port)
    finally:
        if launcher.poll() is None:
            launcher.kill()
            launcher.wait()
