"""The kernel keeps reading and answering while output flows: a trivial
request sent while threads print, or streams yield, flat out is answered while
the output still flows, not once it has ended (the answer waits at most for
what the outbox held when it was asked: a bound of its budget, whatever the
output's length; how fast the peer drains that depends on the machine)."""
import asyncio
import os
import time

import pytest

# Under the sanitizers the peer in this process reads several times slower
# than a kernel floods: what these tests would time is the peer. They measure
# the plain build.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="flat-out output against a peer slowed by the sanitizers")

# The output of each test flows until the test has seen the answer and
# creates the file `stop` (or for FLOOD_LIMIT seconds, if it never does):
# an answer that waited for the output to end would come after that limit,
# however slowly a busy machine runs the kernel and the peer.
FLOOD_LIMIT = 120.0

PRINTERS = """
import os, threading, time
def _flood(end, stop):
    i = 0
    while time.monotonic() < end and (i % 256 or not os.path.exists(stop)):
        print(i)
        i += 1
_end = time.monotonic() + {seconds}
for _ in range({threads}):
    threading.Thread(target=_flood, args=(_end, {stop!r}), daemon=True).start()
"""

STREAMS = """
import os, time
def flood(seconds, stop):
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end and (i % 256 or not os.path.exists(stop)):
        yield i
        i += 1
"""


async def answer_time(kernel, request_id, still_flowing, stop):
    """Sends `1+1` and returns how long its answer took, once the peer has
    seen a frame of the ongoing output (`still_flowing`) after the answer;
    then stops the output (creates `stop`)."""
    try:
        start = len(kernel.peer.frames)
        sent = time.monotonic()
        await kernel.peer.send({"type": "execution_request", "code": "1+1", "request_id": request_id})
        reply = await kernel.peer.wait_for(lambda f: f.get("request_id") == request_id
                                           and f.get("type") in ("execution_result", "execution_error"),
                                           start=start, timeout=FLOOD_LIMIT + 30)
        took = time.monotonic() - sent
        assert reply["type"] == "execution_result", reply
        frames = kernel.peer.frames
        answered = next(i for i in range(start, len(frames)) if frames[i] is reply)
        # The output goes on after the answer: it did not wait for the output to end.
        await kernel.peer.wait_for(still_flowing, start=answered + 1, timeout=FLOOD_LIMIT + 30)
        print(f"answered after {took:.2f} s, against its bound {FLOOD_LIMIT - 1:.0f} s")
        assert took < FLOOD_LIMIT - 1, f"answered after {took:.2f} s"
        return took
    finally:
        stop.touch()


@pytest.mark.timed
@pytest.mark.parametrize("threads", [1, 4])
async def test_request_answered_while_threads_print(workbook_kernel, tmp_path, threads):
    stop = tmp_path / "stop"
    started = await workbook_kernel.request(
        {"type": "execution_request", "code": PRINTERS.format(seconds=FLOOD_LIMIT, threads=threads, stop=str(stop)),
         "request_id": "printers"}, "execution_result")
    assert started[-1]["type"] == "execution_result", started
    await asyncio.sleep(0.5)
    await answer_time(workbook_kernel, "trivial", lambda f: f.get("type") == "stdout", stop)
    await workbook_kernel.still_answers()


@pytest.mark.timed
async def test_request_answered_while_streams_yield(workbook_kernel, tmp_path):
    stop = tmp_path / "stop"
    await workbook_kernel.load("flooding", STREAMS)
    for n in range(3):
        await workbook_kernel.peer.send({"type": "execute_streaming_function", "module_name": "flooding",
                                         "function_name": "flood",
                                         "args": [{"type": "Float", "value": FLOOD_LIMIT, "isSpec": False},
                                                  {"type": "String", "value": str(stop), "isSpec": False}],
                                         "request_id": f"flood-{n}"})
    await workbook_kernel.peer.wait_for(lambda f: f.get("request_id") == "flood-2"
                                        and f.get("type") == "streaming_function_result")
    await asyncio.sleep(0.5)
    await answer_time(workbook_kernel, "trivial",
                      lambda f: f.get("type") == "streaming_function_result" and not f.get("done"), stop)
    for n in range(3):
        await workbook_kernel.peer.wait_for(lambda f, r=f"flood-{n}": f.get("request_id") == r
                                            and f.get("type") == "streaming_function_result" and f.get("done"),
                                            timeout=FLOOD_LIMIT + 30)
    await workbook_kernel.still_answers()


LOOP_PRINTER = """
import os, time
_end = time.monotonic() + {seconds}
_i = 0
while time.monotonic() < _end and (_i % 256 or not os.path.exists({stop!r})):
    print(_i)
    _i += 1
"""

ADDIN_DELAY = 1.0  # seconds the add-in takes to answer the workbook read


async def answer_reads_late(peer, start):
    """Answers the kernel's GET sys_requests as the add-in would, each after ADDIN_DELAY."""
    seen = start
    while True:
        frame = await peer.wait_for(lambda f: f.get("type") == "sys_request" and f["payload"]["method"] == "GET",
                                    start=seen, timeout=3600)
        seen = peer.frames.index(frame, seen) + 1
        await asyncio.sleep(ADDIN_DELAY)
        await peer.send({"type": "sys_response", "payload": {"requestId": frame["payload"]["requestId"], "ok": True,
                                                             "result": {"type": "Int", "value": 7, "isSpec": False}}})


@pytest.mark.timed
async def test_workbook_read_answered_while_a_cell_prints(workbook_kernel, tmp_path):
    """The add-in's answer to a cell's workbook read is read when it arrives,
    not when another cell's printing ends."""
    peer = workbook_kernel.peer
    stop = tmp_path / "stop"
    addin = asyncio.create_task(answer_reads_late(peer, len(peer.frames)))
    try:
        await peer.send({"type": "execution_request", "code": LOOP_PRINTER.format(seconds=FLOOD_LIMIT, stop=str(stop)),
                         "request_id": "printer"})
        await peer.wait_for(lambda f: f.get("request_id") == "printer" and f.get("type") == "stdout")
        await asyncio.sleep(0.5)
        start = len(peer.frames)
        sent = time.monotonic()
        await peer.send({"type": "execution_request", "request_id": "read",
                         "code": "print(qelvora.hostproxy.OfficeJsObject(5000, 'Range').values)"})
        reply = await peer.wait_for(lambda f: f.get("request_id") == "read"
                                    and f.get("type") in ("execution_result", "execution_error"),
                                    start=start, timeout=FLOOD_LIMIT + 60)
        took = time.monotonic() - sent
        assert reply["type"] == "execution_result", reply
        frames = peer.frames  # each read of peer.frames copies them all: once, not per frame
        printed = "".join(f["content"] for f in frames[start:]
                          if f.get("request_id") == "read" and f.get("type") == "stdout")
        assert printed == "7\n"
        print(f"answered after {took:.2f} s, against its bound {FLOOD_LIMIT - 1:.0f} s")
        assert took < FLOOD_LIMIT - 1, f"answered after {took:.2f} s while a cell printed"
        answered = next(i for i in range(start, len(frames)) if frames[i] is reply)
        # The printing cell goes on after the answer: the read did not wait for it to end.
        await peer.wait_for(lambda f: f.get("request_id") == "printer" and f.get("type") == "stdout",
                            start=answered + 1, timeout=FLOOD_LIMIT + 30)
        stop.touch()
        printer = await peer.wait_for(lambda f: f.get("request_id") == "printer"
                                      and f.get("type") in ("execution_result", "execution_error"),
                                      timeout=FLOOD_LIMIT + 30)
        assert printer["type"] == "execution_result", printer
    finally:
        stop.touch()
        addin.cancel()
        await asyncio.gather(addin, return_exceptions=True)
    await workbook_kernel.still_answers()
