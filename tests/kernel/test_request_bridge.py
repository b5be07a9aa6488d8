"""Workbook requests from worker threads: sys_request out, the matching sys_response back."""
import asyncio
import contextlib
import json
import logging
import re
import sys
import threading
import time

import pytest

HEX_ID = re.compile(r"[0-9a-f]{32}")
REQUEST = {"method": "GET", "name": "Name", "caller": {"type": "Workbook", "id": "w1"}}


@pytest.fixture
async def bridged(kmod, wired_kernel, monkeypatch):
    """A wired kernel that listens, with its request function installed on the
    package's messaging as connect() does; messaging is put back afterwards."""
    kernel = wired_kernel
    messaging = kmod.qelvora.messaging
    loop = asyncio.get_running_loop()
    kernel._loop = loop
    monkeypatch.setattr(messaging, "loop", loop)
    monkeypatch.setattr(messaging, "loop_thread", threading.current_thread())
    monkeypatch.setattr(messaging, "send_request_sync", messaging.send_request_sync)
    monkeypatch.setattr(messaging, "send_request_nowait", messaging.send_request_nowait)
    kernel._install_request_bridge()
    listening = asyncio.create_task(kernel.listen())
    yield kernel
    kernel._release_waiting_requests()  # no worker outlives the test
    listening.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await listening


def on_worker(kernel, req, timeout):
    """User code on a worker thread: messaging.send_request_sync(req, timeout),
    looked up at call time as the bridge's proxies do."""
    from qelvora_master.python_server.kernel import qelvora

    return asyncio.get_running_loop().run_in_executor(
        kernel._thread_pool, lambda: qelvora.messaging.send_request_sync(req, timeout))


def is_request(name):
    return lambda f: f.get("type") == "sys_request" and f["payload"].get("name") == name


def reply_to(frame, **fields):
    return {"type": "sys_response",
            "payload": {"requestId": frame["payload"]["requestId"], "ok": True, **fields}}


def tables(kernel):
    return kernel._response_futures, kernel._response_data


@pytest.mark.parametrize("req", [
    REQUEST,
    {**REQUEST, "requestId": "mine", "kind": "other"},
])
async def test_worker_request_travels_as_sys_request_and_gets_the_reply(bridged, routing_peer, req):
    sent = dict(req)
    pending = on_worker(bridged, req, 5.0)
    frame = await routing_peer.wait_for_type("sys_request")
    assert list(frame) == ["type", "payload"]
    request_id = frame["payload"]["requestId"]
    assert HEX_ID.fullmatch(request_id)
    assert frame["payload"] == {**REQUEST, "requestId": request_id, "kind": "request"}
    assert list(frame["payload"])[:3] == ["method", "name", "caller"]
    assert set(tables(bridged)[0]) == {request_id}

    answer = reply_to(frame, result={"type": "String", "value": "Book1.xlsx", "isSpec": False})
    await routing_peer.send(answer)
    assert await asyncio.wait_for(pending, 5) == answer["payload"]
    assert req == sent  # the caller's dict is left as it was
    assert tables(bridged) == ({}, {})


async def test_two_waiting_workers_answered_in_reverse_order_get_their_own_replies(bridged, routing_peer):
    first = on_worker(bridged, {**REQUEST, "name": "A"}, 5.0)
    frame_a = await routing_peer.wait_for(is_request("A"))
    second = on_worker(bridged, {**REQUEST, "name": "B"}, 5.0)
    frame_b = await routing_peer.wait_for(is_request("B"))
    assert frame_a["payload"]["requestId"] != frame_b["payload"]["requestId"]

    await routing_peer.send(reply_to(frame_b, result="for B"))
    assert (await asyncio.wait_for(second, 5))["result"] == "for B"
    await asyncio.sleep(0.1)
    assert not first.done()  # B's reply did not wake A
    await routing_peer.send(reply_to(frame_a, result="for A"))
    assert (await asyncio.wait_for(first, 5))["result"] == "for A"
    assert tables(bridged) == ({}, {})


@pytest.mark.parametrize("timeout, printed", [(0.5, "0.5"), (0, "0.0")])
async def test_unanswered_request_times_out_and_a_late_reply_is_dropped(
        bridged, routing_peer, kernel_log, timeout, printed):
    loop = asyncio.get_running_loop()
    started = loop.time()
    pending = on_worker(bridged, REQUEST, timeout)
    frame = await routing_peer.wait_for_type("sys_request")
    request_id = frame["payload"]["requestId"]
    with pytest.raises(TimeoutError) as caught:
        await asyncio.wait_for(pending, 5)
    assert timeout - 0.05 <= loop.time() - started < timeout + 1.5
    assert str(caught.value) == f"sys_request timeout after {printed}s: {request_id}"
    assert tables(bridged) == ({}, {})
    assert any(re.fullmatch(rf"\[Kernel\] \[Worker Thread .+\] sys_request timeout: {request_id}", line)
               for line in kernel_log(logging.ERROR))

    await routing_peer.send(reply_to(frame))
    await bridged.send_message({"type": "marker"})  # the listener has read the late reply by now
    await routing_peer.wait_for_type("marker")
    await asyncio.sleep(0.05)
    assert f"[Kernel] Received sys_response for unknown request_id: {request_id}" in kernel_log(logging.WARNING)
    assert tables(bridged) == ({}, {})


@pytest.mark.parametrize("timeout", [threading.TIMEOUT_MAX, 1e8, 3e7, 9.2e9])
async def test_request_with_a_huge_timeout_waits_for_its_reply(bridged, routing_peer, timeout):
    pending = on_worker(bridged, {**REQUEST, "name": "long"}, timeout)
    long_frame = await routing_peer.wait_for(is_request("long"))
    # a request sent after it is answered first: the long one is still waiting
    short = on_worker(bridged, {**REQUEST, "name": "short"}, 5.0)
    await routing_peer.send(reply_to(await routing_peer.wait_for(is_request("short")), result="short"))
    assert (await asyncio.wait_for(short, 5))["result"] == "short"
    assert not pending.done()
    await routing_peer.send(reply_to(long_frame, result="long"))
    assert (await asyncio.wait_for(pending, 5))["result"] == "long"
    assert tables(bridged) == ({}, {})


async def test_request_on_the_loop_thread_is_refused_before_anything_is_sent(kmod, bridged, routing_peer):
    with pytest.raises(RuntimeError, match="^send_sys_request must not be called from the async event loop "
                                           "thread to avoid deadlock$"):
        kmod.qelvora.messaging.send_request_sync({**REQUEST, "name": "on loop"})
    assert tables(bridged) == ({}, {})
    pending = on_worker(bridged, {**REQUEST, "name": "on worker"}, 5.0)
    frame = await routing_peer.wait_for_type("sys_request")
    assert frame["payload"]["name"] == "on worker"  # nothing went out for the refused call
    await routing_peer.send(reply_to(frame))
    await asyncio.wait_for(pending, 5)


@pytest.mark.parametrize("args, error, text", [
    (([],), TypeError, "Argument 'req' has incorrect type (expected dict, got list)"),
    ((type("D", (dict,), {})(REQUEST),), TypeError, "Argument 'req' has incorrect type (expected dict, got D)"),
    ((REQUEST, "1"), TypeError, "Argument 'timeout' has incorrect type (expected float, got str)"),
    ((REQUEST, True), TypeError, "Argument 'timeout' has incorrect type (expected float, got bool)"),
    ((REQUEST, float("inf")), OverflowError, "timeout value is too large"),
])
async def test_arguments_are_checked_first(kmod, bridged, args, error, text):
    with pytest.raises(error, match=f"^{re.escape(text)}$"):
        kmod.qelvora.messaging.send_request_sync(*args)


@pytest.mark.parametrize("extra", [{}, {"payload": {}}, {"payload": None}])
async def test_reply_without_a_payload_is_its_own_payload(bridged, routing_peer, extra):
    pending = on_worker(bridged, REQUEST, 5.0)
    frame = await routing_peer.wait_for_type("sys_request")
    answer = {"type": "sys_response", **extra, "requestId": frame["payload"]["requestId"], "ok": True, "result": 7}
    await routing_peer.send(answer)
    assert await asyncio.wait_for(pending, 5) == answer
    assert tables(bridged) == ({}, {})


async def test_unusable_replies_are_dropped_and_the_waiter_keeps_waiting(bridged, routing_peer, kernel_log):
    pending = on_worker(bridged, REQUEST, 5.0)
    frame = await routing_peer.wait_for_type("sys_request")
    for payload in ({"ok": True}, {"requestId": "", "ok": True}, {"requestId": "f" * 32, "ok": True},
                    {"requestId": 5}, {"requestId": [1]}, [1]):
        await routing_peer.send({"type": "sys_response", "payload": payload})
    await routing_peer.send({"type": "sys_response"})
    await routing_peer.send(reply_to(frame, result="the real one"))
    assert (await asyncio.wait_for(pending, 5))["result"] == "the real one"

    warnings = kernel_log(logging.WARNING)
    assert warnings.count("[Kernel] Received sys_response without requestId") == 3
    for unknown in ("f" * 32, "5", "[1]"):
        assert f"[Kernel] Received sys_response for unknown request_id: {unknown}" in warnings
    assert [f for f in routing_peer.frames if f["type"] == "error"] == [{
        "type": "error",
        "message": "Error handling sys_response: Argument 'payload' has incorrect type (expected dict, got list)"}]
    assert tables(bridged) == ({}, {})


async def test_release_wakes_a_waiting_worker_at_once_and_later_requests_fail(bridged, routing_peer, kernel_log):
    loop = asyncio.get_running_loop()
    pending = on_worker(bridged, REQUEST, 10.0)
    frame = await routing_peer.wait_for_type("sys_request")
    released_at = loop.time()
    bridged._release_waiting_requests()
    with pytest.raises(ConnectionError, match="^Connection to the add-in closed$"):
        await asyncio.wait_for(pending, 5)
    assert loop.time() - released_at < 1.0
    assert tables(bridged) == ({}, {})
    assert "[Kernel] Connection closed: released 1 worker(s) waiting for sys_response" in kernel_log(logging.INFO)

    started = loop.time()
    with pytest.raises(ConnectionError, match="^Connection to the add-in closed$"):
        await asyncio.wait_for(on_worker(bridged, {**REQUEST, "name": "later"}, 10.0), 5)
    assert loop.time() - started < 1.0
    assert tables(bridged) == ({}, {})

    await routing_peer.send(reply_to(frame))  # too late: nobody waits for it
    await bridged.send_message({"type": "marker"})
    await routing_peer.wait_for_type("marker")
    assert not any(f.get("payload", {}).get("name") == "later" for f in routing_peer.frames)


async def test_failed_send_is_logged_and_failed_post_leaves_no_entry(bridged, kernel_log):
    async def failing_send(message):
        raise OSError("socket gone")

    bridged.send_message = failing_send
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(on_worker(bridged, REQUEST, 0.3), 5)
    assert any(line.startswith("[Kernel] [Async Task] Task failed: socket gone")
               for line in kernel_log(logging.ERROR))
    assert tables(bridged) == ({}, {}) and bridged._tasks == set()

    closed = asyncio.new_event_loop()
    closed.close()
    bridged._loop = closed
    with pytest.raises(RuntimeError, match="Event loop is closed"):
        await asyncio.wait_for(on_worker(bridged, REQUEST, 5.0), 5)
    assert tables(bridged) == ({}, {})


# Requests sent without waiting (a proxy's releases) carry ids of a form of
# their own, 32 hexadecimal digits like every id: their answers are dropped
# quietly, in any order and however many are outstanding, while an id of
# that form that was never sent is still unknown.
async def test_answers_to_requests_sent_without_waiting_are_known_by_their_id(
        kmod, bridged, routing_peer, kernel_log):
    release = {"method": "DEL", "name": "__del__", "caller": 0}
    for caller in range(3):
        assert kmod.qelvora.messaging.send_request_nowait({**release, "caller": caller}) is None
    frames = [await routing_peer.wait_for(lambda f, c=caller: f.get("type") == "sys_request"
                                          and f["payload"]["caller"] == c) for caller in range(3)]
    ids = [f["payload"]["requestId"] for f in frames]
    assert all(HEX_ID.fullmatch(i) for i in ids) and len(set(ids)) == 3, ids
    assert frames[0] == {"type": "sys_request", "payload": {**release, "requestId": ids[0], "kind": "request"}}
    never_sent = ids[2][:-8] + "ffffffff"
    for request_id in ids[::-1] + [never_sent]:
        await routing_peer.send({"type": "sys_response", "payload": {"requestId": request_id, "ok": True}})
    pending = on_worker(bridged, REQUEST, 5.0)  # its answer is read after the ones above
    await routing_peer.send(reply_to(await routing_peer.wait_for(is_request("Name"))))
    await asyncio.wait_for(pending, 5)
    assert [line for line in kernel_log(logging.WARNING) if "request_id" in line] == [
        f"[Kernel] Received sys_response for unknown request_id: {never_sent}"]
    assert tables(bridged) == ({}, {})


# --------------------------------------------------------------------------
# In a kernel process: the whole road from user code to the add-in and back.

async def test_user_code_reads_an_attribute_of_excel(routing_peer, kernel_runner):
    await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    await routing_peer.send({"type": "execution_request", "code": "excel.Version", "request_id": "r1"})
    frame = await routing_peer.wait_for_type("sys_request")
    assert frame["payload"] == {"method": "GET", "name": "Version", "caller": 1,
                                "requestId": frame["payload"]["requestId"], "kind": "request"}
    await routing_peer.send(reply_to(frame, result={"type": "String", "value": "16.0", "isSpec": False}))
    result = await routing_peer.wait_for_type("execution_result")
    assert (result["success"], result["result"], result["request_id"]) == (True, "'16.0'", "r1")


# --------------------------------------------------------------------------
# Disconnect releases whoever still waits. The driver runs the kernel and, unlike the
# kernel's runner, waits for its worker after the kernel has disconnected.

DRIVER = r"""
import asyncio, json, os, sys, threading, time
from qelvora_master.python_server import kernel as kmod
import qelvora

def report(**fields):
    sys.__stdout__.write(json.dumps(fields) + "\n")
    sys.__stdout__.flush()

def request(name):
    started = time.monotonic()
    try:
        reply = qelvora.messaging.send_request_sync({"method": "GET", "name": name, "caller": None})
        report(name=name, reply=reply)
    except Exception as e:
        report(name=name, error=type(e).__name__, text=str(e), seconds=time.monotonic() - started)

async def main(workbook_id, port):
    kernel = kmod.PythonKernel(workbook_id, port=port)
    run = asyncio.create_task(kernel.run())
    deadline = time.monotonic() + 10
    while getattr(qelvora.messaging.send_request_sync, "__name__", "") != "new_send_request_sync":
        if run.done() or time.monotonic() > deadline:
            report(name="connect", error="not connected")
            return
        await asyncio.sleep(0.01)
    worker = kernel._thread_pool.submit(request, "during")
    await run
    await asyncio.wait_for(asyncio.wrap_future(worker), 5)
    later = threading.Thread(target=request, args=("after",))
    later.start()
    later.join(5)

asyncio.run(main(sys.argv[1], sys.argv[2]))
report(name="end")
os._exit(0)
"""


async def start_driver(kernel_runner, peer):
    child = await kernel_runner.start([sys.executable, "-c", DRIVER, "wb1", str(peer.port)], env=peer.kernel_env)
    await peer.wait_connected()
    return child


def reports(child):
    return {r["name"]: r for r in (json.loads(line) for line in child.stdout.splitlines() if line.startswith("{"))}


CLOSED = {"error": "ConnectionError", "text": "Connection to the add-in closed"}


@pytest.mark.timed
@pytest.mark.parametrize("ending", ["shutdown", "drop"])
async def test_kernel_process_disconnect_releases_a_waiting_worker_at_once(routing_peer, kernel_runner, ending):
    child = await start_driver(kernel_runner, routing_peer)
    await routing_peer.wait_for_type("sys_request")
    started = time.monotonic()
    if ending == "shutdown":
        await routing_peer.send({"type": "shutdown"})
    else:
        routing_peer.drop()
    await child.wait_for_output('"name": "during"', stream="stdout", timeout=5)
    assert time.monotonic() - started < 3.0  # the request's own time-out is 30 s
    assert await child.wait(timeout=10) == 0
    got = reports(child)
    for name in ("during", "after"):
        assert {k: got[name][k] for k in CLOSED} == CLOSED, got
    assert got["after"]["seconds"] < 1.0
    assert "end" in got
