"""A line that a thread of a call prints while the call runs goes out before
the call's final message, also when the call ends while that thread is
waiting for room in a full outbox: nothing carrying the call's request id
follows its final message (the peer treats the call as over there), on a real
kernel process. Once the call has ended, what its threads print goes to the
console."""
import asyncio
import os

import pytest

from .conftest import whole_messages

FLOODERS = '''
import os, threading, time

_state = {"stop_after": None}
LINE = 600_000  # characters: the outbox holds few such lines, and a writer waits for a whole one to leave


def _flood(token):
    # random text: the connection deflates its frames, and repeated text
    # would pass through the socket's buffers at once
    while True:
        stop_after = _state["stop_after"]
        if stop_after is not None and time.monotonic() > stop_after:
            return
        print(token, os.urandom(LINE // 2).hex(), token)


def call(token, threads, settle):
    _state["stop_after"] = None
    for _ in range(threads):
        threading.Thread(target=_flood, args=(token,), daemon=True).start()
    time.sleep(settle)  # the outbox is full by now: the threads wait for room
    # they print on for a moment after the call has returned (to the console)
    _state["stop_after"] = time.monotonic() + 0.05
    return "done"


def stream(token, threads):
    _state["stop_after"] = None
    for _ in range(threads):
        threading.Thread(target=_flood, args=(token,), daemon=True).start()
    try:
        for i in range(1000):
            yield i
            time.sleep(0.02)
    finally:  # cancelled
        _state["stop_after"] = time.monotonic() + 0.05
'''

ROUNDS = 8
THREADS = 6
KINDS = {
    "cell": ("execution_request", "execution_result"),
    "function": ("custom_function_call", "function_execution_result"),
    "cancelled stream": ("execute_streaming_function", "streaming_function_result"),
}


def request(kind, rid, token, settle):
    kind_type = KINDS[kind][0]
    if kind == "cell":
        return {"type": kind_type, "request_id": rid,
                "code": f"import flooders\nflooders.call({token!r}, {THREADS}, {settle})"}
    args = [{"type": "String", "value": token, "isSpec": False}, {"type": "Int", "value": THREADS, "isSpec": False}]
    if kind == "cancelled stream":
        return {"type": kind_type, "module_name": "flooders", "function_name": "stream", "args": args,
                "request_id": rid, "workbook_id": "wb1"}
    return {"type": kind_type, "module_name": "flooders", "function_name": "call",
            "args": [*args, {"type": "Float", "value": settle, "isSpec": False}],
            "request_id": rid, "workbook_id": "wb1"}


def is_final(frame, request_id, final_type):
    """The call's final message, or the last chunk of it."""
    if frame.get("request_id") != request_id:
        return False
    if frame.get("type") == "chunk":
        return frame.get("original_type") == final_type and frame["chunk_index"] == frame["total_chunks"] - 1
    return frame.get("type") == final_type and frame.get("done", True) is True


def late_ones(frames, request_id, final_type):
    """The messages carrying ``request_id`` that came after its final message."""
    mine = [f for f in whole_messages(frames) if f.get("request_id") == request_id]
    finals = [i for i, f in enumerate(mine) if is_final(f, request_id, final_type)]
    assert len(finals) == 1, [f.get("type") for f in mine]
    return mine[finals[0] + 1:]


# How long the peer stops reading around the call's end: not at all; for less
# than the outbox's stall guard (every waiting line goes out before the final
# message); for longer (the call's end stops waiting for its threads' lines,
# which then go to the console).
PAUSES = {"reading": 0.0, "paused": 0.8, "stalled": 3.5}


@pytest.mark.timeout(180)
@pytest.mark.timed  # the pauses sit on either side of the outbox's stall guard
@pytest.mark.parametrize("pause", list(PAUSES))
@pytest.mark.parametrize("kind", list(KINDS))
async def test_nothing_of_a_call_follows_its_final_message(workbook_kernel, kind, pause):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    final_type = KINDS[kind][1]
    paused = PAUSES[pause]
    await kernel.load("flooders", FLOODERS)
    for n in range(2 if pause == "stalled" else ROUNDS):
        rid = f"flood-{n}"
        token = f"@@{rid}@@"
        start = len(peer.frames)
        stream = kind == "cancelled stream"
        if paused and not stream:
            # the peer reads nothing while the call runs: when the call
            # returns, each of its threads waits for room in the outbox
            peer.reading.clear()
        await peer.send(request(kind, rid, token, 0.3 + 0.01 * n))
        if stream:
            await peer.wait_for(lambda f, r=rid: f.get("request_id") == r
                                and f.get("type") == "streaming_function_result", start=start, timeout=30)
            if paused:
                peer.reading.clear()
            await asyncio.sleep(0.3 + 0.01 * n)
            await peer.send({"type": "cancel_streaming_function", "request_id": rid})
        if paused:
            await asyncio.sleep(paused)
            peer.reading.set()
        await peer.wait_for(lambda f, r=rid: is_final(f, r, final_type), start=start, timeout=30)
        await asyncio.sleep(0.5)  # the threads have stopped, and what they printed is in
        frames = peer.frames[start:]
        after = late_ones(frames, rid, final_type)
        assert after == [], f"round {n}: {len(after)} messages after the final one, first {str(after[0])[:200]}"
        printed = [f for f in whole_messages(frames) if f.get("type") == "stdout" and token in f.get("content", "")]
        assert printed, f"round {n}: nothing printed"
        assert {f.get("request_id") for f in printed} <= {rid, None}
    await kernel.still_answers()
