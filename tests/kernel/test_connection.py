"""The kernel process: connecting, TLS trust, refusal, platform wiring, shutdown."""
import ast
import asyncio
import json
import os
import signal
import socket
import time

import pytest

from .conftest import ENDINGS, end_kernel


@pytest.mark.parametrize(
    "secured, scheme",
    [(None, "wss"), ("0", "ws"), ("1", "wss"), ("false", "wss"), ("", "wss"), ("00", "wss")],
)
def test_scheme_follows_secured_setting(kmod, monkeypatch, secured, scheme):
    if secured is None:
        monkeypatch.delenv("QELVORA_SECURED", raising=False)
    else:
        monkeypatch.setenv("QELVORA_SECURED", secured)
    kernel = kmod.PythonKernel("wb1")
    try:
        assert kernel.server_url == f"{scheme}://127.0.0.1:8000"
        assert kernel.connection_args == {} and kernel.has_active_debugger is False
    finally:
        kernel._thread_pool.shutdown(wait=False)


@pytest.mark.parametrize(
    "args, message",
    [
        (("wb1", "127.0.0.1", 8000), "Argument 'port' has incorrect type (expected str, got int)"),
        ((type("S", (str,), {})("wb1"),), "Argument 'workbook_id' has incorrect type (expected str, got S)"),
        (("wb1", "h", "1", []), "Argument 'connection_args' has incorrect type (expected dict, got list)"),
    ],
)
def test_constructor_refuses_wrong_types(kmod, args, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        kmod.PythonKernel(*args)


def test_main_refuses_wrong_types_before_a_coroutine_exists(kmod):
    with pytest.raises(TypeError, match="Argument 'port'"):
        kmod.main("wb1", 8000)


@pytest.mark.parametrize("secure", [False, True])
async def test_kernel_connects_and_answers(make_routing_peer, kernel_runner, secure):
    peer = await make_routing_peer(secure=secure)
    child = await kernel_runner.start_kernel("wb1", peer.port, env=peer.kernel_env)
    await peer.wait_connected()
    assert peer.paths == ["/ws/kernel/wb1"]
    await peer.send({"type": "reset_namespace"})
    assert await peer.wait_for_type("namespace_reset") == {"type": "namespace_reset"}
    await peer.send({"type": "shutdown"})
    assert await child.wait() == 0
    assert "Kernel disconnected for workbook: wb1" in child.stderr
    assert "Disconnect step" not in child.stderr  # disconnect ran twice, cleanly


@pytest.mark.parametrize("secure", [False, True])
async def test_the_proxy_variables_of_the_environment_are_not_used_to_reach_the_routing_server(
        make_routing_peer, kernel_runner, secure):
    """A machine whose environment names a web proxy (with its credentials)
    for the user's programs: the kernel still connects straight to its
    routing server, never through that proxy (here a port where nothing
    listens), and never shows the proxy's password."""
    peer = await make_routing_peer(secure=secure)
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        proxy = f"http://alice:pr0xy-s3cret@127.0.0.1:{unused.getsockname()[1]}"
    env = {name: proxy for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy")}
    child = await kernel_runner.start_kernel("wb1", peer.port, env={**peer.kernel_env, **env, "NO_PROXY": None,
                                                                    "no_proxy": None})
    await peer.wait_connected()
    await peer.send({"type": "reset_namespace"})
    assert await peer.wait_for_type("namespace_reset") == {"type": "namespace_reset"}
    await peer.send({"type": "shutdown"})
    assert await child.wait() == 0, child.describe()
    assert "pr0xy-s3cret" not in child.stderr + child.stdout


async def test_tls_without_trusting_the_ca_is_refused(routing_peer_tls, kernel_runner):
    env = dict(routing_peer_tls.kernel_env, QELVORA_CA_FILE=None)
    child = await kernel_runner.start_kernel("wb1", routing_peer_tls.port, env=env)
    assert await child.wait() == 0
    assert "CERTIFICATE_VERIFY_FAILED" in child.stderr
    assert routing_peer_tls.connections == []


def kernel_lines(child):
    return [line.split("qelvora_master.python_server.kernel: ", 1)[1]
            for line in child.stderr.splitlines() if "qelvora_master.python_server.kernel: " in line]


async def test_refused_connection_names_the_url_and_ends(kernel_runner, unused_tcp_port):
    child = await kernel_runner.start_kernel("wb9", unused_tcp_port, env={"QELVORA_SECURED": "0"})
    assert await child.wait() == 0
    lines = kernel_lines(child)
    assert len(lines) == 3, child.stderr
    assert lines[0] == f"[Kernel] Could not connect to ws://127.0.0.1:{unused_tcp_port}/ws/kernel/wb9"
    assert lines[1].startswith("Kernel error: ") and "Connect call failed" in lines[1]
    assert lines[2] == "Kernel disconnected for workbook: wb9"


async def test_secured_kernel_against_a_plain_server_says_what_failed(routing_peer, kernel_runner):
    # TLS against a plain WebSocket server fails with an exception that has no
    # text: the log line names its type instead of ending at "Kernel error: ".
    child = await kernel_runner.start_kernel("wb9", routing_peer.port, env={"QELVORA_CA_FILE": None,
                                                                          "QELVORA_SECURED": None})
    assert await child.wait() == 0
    lines = kernel_lines(child)
    assert lines[0] == f"[Kernel] Could not connect to wss://127.0.0.1:{routing_peer.port}/ws/kernel/wb9"
    error = lines[1].removeprefix("Kernel error: ")
    assert lines[1].startswith("Kernel error: ") and error.strip(), child.stderr
    assert lines[2] == "Kernel disconnected for workbook: wb9"


async def test_win32_platform_sends_event_definitions_first(routing_peer, kernel_runner):
    child = await kernel_runner.start_kernel("wb1", routing_peer.port, "--platform", "win32",
                                             env=routing_peer.kernel_env)
    first = await routing_peer.wait_for(lambda f: True)
    assert first["type"] == "win32_event_definitions"
    assert isinstance(first["definitions"], dict) and first["definitions"]
    # Off Windows the COM watcher can't start: a warning, and the kernel goes on.
    await child.wait_for_output("[Kernel] Could not start Win32 COM watcher: ")
    await routing_peer.send({"type": "reset_namespace"})
    await routing_peer.wait_for_type("namespace_reset")


async def test_dropped_connection_ends_the_process(routing_peer, kernel_runner):
    child = await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    routing_peer.drop()
    assert await child.wait() == 0
    assert "Kernel disconnected for workbook: wb1" in child.stderr


def test_loader_is_put_back_at_the_front_only_when_missing(kmod, monkeypatch):
    import sys

    loader = kmod.in_memory_loader
    assert kmod.qelvora is sys.modules["qelvora"]
    monkeypatch.setattr(sys, "meta_path", [f for f in sys.meta_path if f is not loader])
    kmod.PythonKernel("wb1")._thread_pool.shutdown(wait=False)
    assert sys.meta_path[0] is loader
    sys.meta_path.remove(loader)
    sys.meta_path.append(loader)
    kmod.PythonKernel("wb1")._thread_pool.shutdown(wait=False)
    assert sys.meta_path[-1] is loader and sys.meta_path.count(loader) == 1


async def test_connect_wires_the_package_and_disconnect_undoes_it(kmod, routing_peer, monkeypatch, bridge_restored):
    import sys

    monkeypatch.setenv("QELVORA_SECURED", "0")
    monkeypatch.setattr(kmod.qelvora, "connection_args", kmod.qelvora.connection_args)  # connect leaves it set
    args = {"platform": "web"}
    stdout_before = sys.stdout
    kernel = kmod.PythonKernel("wb1", port=str(routing_peer.port), connection_args=args)
    await kernel.connect()
    try:
        qelvora = kmod.qelvora
        assert kernel.running is True and qelvora._kernel_instance is kernel
        assert qelvora.connection_args is args
        assert qelvora.messaging.loop is kernel._loop
        assert kernel._batcher._running is True
    finally:
        await kernel.disconnect()
    assert kernel.running is False and qelvora._kernel_instance is None
    assert sys.stdout is stdout_before
    assert kernel._batcher._running is False
    await routing_peer.wait_disconnected()
    await kernel.disconnect()  # a second disconnect is harmless


async def test_disconnect_runs_every_step_and_raises_the_first_failure(kmod, wired_kernel, routing_peer, kernel_log):
    class Failing:
        def __init__(self, text):
            self.text = text

        def stop(self):
            raise RuntimeError(self.text)

    wired_kernel._win32_watcher = Failing("watcher broke")
    wired_kernel._com_event_registrar = Failing("registrar broke")
    with pytest.raises(RuntimeError, match="watcher broke"):
        await wired_kernel.disconnect()
    errors = kernel_log(40)
    assert any("watcher broke" in e for e in errors) and any("registrar broke" in e for e in errors)
    await routing_peer.wait_disconnected()  # the socket was still closed
    with pytest.raises(RuntimeError):
        wired_kernel._thread_pool.submit(print)  # and the pool shut down


@pytest.mark.parametrize("ending", ["shutdown", "connection closed", "SIGTERM", "SIGHUP"])
async def test_language_services_folder_removed_when_the_kernel_ends(routing_peer, kernel_runner, ending):
    """However the kernel ends, its orderly stop removes the language
    services' folder (copies of the workbook's modules) and closes the
    connection with a closing handshake; a stop signal ends the process by
    that signal once the kernel has stopped."""
    child = await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    await routing_peer.send({"type": "update_module", "module_name": "secret_pricing", "code": "RATE = 3\n"})
    await routing_peer.wait_for_type("module_updated")
    await routing_peer.send({"type": "completion_request", "request_id": "c1", "line": 2, "column": 15,
                             "code": "import secret_pricing\nsecret_pricing.R"})
    await routing_peer.wait_for_type("completion_response")
    await routing_peer.send({"type": "execution_request", "request_id": "where",
                             "code": "__import__('qelvora')._kernel_instance._codesense._state()['temp_dir']"})
    folder = ast.literal_eval((await routing_peer.wait_for(lambda f: f.get("request_id") == "where"
                                                           and f.get("type") == "execution_result"))["result"])
    assert os.path.isfile(os.path.join(folder, "secret_pricing.py"))
    expected_status = await end_kernel(routing_peer, child, ending)
    assert await child.wait() == expected_status, child.describe()
    assert not os.path.exists(folder)
    assert (await routing_peer.wait_disconnected()).close_code == 1000


CLOSE_TIMEOUT = 10.0  # seconds the kernel's WebSocket library waits for the peer's close frame


@pytest.mark.timed
async def test_shutdown_while_messages_arrive_ends_the_process_at_once(routing_peer, kernel_runner):
    """Cells sent right behind a shutdown fill the kernel's incoming queue
    while it closes: it reads and drops them, so the peer's close frame does
    not wait behind them and the process ends at once (well within the close
    time-out it used to wait out), with exit code 0."""
    child = await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    await routing_peer.send({"type": "execution_request", "request_id": "before", "code": "1+1"})
    await routing_peer.wait_for(lambda f: f.get("request_id") == "before" and f.get("type") == "execution_result")
    began = time.monotonic()
    await routing_peer.send({"type": "shutdown"})
    for n in range(40):
        await routing_peer.send({"type": "execution_request", "request_id": f"after-{n}", "code": "1+1"})
    assert await child.wait() == 0, child.describe()
    assert time.monotonic() - began < CLOSE_TIMEOUT / 2, child.describe()
    assert "no close frame received" not in child.stderr, child.describe()
    assert (await routing_peer.wait_disconnected()).close_code == 1000


# Prints random text (the connection's compression cannot shrink it) for
# good, and creates `path` once a print has waited: the kernel's output then
# waits for a peer that takes none of it.
STALLED_PRINTER = """
import base64, os, time
while True:
    _began = time.monotonic()
    print(base64.b64encode(os.urandom(1500)).decode())
    if time.monotonic() - _began > 0.5 and not os.path.exists({path!r}):
        open({path!r}, "w").close()
"""


@pytest.mark.slow
@pytest.mark.parametrize("ending", ["shutdown", "SIGTERM"])
async def test_a_stop_while_the_peer_takes_nothing_ends_within_the_close_timeout(start_pinging_kernel, tmp_path,
                                                                                   ending):
    """A peer that has stopped reading while a cell prints asks for a stop:
    the kernel's close waits for the peer's close frame at most the close
    time-out, then drops the connection, removes the language services'
    folder and ends, however much output still waits for the peer (the
    keep-alive, which would drop the connection too, waits an hour here)."""
    kernel = await start_pinging_kernel(3600, 3600)
    peer = kernel.peer
    await peer.send({"type": "execution_request", "request_id": "where",
                     "code": "__import__('qelvora')._kernel_instance._codesense._state()['temp_dir']"})
    folder = ast.literal_eval((await peer.wait_for(lambda f: f.get("request_id") == "where"
                                                   and f.get("type") == "execution_result"))["result"])
    stalled = tmp_path / "stalled"
    peer.reading.clear()
    peer.connections[-1].websocket.transport.pause_reading()
    await peer.send({"type": "execution_request", "request_id": "printer",
                     "code": STALLED_PRINTER.format(path=str(stalled))})
    for _ in range(600):
        if stalled.exists():
            break
        await asyncio.sleep(0.05)
    assert stalled.exists(), kernel.child.describe()
    began = time.monotonic()
    if ending == "shutdown":
        await peer.send({"type": "shutdown"})
    else:
        os.kill(kernel.child.pid, signal.SIGTERM)
    # (This entry ends with the run's own exit code, after a stop signal too.)
    assert await kernel.child.wait(timeout=CLOSE_TIMEOUT + 10) == 0, kernel.child.describe()
    assert time.monotonic() - began < CLOSE_TIMEOUT + 5, kernel.child.describe()
    assert not os.path.exists(folder)


# A workbook module whose calls wait for a workbook read that the add-in
# never answers.
WAITING_READS = """
import qelvora

def read(*args):
    return qelvora.hostproxy.OfficeJsObject(5000, 'Range').values

def stream():
    yield read()

def make():
    return read
"""

WAITING_CALLS = {
    "cell": {"type": "execution_request", "code": "import waiting_reads\nwaiting_reads.read()"},
    "worksheet call": {"type": "custom_function_call", "module_name": "waiting_reads", "function_name": "read",
                       "args": [], "workbook_id": "wb1"},
    "event handler": {"type": "event_execution", "module_name": "waiting_reads", "function_name": "read",
                      "args": [], "workbook_id": "wb1"},
    "stream": {"type": "execute_streaming_function", "module_name": "waiting_reads", "function_name": "stream",
               "args": [], "workbook_id": "wb1"},
    "module run": {"type": "run_module", "module_name": "waiting_reads", "function_name": "read", "args": [],
                   "workbook_id": "wb1"},
    "debug run": {"type": "run_module", "module_name": "waiting_reads", "function_name": "read", "args": [],
                  "workbook_id": "wb1", "debug": True},
    "callable": {"type": "python_function_call", "args": [], "workbook_id": "wb1"},  # callable_id: made first
}


@pytest.mark.parametrize("ending", list(ENDINGS))
async def test_an_ordinary_ending_while_calls_wait_on_the_addin_logs_no_error(routing_peer, kernel_runner, ending):
    """Calls of every kind wait for a workbook read when the kernel ends (the
    workbook is closed): the process ends as it does otherwise, and its log
    holds no error, no traceback and no warning about its tasks."""
    child = await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    await routing_peer.send({"type": "update_module", "module_name": "waiting_reads", "code": WAITING_READS})
    await routing_peer.wait_for_type("module_updated")
    await routing_peer.send({"type": "custom_function_call", "module_name": "waiting_reads", "function_name": "make",
                             "args": [], "workbook_id": "wb1", "request_id": "make"})
    made = await routing_peer.wait_for(lambda f: f.get("request_id") == "make"
                                       and f.get("type") == "function_execution_result")
    for name, message in WAITING_CALLS.items():
        await routing_peer.send({**message, "request_id": name, "callable_id": made["result"]["value"]})
    start = 0
    for _ in WAITING_CALLS:  # every call waits for its read
        read = await routing_peer.wait_for(lambda f: f.get("type") == "sys_request", start=start)
        start = routing_peer.frames.index(read, start) + 1
    expected_status = await end_kernel(routing_peer, child, ending)
    assert await child.wait() == expected_status, child.describe()
    # (The calls' own output, their failed read's traceback among it, is
    # still logged as their logs.)
    log = child.stderr
    for sign in (" ERROR ", "Task cancelled", "Task failed", "Unexpected error", "websockets", "sent 1000"):
        assert sign not in log, child.describe()
