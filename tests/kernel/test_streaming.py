"""Streaming worksheet functions: a generator's items go out one message each
under the stream's request id, until it ends, fails or is cancelled; a module
not yet cached is asked for first."""
import asyncio

import pytest
import pytest_asyncio

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")

STREAMS = '''
import threading
import time

released = threading.Event()

def three():
    yield 1
    yield 2
    yield 3

def empty():
    return
    yield

def count(n):
    for i in range(n):
        yield i

def fails_after_two():
    yield 1
    yield 2
    raise ValueError("third went wrong")

def a_list():
    print("ran")
    return [1, 2]

def talks():
    print("hello")
    yield 1

def waits_before_third():
    yield 1
    yield 2
    released.wait(10)
    yield 3
    yield 4

def cleans_up():
    try:
        yield 1
        yield 2
        released.wait(10)
        yield 3
    finally:
        print("cleanup: done")

def fails_to_clean_up():
    try:
        yield 1
        yield 2
        released.wait(10)
        yield 3
    finally:
        raise ValueError("cleanup failed")

def release():
    released.set()
    return True

def stalls_the_loop():
    import qelvora
    yield 1
    qelvora._kernel_instance._loop.call_soon_threadsafe(time.sleep, 1.5)
    time.sleep(0.05)
    yield from range(2, 2000)

def floods(request_id):
    import sys
    import qelvora
    for _ in range(80):
        yield "x" * 1_000_000
    sys.__stderr__.write(f"flooded {request_id}\\n")
    while request_id not in qelvora._kernel_instance._canceled_streaming_requests:
        time.sleep(0.01)
    yield "after the cancel"

def cancelled_while_the_loop_stalls(request_id):
    import qelvora
    kernel = qelvora._kernel_instance
    yield 1
    while request_id not in kernel._canceled_streaming_requests:
        time.sleep(0.01)
    kernel._loop.call_soon_threadsafe(time.sleep, 1.5)  # the notice cannot leave for a while
    yield 2

def canceled_ids():
    import qelvora
    return ",".join(sorted(qelvora._kernel_instance._canceled_streaming_requests))
'''


def int_(n):
    return {"type": "Int", "value": n, "isSpec": False}


def item(request_id, n):
    return {"type": "streaming_function_result", "request_id": request_id, "result": int_(n), "done": False,
            "workbook_id": "wb1"}


def end(request_id, **fields):
    return {"type": "streaming_function_result", "request_id": request_id, **fields, "done": True,
            "workbook_id": "wb1"}


def stream(function_name, request_id="s1", module_name="streams", **fields):
    return {"type": "execute_streaming_function", "request_id": request_id, "module_name": module_name,
            "function_name": function_name, **fields}


def is_end(request_id):
    return lambda f: f.get("type") == "streaming_function_result" and f.get("request_id") == request_id \
        and f.get("done")


@pytest_asyncio.fixture(loop_scope="module")
async def kernel(shared_workbook_kernel):
    await shared_workbook_kernel.load("streams", STREAMS)
    yield shared_workbook_kernel
    await shared_workbook_kernel.still_answers()  # a crash after a test's last message shows here


@pytest.fixture
async def own_kernel(workbook_kernel):
    """A kernel process of the test's own, for a test that leaves the
    kernel's set of cancelled ids full."""
    await workbook_kernel.load("streams", STREAMS)
    yield workbook_kernel
    await workbook_kernel.still_answers()


async def collect(kernel, message):
    """Every message of the stream (by request id) once its done message is in."""
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(message)
    request_id = message["request_id"]
    await peer.wait_for(is_end(request_id), start=start)
    await asyncio.sleep(0.05)  # nothing may follow the done message
    return [f for f in peer.frames[start:] if f.get("request_id") == request_id]


@pytest.mark.parametrize("function_name, args, expected", [
    ("three", None, [item("s1", 1), item("s1", 2), item("s1", 3), end("s1")]),
    ("empty", None, [end("s1")]),
    ("count", [int_(12)], [item("s1", i) for i in range(12)] + [end("s1")]),
    ("a_list", None, [{"type": "stdout", "content": "ran", "request_id": "s1", "workbook_id": "", "source": "addin"},
                      {"type": "stdout", "content": "\n", "request_id": "s1", "workbook_id": "", "source": "addin"},
                      end("s1", error="Function a_list is not a generator function")]),
    ("nope", None, [end("s1", error="Function not found: nope")]),
])
async def test_stream_outcomes(kernel, function_name, args, expected):
    message = stream(function_name) if args is None else stream(function_name, args=args)
    assert await collect(kernel, message) == expected
    assert not any(f.get("type") == "request_module_sync" for f in kernel.peer.frames)


async def test_output_carries_the_requests_fields(kernel):
    got = await collect(kernel, stream("talks", workbook_id="wbX", source="ide"))
    assert got == [{"type": "stdout", "content": "hello", "request_id": "s1", "workbook_id": "wbX", "source": "ide"},
                   {"type": "stdout", "content": "\n", "request_id": "s1", "workbook_id": "wbX", "source": "ide"},
                   item("s1", 1), end("s1")]


async def test_raise_after_two_items(kernel):
    got = await collect(kernel, stream("fails_after_two"))
    assert got[:2] == [item("s1", 1), item("s1", 2)]
    assert got[-1] == end("s1", error="third went wrong")
    stderr = "".join(f["content"] for f in got[2:-1] if f["type"] == "stderr")
    assert "Traceback" in stderr and "ValueError: third went wrong" in stderr
    assert {f["type"] for f in got[2:-1]} == {"stderr"}


@pytest.mark.parametrize("module_name, function_name", [("streams.", "three"), ("streams", "a.b"),
                                                       ("no_such_pkg_xyz", "three")])
async def test_bad_names_fail_the_stream(kernel, module_name, function_name):
    got = await collect(kernel, stream(function_name, module_name=module_name))
    assert got[-1]["done"] is True and got[-1]["error"]
    assert "result" not in got[-1]


async def test_module_arriving_after_the_request(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(stream("three", module_name="late"))
    sync = await peer.wait_for_type("request_module_sync", start=start)
    assert sync == {"type": "request_module_sync", "module_name": "late", "workbook_id": "wb1"}
    await asyncio.sleep(0.3)
    await peer.send({"type": "update_module", "module_name": "late", "code": STREAMS})
    await peer.wait_for(is_end("s1"), start=start)
    frames = peer.frames[start:]
    assert [f for f in frames if f.get("request_id") == "s1"] == \
        [item("s1", 1), item("s1", 2), item("s1", 3), end("s1")]
    assert sum(f.get("type") == "request_module_sync" for f in frames) == 1


@pytest.mark.slow
async def test_module_never_arriving(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    loop = asyncio.get_running_loop()
    began = loop.time()
    await peer.send(stream("three", module_name="never"))
    last = await peer.wait_for(is_end("s1"), timeout=15, start=start)
    assert 4.5 <= loop.time() - began <= 10
    assert last == end("s1", error="Module 'never' not found after sync attempt")
    frames = [f for f in peer.frames[start:] if f.get("type") != "module_updated"]
    assert [f["type"] for f in frames] == ["request_module_sync", "streaming_function_result"]


async def test_cancel_at_the_third_item(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(stream("waits_before_third"))
    await peer.wait_for(lambda f: f == item("s1", 2), start=start)
    await peer.send({"type": "cancel_streaming_function", "request_id": "s1"})
    # the cancel is in before the generator is let go of its third item
    await peer.send({"type": "custom_function_call", "module_name": "streams", "function_name": "release",
                     "request_id": "r1", "workbook_id": "wb1"})
    await peer.wait_for(is_end("s1"), start=start)
    await asyncio.sleep(0.1)
    assert [f for f in peer.frames[start:] if f.get("request_id") == "s1"] == \
        [item("s1", 1), item("s1", 2), end("s1", result="Canceled")]
    ids = await kernel.request({"type": "custom_function_call", "module_name": "streams",
                                "function_name": "canceled_ids", "request_id": "r2"}, "function_execution_result")
    assert ids[-1]["result"]["value"] == ""  # the stream took its id out


@pytest.mark.parametrize("function_name, closing", [
    ("cleans_up", [("stdout", "cleanup: done"), ("stdout", "\n")]),
    ("fails_to_clean_up", [("stderr", "ValueError: cleanup failed\n")]),
])
async def test_a_cancelled_generator_is_closed_before_the_final_message(kernel, function_name, closing):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(stream(function_name))
    await peer.wait_for(lambda f: f == item("s1", 2), start=start)
    await peer.send({"type": "cancel_streaming_function", "request_id": "s1"})
    await peer.send({"type": "custom_function_call", "module_name": "streams", "function_name": "release",
                     "request_id": "r1", "workbook_id": "wb1"})
    await peer.wait_for(is_end("s1"), start=start)
    await asyncio.sleep(0.2)  # nothing of the stream follows its done message
    frames = [f for f in peer.frames[start:] if f.get("request_id") == "s1"]
    assert frames[:2] == [item("s1", 1), item("s1", 2)] and frames[-1] == end("s1", result="Canceled")
    written = [(f["type"], f["content"]) for f in frames[2:-1]]
    if function_name == "cleans_up":
        assert written == closing
    else:  # the close's traceback, streamed as standard error
        assert {kind for kind, _ in written} == {"stderr"} and written[-1] == closing[-1]


async def test_cancel_on_a_slow_peer_ends_the_stream_once(kernel):
    peer = kernel.peer
    peer.read_delay = 0.002  # 80 MB of items take this peer seconds to read
    start = len(peer.frames)
    await peer.send(stream("floods", args=[{"type": "String", "value": "s1", "isSpec": False}]))
    await kernel.child.wait_for_output("flooded s1", timeout=60)
    await peer.send({"type": "cancel_streaming_function", "request_id": "s1"})
    await peer.wait_for(is_end("s1"), timeout=60, start=start)
    await kernel.still_answers()  # anything the stream sent after its end is in by now
    ends = [f for f in peer.frames[start:] if is_end("s1")(f)]
    assert ends == [end("s1", result="Canceled")]
    items = [f for f in peer.frames[start:] if f.get("request_id") == "s1" and f["type"] != "streaming_function_result"]
    assert len(items) == 80 * 16 and all(f["type"] == "chunk" for f in items)  # every item, as chunks


async def test_cancel_whose_notice_is_slow_to_leave_ends_the_stream_once(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(stream("cancelled_while_the_loop_stalls", args=[{"type": "String", "value": "s1", "isSpec": False}]))
    await peer.wait_for(lambda f: f == item("s1", 1), start=start)
    await peer.send({"type": "cancel_streaming_function", "request_id": "s1"})
    await peer.wait_for(is_end("s1"), start=start)
    await kernel.still_answers()  # anything the stream sent after its end is in by now
    assert [f for f in peer.frames[start:] if f.get("request_id") == "s1"] == \
        [item("s1", 1), end("s1", result="Canceled")]


@pytest.mark.asyncio(loop_scope="function")
async def test_cancel_before_the_stream_and_the_bounded_set(own_kernel):
    kernel = own_kernel
    peer = kernel.peer
    await peer.send({"type": "cancel_streaming_function", "request_id": "early"})
    for i in range(1005):
        await peer.send({"type": "cancel_streaming_function", "request_id": f"x{i}"})
    await peer.send({"type": "cancel_streaming_function", "request_id": "s9"})
    got = await collect(kernel, stream("three", request_id="s9"))
    assert got == [end("s9", result="Canceled")]  # stopped at its first item, which is not sent
    ids = await kernel.request({"type": "custom_function_call", "module_name": "streams",
                                "function_name": "canceled_ids", "request_id": "r2"}, "function_execution_result")
    kept = ids[-1]["result"]["value"].split(",")
    # the oldest ids went first; the stream took its own out
    assert len(kept) == 999 and "early" not in kept and "x5" not in kept and "x6" in kept and "s9" not in kept


async def test_send_time_out_is_a_failure(kernel):
    got = await collect(kernel, stream("stalls_the_loop"))
    assert got[0] == item("s1", 1)
    assert got[-1] == end("s1", error="TimeoutError")
    assert any(f["type"] == "stderr" for f in got)
    assert len(got) < 2000  # the stream stopped at the time-out


@pytest.mark.parametrize("fields, reply", [
    ({"module_name": 5}, "stream"),
    ({"args": "x"}, "stream"),
    ({"source": None}, "stream"),
    ({"request_id": None}, "error"),
    ({"request_id": 7}, "error"),
])
async def test_badly_typed_request_is_answered(kernel, fields, reply):
    peer = kernel.peer
    start = len(peer.frames)
    message = {**stream("three"), **fields}
    await peer.send(message)
    if reply == "stream":
        last = await peer.wait_for(is_end("s1"), start=start)
        assert last["error"].startswith("Argument '") and "incorrect type" in last["error"]
        assert list(last) == ["type", "request_id", "error", "done", "workbook_id"]
    else:
        last = await peer.wait_for_type("error", start=start)
        assert last["message"].startswith("Error handling execute_streaming_function: Argument 'request_id'")
    # the kernel lives on
    assert await collect(kernel, stream("three", request_id="after")) == \
        [item("after", 1), item("after", 2), item("after", 3), end("after")]


async def test_ten_streams_at_once(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    ids = [f"m{k}" for k in range(10)]
    for request_id in ids:
        await peer.send(stream("count", request_id=request_id, args=[int_(1000)]))
    for request_id in ids:
        await peer.wait_for(is_end(request_id), timeout=60, start=start)
    await asyncio.sleep(0.1)
    frames = peer.frames[start:]
    for request_id in ids:
        mine = [f for f in frames if f.get("request_id") == request_id]
        assert mine == [item(request_id, i) for i in range(1000)] + [end(request_id)]
