"""Start, readiness, stop with the process tree, the context manager and the
exit hook, against the real Node.js add-in server on 127.0.0.1."""

from __future__ import annotations

import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from qelvora_master.addin_launcher.exceptions import ServerNotRunningError, ServerStartError


def https_get(warden, path: str) -> tuple[int, bytes]:
    """A GET to the warden's url that trusts only the launcher's own CA."""
    context = ssl.create_default_context(cafile=str(warden._cert_manager.paths.ca_cert))
    conn = http.client.HTTPSConnection("localhost", warden.port, context=context, timeout=5)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def port_open(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


@pytest.fixture
def created(monkeypatch):
    """Every process handle the warden creates, in order."""
    handles = []

    class Recorded(subprocess.Popen):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            handles.append(self)

    monkeypatch.setattr(subprocess, "Popen", Recorded)
    return handles


@pytest.fixture
def hooks(monkeypatch):
    """The exit hooks registered during the test (not registered for real)."""
    registered = []
    monkeypatch.setattr("atexit.register", registered.append)
    return registered


def wait_until(check, timeout: float = 5.0) -> bool:
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def test_start_serves_https_until_stopped(make_warden, server, hooks, tools):
    warden = make_warden()
    descriptors = len(os.listdir("/proc/self/fd"))
    assert warden.start() is None
    pids = server.pids()
    assert warden.is_running and warden.pid == pids["server"]
    status, body = https_get(warden, "/health")
    assert (status, json.loads(body)) == (200, {"status": "ok"})
    assert hooks == [warden._terminate_process]

    process = warden._process
    assert warden.stop() is None
    assert warden._process is None and warden.pid is None and not warden.is_running
    assert process.returncode is not None and tools.process_gone(pids["server"])
    assert not port_open(warden.port)
    assert len(os.listdir("/proc/self/fd")) == descriptors  # nothing of the server is held
    with pytest.raises(ServerNotRunningError, match="^No server process to stop$"):
        warden.stop()


@pytest.mark.timed
def test_stop_ends_the_whole_process_group(make_warden, server, tools):
    server.switch(grandchild=True)
    warden = make_warden()
    warden.start()
    pids = server.pids()
    assert pids["grandchild"] and not tools.process_gone(pids["grandchild"])
    began = time.monotonic()
    warden.stop()
    assert time.monotonic() - began < 4  # not the 5 s grace
    assert tools.wait_gone(pids.values(), 2)


@pytest.mark.timed
@pytest.mark.slow
@pytest.mark.parametrize("ignoring", ["1", "grandchild"])
def test_processes_ignoring_sigterm_are_killed_after_the_grace(make_warden, server, ignoring, tools):
    # "1": the server and its child ignore SIGTERM; "grandchild": the server
    # exits at once but leaves a child that would keep running.
    server.switch(grandchild=True, ignore_sigterm=ignoring)
    warden = make_warden()
    warden.start()
    pids = server.pids()
    process = warden._process
    began = time.monotonic()
    warden.stop()
    took = time.monotonic() - began
    assert 5.0 <= took < 6.5
    # The server itself is collected by the stop: no zombie is left, and the
    # handle tells how it ended.
    assert process.returncode == (-signal.SIGKILL if ignoring == "1" else -signal.SIGTERM)
    with pytest.raises(ChildProcessError):
        os.waitpid(pids["server"], os.WNOHANG)
    assert tools.wait_gone(pids.values(), 2)
    assert warden._process is None


def test_timeout_zero_makes_no_probe(make_warden, created, monkeypatch):
    warden = make_warden(timeout=0)
    probes = []
    monkeypatch.setattr(type(warden), "_is_port_in_use", lambda self: probes.append(1) or True)
    with pytest.raises(ServerStartError, match=r"^Server failed to start within 0\.0 seconds$"):
        warden.start()
    # The one probe is start's is_running check, before any child exists.
    assert probes == []
    assert len(created) == 1 and created[0].returncode is not None
    assert warden._process is None


@pytest.mark.timed
def test_readiness_waits_for_a_late_listener(make_warden, server):
    server.switch(listen_delay_ms=700)
    warden = make_warden()
    began = time.monotonic()
    warden.start()
    assert time.monotonic() - began >= 0.7
    assert https_get(warden, "/")[0] == 200
    server.pids()
    warden.stop()


@pytest.mark.timed
def test_time_out_stops_the_server(make_warden, server, created):
    server.switch(listen_delay_ms=60_000)
    warden = make_warden(timeout=0.5)
    began = time.monotonic()
    with pytest.raises(ServerStartError, match=r"^Server failed to start within 0\.5 seconds$"):
        warden.start()
    assert time.monotonic() - began < 4  # not the 5 s grace
    assert created[0].returncode == -signal.SIGTERM
    assert warden._process is None


HELD = r"^Server failed to start within 30\.0 seconds: port {port} is held by another program; " \
    r"the server exited with code 1$"


@pytest.mark.timed
@pytest.mark.parametrize("holder", ["program", "earlier server"])
def test_port_held_before_the_start_fails_the_start(make_warden, server, created, holder, tools):
    # Another program, or the server of an earlier launcher, listens on the
    # port: it answers the probes, but the warden's own server cannot bind
    # and exits. That is a failed start, not a server that runs.
    with socket.socket() as other:
        if holder == "program":
            other.bind(("127.0.0.1", 0))
            other.listen()
            port = other.getsockname()[1]
        else:
            earlier = make_warden()
            earlier.start()
            port = earlier.port
            earlier_pids = server.pids()
        warden = make_warden(port=port, capture_output=True)
        began = time.monotonic()
        with pytest.raises(ServerStartError, match=HELD.format(port=port)):
            warden.start()
        assert time.monotonic() - began < 10  # not the 30 s time-out
        assert warden._process is None and created[-1].returncode == 1
        assert tools.wait_gone(server.pids().values(), 2)
        # The holder is left alone.
        assert port_open(port)
        if holder == "earlier server":
            assert earlier.is_running and earlier.pid == earlier_pids["server"]
            earlier.stop()


def start_on_a_thread(warden):
    """Runs warden.start() on a thread; the result holds its exception, if any."""
    result = {}

    def run():
        try:
            warden.start()
        except BaseException as error:
            result["error"] = error
    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


@pytest.mark.parametrize("other_program", ["comes", "goes"])
def test_a_program_on_the_port_while_the_server_starts(make_warden, server, created, other_program, tools):
    # "comes": another program takes the port after the server was created and
    # before it listens: its answers are not the server's. "goes": a program
    # that held the port leaves before the server listens: the server serves.
    server.switch(listen_delay_ms=1000)
    with socket.socket() as other:
        other.bind(("127.0.0.1", 0))
        port = other.getsockname()[1]
        if other_program == "goes":
            other.listen()
        warden = make_warden(port=port, capture_output=True)
        thread, result = start_on_a_thread(warden)
        pids = server.pids()  # the server runs and waits to listen
        if other_program == "comes":
            other.listen()
        else:
            other.close()
        thread.join(40)
        if other_program == "comes":
            assert re.match(HELD.format(port=port), str(result["error"]))
            assert warden._process is None and created[0].returncode == 1
            assert tools.wait_gone(pids.values(), 2)
        else:
            assert result == {} and warden.is_running and warden.pid == pids["server"]
            assert https_get(warden, "/health")[0] == 200
            warden.stop()


@pytest.mark.parametrize("ignoring", [None, pytest.param("1", marks=pytest.mark.slow)])
def test_stop_while_starting_fails_the_start(make_warden, server, tools, ignoring):
    # "1": the server ignores SIGTERM and starts listening while the stop
    # waits out its grace: a server being stopped is no started one.
    server.switch(listen_delay_ms=1000 if ignoring else 3000, grandchild=True)
    if ignoring:
        server.switch(ignore_sigterm=ignoring)
    warden = make_warden()
    thread, result = start_on_a_thread(warden)
    pids = server.pids()
    assert wait_until(lambda: warden._process is not None)
    warden.stop()
    thread.join(10)
    assert isinstance(result.get("error"), ServerStartError), result
    # The start sees either the stop's end, or first the server's exit by
    # the stop's signal.
    assert re.match(rf"^Server failed to start within 30\.0 seconds: the server on port {warden.port} "
                    r"(was stopped while it started|was ended by signal 15)$", str(result["error"]))
    assert warden._process is None
    assert tools.wait_gone(pids.values(), 2) and not port_open(warden.port)


@pytest.mark.timed
@pytest.mark.parametrize("capture", [True, False])
def test_early_exit_raises_with_the_exit_code(make_warden, server, created, capfd, capture, tools):
    server.switch(exit_early=3, grandchild=True)
    warden = make_warden(capture_output=capture)
    began = time.monotonic()
    with pytest.raises(ServerStartError) as caught:
        warden.start()
    assert time.monotonic() - began < 10  # not the 30 s time-out
    # The exit code, and nothing of what the server wrote.
    assert str(caught.value) == (f"Server failed to start within 30.0 seconds: the server on port {warden.port} "
                                 "exited with code 3")
    assert warden._process is None
    assert tools.wait_gone(server.pids().values(), 2)
    out, err = capfd.readouterr()
    if capture:
        # Pipes that no one can reach any more are closed, unread.
        assert created[0].stdout.closed and created[0].stderr.closed
        assert "cannot start" not in err
    else:
        # The output went to the launcher's own streams.
        assert "add-in server: starting" in out and "cannot start, exiting with code 3" in err


@pytest.mark.parametrize("port", [70000, -1, 2**70])
def test_port_outside_the_range_reports_the_server_failure(make_warden, server, created, port, tools):
    warden = make_warden(port=port, capture_output=True)
    assert warden._is_port_in_use() is False  # no OverflowError from the probe
    with pytest.raises(ServerStartError, match=rf"^Server failed to start within 30\.0 seconds: "
                                               rf"the server on port {port} exited with code 1$"):
        warden.start()  # Node.js refuses the port and exits
    assert warden._process is None and created[0].returncode == 1
    assert tools.wait_gone(server.pids().values(), 2)
    assert warden.is_running is False


def test_missing_program_or_directory(pw, make_warden, hooks, monkeypatch, tmp_path):
    monkeypatch.setenv("QELVORA_ADDIN_BINARY", str(tmp_path / "no-such-server"))
    with pytest.raises(FileNotFoundError):
        make_warden(use_compiled=True).start()
    warden = make_warden(addin_path=str(tmp_path / "no-such-directory"))
    with pytest.raises(FileNotFoundError):
        warden.start()
    assert warden._process is None and hooks == []


def test_second_start_while_serving_is_refused(make_warden, server):
    warden = make_warden()
    warden.start()
    first = server.pids()["server"]
    with pytest.raises(ServerStartError, match="^Server is already running$"):
        warden.start()
    assert warden.pid == first and https_get(warden, "/health")[0] == 200
    warden.stop()


def test_start_ends_what_is_left_of_an_earlier_server(make_warden, server, hooks, tools):
    # The server was killed from outside; the child it started lives on
    # without serving, in the server's process group.
    server.switch(grandchild=True)
    warden = make_warden()
    warden.start()
    old = server.pids()
    os.kill(old["server"], signal.SIGKILL)
    assert wait_until(lambda: not warden.is_running)
    assert not tools.process_gone(old["grandchild"])

    warden.start()
    assert tools.wait_gone(old.values(), 2)
    new = server.pids()
    assert warden.pid == new["server"] != old["server"] and warden.is_running
    assert hooks == [warden._terminate_process] * 2
    warden.stop()


def test_context_manager(make_warden, server, tools):
    warden = make_warden()
    with pytest.raises(ValueError, match="inside"):
        with warden as entered:
            assert entered is warden and warden.is_running
            pids = server.pids()
            raise ValueError("inside")
    assert warden._process is None and tools.wait_gone(pids.values(), 2)
    assert warden.__exit__(None, None, None) is None  # nothing held: nothing to do


@pytest.mark.parametrize("collected_by_caller", [False, True])
def test_server_killed_from_outside(make_warden, server, collected_by_caller):
    warden = make_warden()
    warden.start()
    pid = server.pids()["server"]
    os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: not warden.is_running)
    assert warden.pid == pid
    # The warden has not collected the child: its id, and so its group's id,
    # cannot be given to another process before the stop.
    assert warden._process.returncode is None
    if collected_by_caller:
        # The port closes as the killed server's files are released, a moment
        # before the last of its threads has gone and it can be collected.
        assert wait_until(lambda: warden._process.poll() is not None)
        assert warden._process.returncode == -signal.SIGKILL  # now the group is gone
    warden.__exit__(None, None, None)
    assert warden._process is not None  # not stopped by the context exit
    process = warden._process
    warden.stop()  # no error, whether or not the group still exists
    assert warden._process is None and process.returncode == -signal.SIGKILL


def test_capture_output_pipes_are_left_to_the_caller(make_warden, server, capfd):
    # A request first: the port accepts connections a moment before the
    # server has written its line, and a served request comes after it.
    warden = make_warden(capture_output=True)
    warden.start()
    server.pids()
    assert https_get(warden, "/health")[0] == 200
    process = warden._process
    warden.stop()
    assert b"Add-in server listening on https://localhost:%d" % warden.port in process.stdout.read()
    process.stdout.close()
    process.stderr.close()
    assert "listening" not in capfd.readouterr().out

    warden = make_warden()
    warden.start()
    server.pids()
    assert https_get(warden, "/health")[0] == 200
    warden.stop()
    assert f"Add-in server listening on https://localhost:{warden.port}" in capfd.readouterr().out


EXIT_HOOK_SCRIPT = textwrap.dedent("""
    import atexit, sys
    from qelvora_master.addin_launcher.procwarden import AddinProcWarden

    registered = []
    real_register = atexit.register
    atexit.register = lambda hook: registered.append(hook) or real_register(hook)
    warden = AddinProcWarden(port=int(sys.argv[1]), capture_output=True)
    for _ in range(int(sys.argv[2])):
        warden.start()
        warden.stop()
    if sys.argv[3] == "leave-running":
        warden.start()
    print("hooks", len(registered), flush=True)
""")


@pytest.mark.parametrize("leave", ["leave-running", "stop-all"])
def test_exit_hook_ends_the_server_when_the_interpreter_exits(server, leave, tools):
    server.switch(grandchild=True)
    port = tools.free_port()
    result = subprocess.run([sys.executable, "-c", EXIT_HOOK_SCRIPT, str(port), "3", leave],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert re.search(r"^hooks 4$" if leave == "leave-running" else r"^hooks 3$", result.stdout, re.M)
    assert "Traceback" not in result.stderr
    assert tools.wait_gone(server.pids().values(), 2)
    assert not port_open(port)
