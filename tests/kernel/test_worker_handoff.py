"""Runs handed to the pool's workers: every outcome reaches its own request,
whether the run ends at once or after the loop has moved on."""
import asyncio
import random
import threading

import pytest

FINAL = ("execution_result", "execution_error")


def finals(peer):
    return {f["request_id"]: f for f in peer.frames if f["type"] in FINAL}


async def test_many_overlapping_short_and_long_runs_each_get_their_own_outcome(wired_kernel, routing_peer):
    rng = random.Random(7)
    cases = {}
    for i in range(120):
        kind = rng.choice(["value", "value", "sleep", "error"])
        if kind == "value":
            cases[f"r{i}"] = (f"{i} * 2", repr(i * 2))
        elif kind == "sleep":
            cases[f"r{i}"] = (f"__import__('time').sleep({rng.choice([0.0005, 0.002, 0.02])}) or {i}", repr(i))
        else:
            cases[f"r{i}"] = (f"1 / ({i} - {i})", None)
    await asyncio.gather(*(wired_kernel._execute_code_async(code, rid, "f") for rid, (code, _) in cases.items()))
    await routing_peer.wait_for(lambda f: len(finals(routing_peer)) == len(cases))
    got = finals(routing_peer)
    for rid, (_, value) in cases.items():
        if value is None:
            assert got[rid]["type"] == "execution_error" and got[rid]["error"]["type"] == "ZeroDivisionError"
        else:
            assert got[rid]["type"] == "execution_result" and repr(got[rid]["result"]) == value, rid


async def test_runs_happen_on_the_pools_own_threads(wired_kernel, routing_peer):
    for rid in ("a", "b", "c"):
        await wired_kernel._execute_code_async("__import__('threading').current_thread().name", rid, "f")
    await routing_peer.wait_for(lambda f: len(finals(routing_peer)) == 3)
    names = {f["result"] for f in finals(routing_peer).values()}
    assert all(name.startswith("ThreadPoolExecutor-") for name in names), names
    assert threading.current_thread().name not in names


async def test_a_pool_shut_down_right_after_a_run_refuses_the_next(wired_kernel, routing_peer):
    # The worker of the first run is still ready for another when the pool closes.
    await wired_kernel._execute_code_async("1", "first")
    wired_kernel._thread_pool.shutdown(wait=False)
    await wired_kernel._execute_code_async("2", "second")
    error = await routing_peer.wait_for(lambda f: f.get("request_id") == "second" and f["type"] in FINAL)
    assert error["type"] == "execution_error" and error["error"]["type"] == "RuntimeError"


async def test_a_cancelled_wait_leaves_the_run_to_finish_and_the_pool_usable(wired_kernel, routing_peer):
    flag = threading.Event()
    wired_kernel.executor.globals["flag"] = flag
    task = asyncio.ensure_future(wired_kernel._execute_code_async("__import__('time').sleep(0.05) or flag.set()", "c"))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await asyncio.to_thread(flag.wait, 5)
    await wired_kernel._execute_code_async("40 + 2", "after", "f")
    final = await routing_peer.wait_for(lambda f: f.get("request_id") == "after" and f["type"] in FINAL)
    assert final["result"] == 42
    assert "c" not in finals(routing_peer)


async def test_a_queued_call_runs_as_soon_as_the_home_worker_is_free(wired_kernel, routing_peer):
    kernel = wired_kernel
    names = kernel.executor.globals
    names.update(started=threading.Semaphore(0), home_free=threading.Event(), others_free=threading.Event())

    def final(request_id):
        return routing_peer.wait_for(lambda f: f.get("request_id") == request_id and f["type"] in FINAL)

    await kernel._execute_code_async("import threading; threading.get_ident()", "home", "f")
    await final("home")
    runs = [asyncio.ensure_future(kernel._execute_code_async(
        "started.release() or home_free.wait(30) and threading.get_ident()", "held", "f"))]
    runs += [asyncio.ensure_future(kernel._execute_code_async(
        f"started.release() or others_free.wait(30) and {i}", f"other{i}", "f")) for i in range(9)]
    for _ in range(10):  # every worker of the pool is busy
        assert await asyncio.to_thread(names["started"].acquire, True, 10)
    queued = asyncio.ensure_future(kernel._execute_code_async("threading.get_ident()", "queued", "f"))
    await asyncio.sleep(0)  # handed over: no worker is free, so it waits in the queue
    names["home_free"].set()
    try:
        # On the worker the held call frees: which one that is depends on
        # which idle worker took the held call, not on the first call's.
        assert (await final("queued"))["result"] == (await final("held"))["result"]
        assert not any(f["request_id"].startswith("other") for f in finals(routing_peer).values())
    finally:
        names["others_free"].set()
        await asyncio.gather(queued, *runs)
    await routing_peer.wait_for(lambda f: len(finals(routing_peer)) == 12)
    assert sorted(finals(routing_peer)) == sorted(["home", "held", "queued"] + [f"other{i}" for i in range(9)])


# Calls of a kernel process that the tests below hold and release.
HELD = '''
import threading
import time
import qelvora

def ident():
    return threading.get_ident()

streams_running = threading.Semaphore(0)

def flows():
    streams_running.release()
    i = 0
    while True:
        yield i
        i += 1
        time.sleep(0.02)

def pauses():
    x = 1
    return threading.get_ident()

def holds_until_a_call_is_queued(streams=9):
    # Until every stream runs, the pool's queue also holds, for a moment,
    # the runner of a stream whose new thread has not yet taken it.
    for _ in range(streams):
        if not streams_running.acquire(timeout=5):
            return "a stream did not start while this call ran"
    queue = qelvora._kernel_instance._thread_pool._work_queue
    while queue.empty():
        time.sleep(0.005)
    return threading.get_ident()
'''


def call(function_name, request_id):
    return {"type": "custom_function_call", "module_name": "held", "function_name": function_name,
            "request_id": request_id, "workbook_id": "wb1"}


def flow(request_id):
    return {"type": "execute_streaming_function", "request_id": request_id, "module_name": "held",
            "function_name": "flows"}


def is_stream_end(f):
    return f.get("type") == "streaming_function_result" and f.get("done")


async def test_nine_long_streams_and_a_call_then_another_call_is_answered(workbook_kernel):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    await kernel.load("held", HELD)
    await kernel.request(call("ident", "home"), "function_execution_result")
    start = len(peer.frames)
    await peer.send(call("holds_until_a_call_is_queued", "held"))
    streams = [f"s{i}" for i in range(9)]
    for request_id in streams:
        await peer.send(flow(request_id))
    for request_id in streams:  # each stream runs on its own worker
        await peer.wait_for(lambda f, r=request_id: f.get("request_id") == r, start=start)
    answer = await kernel.request(call("ident", "queued"), "function_execution_result")
    held = await peer.wait_for(lambda f: f.get("request_id") == "held" and f["type"] == "function_execution_result",
                               start=start)
    assert answer[-1]["result"] == held["result"]  # on the worker the held call freed
    assert not any(is_stream_end(f) for f in peer.frames[start:])  # answered while every stream still runs
    for request_id in streams:
        await peer.send({"type": "cancel_streaming_function", "request_id": request_id})
    for request_id in streams:
        await peer.wait_for(lambda f, r=request_id: is_stream_end(f) and f["request_id"] == r, start=start)
    await kernel.still_answers()
    ends = [f["request_id"] for f in peer.frames[start:] if is_stream_end(f)]
    assert sorted(ends) == streams  # one last message each


@pytest.mark.parametrize("between", ["stream", "debug run"])
async def test_requests_in_a_row_keep_their_thread_around_a_long_lived_call(workbook_kernel, between):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    await kernel.load("held", HELD)

    async def run(code, request_id):
        reply = await kernel.request({"type": "execution_request", "code": code, "request_id": request_id},
                                     "execution_result")
        return reply[-1]["result"]

    thread = await run("import decimal, threading; setattr(decimal.getcontext(), 'prec', 5) or threading.get_ident()",
                       "r1")
    start = len(peer.frames)
    if between == "stream":
        await peer.send(flow("long"))
        await peer.wait_for(lambda f: f.get("request_id") == "long", start=start)
    else:
        await peer.send({"type": "run_module", "module_name": "held", "function_name": "pauses", "request_id": "long",
                         "workbook_id": "wb1", "debug": True, "breakpoints": [{"module": "held", "line": 20}]})
        await peer.wait_for(lambda f: f.get("type") == "debug_paused", start=start)
    for i in range(2, 6):
        assert await run("decimal.getcontext().prec, threading.get_ident()", f"r{i}") == f"(5, {thread})"
    if between == "stream":
        await peer.send({"type": "cancel_streaming_function", "request_id": "long"})
        end = await peer.wait_for(is_stream_end, start=start)
        assert end["result"] == "Canceled"
    else:
        await peer.send({"type": "debug_continue"})
        await peer.wait_for(lambda f: f.get("type") == "debug_terminated", start=start)
        long_thread = next(f for f in peer.frames[start:] if f.get("type") == "result_output")["content"]
        assert long_thread != f"Out: {thread}\n"
    await kernel.still_answers()


ENDLESS = """
import time
def endless():
    i = 0
    while True:
        yield i
        i += 1
        time.sleep(0.5)

def add(a, b):
    return a + b
"""


async def test_ten_endless_streams_leave_a_worker_for_other_calls(workbook_kernel):
    peer = workbook_kernel.peer
    await workbook_kernel.load("live_cells", ENDLESS)
    streams = [f"live-{n}" for n in range(10)]
    for request_id in streams:
        await peer.send({"type": "execute_streaming_function", "module_name": "live_cells",
                         "function_name": "endless", "args": [], "request_id": request_id})
    cell = await workbook_kernel.request({"type": "execution_request", "code": "1+1", "request_id": "cell"},
                                         "execution_result")
    assert cell[-1]["result"] == "2", cell
    call = await workbook_kernel.request(
        {"type": "custom_function_call", "module_name": "live_cells", "function_name": "add",
         "args": [{"type": "Int", "value": 1, "isSpec": False}, {"type": "Int", "value": 2, "isSpec": False}],
         "request_id": "add", "workbook_id": "wb1"}, "function_execution_result")
    assert call[-1]["result"]["value"] == 3, call
    # Nine streams run; the tenth starts once one of them is cancelled.
    def running():
        return {f["request_id"] for f in peer.frames if f.get("type") == "streaming_function_result"}
    await peer.wait_for(lambda f: len(running()) >= 9)
    await asyncio.sleep(1.0)
    started = running()
    assert len(started) == 9, started
    waiting = (set(streams) - started).pop()
    await peer.send({"type": "cancel_streaming_function", "request_id": sorted(started)[0]})
    await peer.wait_for(lambda f: f.get("request_id") == waiting and f.get("type") == "streaming_function_result")
    for request_id in streams:
        await peer.send({"type": "cancel_streaming_function", "request_id": request_id})
    await workbook_kernel.still_answers()


# A stream that waits for its turn and is cancelled ends at once with its
# last message, and the nine running streams still hold their places: a
# stream sent afterwards waits as before.
async def test_a_waiting_stream_that_is_cancelled_ends_at_once(workbook_kernel):
    peer = workbook_kernel.peer
    await workbook_kernel.load("live_cells", ENDLESS)
    await workbook_kernel.still_answers()  # a first call makes the pool's home worker: the tenth thread

    def stream(request_id):
        return {"type": "execute_streaming_function", "module_name": "live_cells", "function_name": "endless",
                "args": [], "request_id": request_id}

    def running():
        return {f["request_id"] for f in peer.frames if f.get("type") == "streaming_function_result"}
    streams = [f"live-{n}" for n in range(10)]
    for request_id in streams:
        await peer.send(stream(request_id))
    await peer.wait_for(lambda f: len(running()) >= 9)
    await asyncio.sleep(1.0)
    waiting = (set(streams) - running()).pop()
    await peer.send({"type": "cancel_streaming_function", "request_id": waiting})
    end = await peer.wait_for(lambda f: f.get("request_id") == waiting and is_stream_end(f), timeout=5.0)
    assert end["result"] == "Canceled", end
    await peer.send(stream("late"))
    # A cancel the kernel refuses (an id too long to keep) starts nothing.
    too_long = "x" * 300
    await peer.send(stream(too_long))
    await asyncio.sleep(0.5)  # waiting for its turn by now
    await peer.send({"type": "cancel_streaming_function", "request_id": too_long})
    await asyncio.sleep(1.0)
    assert not {"late", too_long} & running()
    assert not any(is_stream_end(f) and f["request_id"] != waiting for f in peer.frames)
    for request_id in [*streams, "late"]:
        await peer.send({"type": "cancel_streaming_function", "request_id": request_id})
    for request_id in [*streams, "late"]:
        await peer.wait_for(lambda f, r=request_id: is_stream_end(f) and f["request_id"] == r)
    await peer.wait_for(lambda f: f.get("request_id") == too_long)  # runs once the others have ended
    await workbook_kernel.still_answers()


# A debug run waiting for its turn behind nine streams that the IDE stops
# ends at once with its own final message, and frees the debugger slot.
async def test_a_waiting_debug_run_that_is_stopped_ends_at_once(workbook_kernel):
    peer = workbook_kernel.peer
    await workbook_kernel.load("live_cells", ENDLESS)
    await workbook_kernel.still_answers()  # a first call makes the pool's home worker: the tenth thread
    streams = [f"live-{n}" for n in range(9)]
    for request_id in streams:
        await peer.send({"type": "execute_streaming_function", "module_name": "live_cells",
                         "function_name": "endless", "args": [], "request_id": request_id})
    for request_id in streams:
        await peer.wait_for(lambda f, r=request_id: f.get("request_id") == r)
    start = len(peer.frames)
    await peer.send({"type": "run_module", "module_name": "live_cells", "function_name": "add", "request_id": "dbg",
                     "workbook_id": "wb1", "debug": True, "breakpoints": [{"module": "live_cells", "line": 11}],
                     "args": [{"type": "Int", "value": 1, "isSpec": False}, {"type": "Int", "value": 2, "isSpec": False}]})
    await asyncio.sleep(1.0)
    assert not any(f.get("request_id") == "dbg" for f in peer.frames[start:])  # it waits its turn
    await peer.send({"type": "debug_stop"})
    await peer.wait_for(lambda f: f.get("type") == "debug_terminated" and f.get("request_id") == "dbg", timeout=5.0,
                        start=start)
    assert not any(f.get("type") == "debug_paused" for f in peer.frames[start:])
    for request_id in streams:
        await peer.send({"type": "cancel_streaming_function", "request_id": request_id})
    for request_id in streams:
        await peer.wait_for(lambda f, r=request_id: is_stream_end(f) and f["request_id"] == r)
    await workbook_kernel.still_answers()


# Calls whose arguments are workbook ranges: each one's release (a DEL for
# every row) runs once its answer is out.
PLACES = '''
import threading
import time

seen = []

def where(rng):
    seen.append(threading.get_ident())
    return len(rng)

def maker():
    return where

def rows_on(rng):
    while True:
        yield len(rng)
        time.sleep(0.01)

def endless():
    while True:
        yield 1
        time.sleep(0.2)

def places():
    return len(set(seen))

go = threading.Event()

def until_go(rng):
    yield len(rng)
    go.wait(10)

def where_and_go(rng):
    # lets the stream end while this call still runs
    seen.append(threading.get_ident())
    go.set()
    time.sleep(0.3)
    return len(rng)
'''
ROWS = {"type": "Array", "id": 1, "isSpec": False, "value": [
    {"type": "Array", "id": 100 + row, "isSpec": False, "value": [{"type": "Int", "value": row, "isSpec": False}]}
    for row in range(30)]}
ROUNDS = 50


def is_release(f):
    return f.get("type") == "sys_request" and f["payload"]["method"] == "DEL"


async def releases_reach(peer, count, start):
    """Waits until ``count`` DELs have arrived since frame ``start``."""
    seen = 0

    def reached(f):
        nonlocal seen
        seen += is_release(f)
        return seen >= count
    await peer.wait_for(reached, start=start)


async def start_endless_streams(peer, streams, start):
    for request_id in streams:
        await peer.send({"type": "execute_streaming_function", "request_id": request_id, "module_name": "places",
                         "function_name": "endless", "workbook_id": "wb1"})
    for request_id in streams:
        await peer.wait_for(lambda f, r=request_id: f.get("request_id") == r, start=start)


async def cancel_streams(peer, streams, start):
    for request_id in streams:
        await peer.send({"type": "cancel_streaming_function", "request_id": request_id})
    for request_id in streams:
        await peer.wait_for(lambda f, r=request_id: is_stream_end(f) and f["request_id"] == r, start=start)


async def test_a_stream_that_ends_during_the_first_call_leaves_the_calls_on_that_calls_thread(workbook_kernel):
    """The kernel's first work is a stream; the first call starts while it
    runs, on another worker, and the stream ends before that call does. The
    calls after it, none overlapping another, run on the first call's thread."""
    kernel, peer = workbook_kernel, workbook_kernel.peer
    await kernel.load("places", PLACES)
    start = len(peer.frames)
    await peer.send({"type": "execute_streaming_function", "request_id": "s", "module_name": "places",
                     "function_name": "until_go", "args": [ROWS], "workbook_id": "wb1"})
    await peer.wait_for(lambda f: f.get("request_id") == "s", start=start)
    base = {"type": "custom_function_call", "module_name": "places", "args": [ROWS], "workbook_id": "wb1"}
    await kernel.request({**base, "function_name": "where_and_go", "request_id": "first"}, "function_execution_result")
    await peer.wait_for(lambda f: is_stream_end(f) and f["request_id"] == "s", start=start)
    for i in range(3):
        await kernel.request({**base, "function_name": "where", "request_id": f"r{i}"}, "function_execution_result")
    places = await kernel.request({"type": "custom_function_call", "module_name": "places",
                                   "function_name": "places", "request_id": "places", "workbook_id": "wb1"},
                                  "function_execution_result")
    assert places[-1]["result"] == {"type": "Int", "value": 1, "isSpec": False}, places[-1]


@pytest.mark.parametrize("kind", ["function", "event", "callable", "after a stream", "beside nine streams"])
async def test_calls_sent_as_each_answer_arrives_all_run_on_one_thread(workbook_kernel, kind):
    """Each call is sent the moment the answer of the one before arrives, so
    no two overlap: all of them run on the home worker, whatever the release
    of the previous call's arguments, or of a stream's, still does. Every
    release still happens, also while long-lived calls hold every other worker."""
    kernel, peer = workbook_kernel, workbook_kernel.peer
    await kernel.load("places", PLACES)
    start = len(peer.frames)
    streams = [f"live-{n}" for n in range(9)] if kind == "beside nine streams" else []
    await start_endless_streams(peer, streams, start)
    base = {"module_name": "places", "function_name": "where", "args": [ROWS], "workbook_id": "wb1"}
    if kind == "callable":
        made = await kernel.request({"type": "custom_function_call", "module_name": "places",
                                     "function_name": "maker", "request_id": "maker", "workbook_id": "wb1"},
                                    "function_execution_result")
        callable_id = made[-1]["result"]["value"]
    for i in range(ROUNDS):
        request_id = f"r{i}"
        if kind == "after a stream":
            sent = len(peer.frames)
            await peer.send({"type": "execute_streaming_function", "request_id": f"s{i}", "module_name": "places",
                             "function_name": "rows_on", "args": [ROWS], "workbook_id": "wb1"})
            await peer.wait_for(lambda f, s=f"s{i}": f.get("request_id") == s, start=sent)
            await peer.send({"type": "cancel_streaming_function", "request_id": f"s{i}"})
            await peer.wait_for(lambda f, s=f"s{i}": is_stream_end(f) and f["request_id"] == s, start=sent)
        if kind == "event":
            answer = await kernel.request({"type": "event_execution", "request_id": request_id, **base},
                                          "event_execution_result")
        elif kind == "callable":
            answer = await kernel.request({"type": "python_function_call", "callable_id": callable_id,
                                           "args": [ROWS], "request_id": request_id, "workbook_id": "wb1"},
                                          "python_function_result")
        else:
            answer = await kernel.request({"type": "custom_function_call", "request_id": request_id, **base},
                                          "function_execution_result")
        assert not any(f.get("type") in ("execution_error", "error") for f in answer), answer
    places = await kernel.request({"type": "custom_function_call", "module_name": "places",
                                   "function_name": "places", "request_id": "places", "workbook_id": "wb1"},
                                  "function_execution_result")
    assert places[-1]["result"] == {"type": "Int", "value": 1, "isSpec": False}, places[-1]
    releases = ROUNDS * (len(ROWS["value"]) + 1) * (2 if kind == "after a stream" else 1)
    await releases_reach(peer, releases, start)
    await cancel_streams(peer, streams, start)
    assert sum(map(is_release, peer.frames[start:])) == releases
    await kernel.still_answers()


async def test_releases_keep_pace_with_calls_while_streams_hold_every_other_worker(workbook_kernel):
    """Nine streams hold every worker but the home worker, and calls keep
    coming: the home worker runs the releases too, in between the calls, so
    those of the first second's calls are all sent within the next second."""
    kernel, peer = workbook_kernel, workbook_kernel.peer
    await kernel.load("places", PLACES)
    start = len(peer.frames)
    streams = [f"live-{n}" for n in range(9)]
    await start_endless_streams(peer, streams, start)
    loop = asyncio.get_running_loop()
    calls = []
    for phase in range(2):
        until = loop.time() + 1.0
        while loop.time() < until:
            request_id = f"r{len(calls)}"
            await kernel.request({"type": "custom_function_call", "module_name": "places", "function_name": "where",
                                  "args": [ROWS], "request_id": request_id, "workbook_id": "wb1"},
                                 "function_execution_result")
            calls.append(request_id)
            await asyncio.sleep(0.02)  # a steady rate of calls, each after the answer of the one before
        if phase == 0:
            first_second = len(calls)
    frames = peer.frames
    last = max(i for i in range(start, len(frames)) if frames[i].get("request_id") == calls[-1])
    released = sum(map(is_release, frames[start:last]))
    assert released >= first_second * (len(ROWS["value"]) + 1), (released, first_second, len(calls))
    await cancel_streams(peer, streams, start)
    await releases_reach(peer, len(calls) * (len(ROWS["value"]) + 1), start)
    assert sum(map(is_release, peer.frames[start:])) == len(calls) * (len(ROWS["value"]) + 1)
    await kernel.still_answers()


FLOWS = '''
import time

def flows():
    while True:
        yield 0
        time.sleep(0.02)
'''


def cell_request(request_id, code):
    return {"type": "execution_request", "request_id": request_id, "code": code}


@pytest.mark.parametrize("beside", ["a stream that ends meanwhile", "a first call that outlasts them"])
async def test_calls_in_a_row_keep_their_thread_from_the_first_one_on(workbook_kernel, beside):
    """Calls in a row keep one thread, and its settings, whichever request
    came first and whatever runs beside them."""
    kernel, peer = workbook_kernel, workbook_kernel.peer
    await kernel.load("m", FLOWS)

    async def run(code, request_id):
        return (await kernel.request(cell_request(request_id, code), "execution_result", timeout=20))[-1]["result"]

    if beside == "a stream that ends meanwhile":
        await peer.send({"type": "execute_streaming_function", "request_id": "s", "module_name": "m",
                         "function_name": "flows"})
        await peer.wait_for(lambda f: f.get("request_id") == "s")
        await peer.send(cell_request("first", "import time, decimal; decimal.getcontext().prec = 5; time.sleep(1)"))
        await peer.send({"type": "cancel_streaming_function", "request_id": "s"})
        await peer.wait_for(lambda f: f.get("request_id") == "first" and f["type"] == "execution_result")
    else:
        await peer.send(cell_request("first", "import time; time.sleep(3)"))
        await run("import decimal; decimal.getcontext().prec = 5", "set")
    seen = {await run("import decimal, threading; decimal.getcontext().prec, threading.get_ident()", f"r{i}")
            for i in range(3)}
    await peer.wait_for(lambda f: f.get("request_id") == "first" and f["type"] == "execution_result", timeout=10)
    seen |= {await run("decimal.getcontext().prec, threading.get_ident()", f"after{i}") for i in range(3)}
    assert len(seen) == 1 and next(iter(seen)).startswith("(5, "), seen
