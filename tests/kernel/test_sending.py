"""Outgoing messages: one frame or a chunk series, under both encoders."""
import json
import logging
import random
import socket
import sys

import pytest

# A child that runs a kernel with the standard json encoder (orjson hidden).
JSON_FALLBACK_KERNEL = (
    "import sys; sys.modules['orjson'] = None; "
    "from qelvora_master.python_server import run_kernel; "
    "import os; code = run_kernel.main(sys.argv[1:]); os._exit(code)"
)


def hover_reply(mode):
    return {"type": "hover_mode_updated", "mode": mode, "workbook_id": "wb1"}


def mode_for_length(encode, length):
    """A hover mode whose reply encodes to exactly `length` characters."""
    return "m" * (length - len(encode(hover_reply(""))))


ENCODERS = {
    "orjson": lambda obj: __import__("orjson").dumps(obj).decode("utf-8"),
    "json": json.dumps,
}


@pytest.mark.parametrize("encoder", ["orjson", "json"])
async def test_chunk_limit_counts_characters_under_each_encoder(routing_peer, kernel_runner, encoder):
    if encoder == "json":
        argv = [sys.executable, "-c", JSON_FALLBACK_KERNEL, "--workbook-id", "wb1", "--port", str(routing_peer.port)]
        await kernel_runner.start(argv, env=routing_peer.kernel_env)
    else:
        await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    encode = ENCODERS[encoder]
    one_frame = mode_for_length(encode, 65536)
    two_chunks = mode_for_length(encode, 65537)

    await routing_peer.send({"type": "set_hover_mode", "mode": one_frame})
    await routing_peer.wait_for_type("hover_mode_updated")
    frame = routing_peer.texts[-1]
    assert len(frame) == 65536 and frame == encode(hover_reply(one_frame))

    await routing_peer.send({"type": "set_hover_mode", "mode": two_chunks})
    chunks = [await routing_peer.wait_for(lambda f: f.get("type") == "chunk" and f["chunk_index"] == i) for i in (0, 1)]
    assert [len(c["data"]) for c in chunks] == [65536, 1]
    assert {c["total_chunks"] for c in chunks} == {2} and chunks[0]["chunk_id"] == chunks[1]["chunk_id"]
    assert chunks[0]["original_type"] == "hover_mode_updated" and chunks[0]["request_id"] == "N/A"
    assert list(chunks[0]) == ["type", "chunk_id", "chunk_index", "total_chunks", "data", "original_type", "request_id"]
    assert json.loads(chunks[0]["data"] + chunks[1]["data"]) == hover_reply(two_chunks)


@pytest.mark.parametrize("char", ["é", "🙂"])
async def test_non_ascii_text_counts_code_points(wired_kernel, routing_peer, char):
    # 65,536 characters but far more UTF-8 bytes: still one frame; one more
    # character makes a series.
    base = len(ENCODERS["orjson"](hover_reply("")))
    await wired_kernel.send_message(hover_reply(char * (65536 - base)))
    await routing_peer.wait_for_type("hover_mode_updated")
    frame = routing_peer.texts[-1]
    assert len(frame) == 65536 and len(frame.encode()) > 65536
    await wired_kernel.send_message(hover_reply(char * (65537 - base)))
    last = await routing_peer.wait_for(lambda f: f.get("type") == "chunk" and f["chunk_index"] == 1)
    assert last["data"] == "}" and last["total_chunks"] == 2


@pytest.mark.parametrize("header, expected", [
    ({}, ("unknown", "N/A")),
    ({"type": None, "request_id": None}, ("unknown", "N/A")),
    ({"type": 7, "request_id": ["r"]}, ("7", "['r']")),
])
async def test_odd_type_and_request_id_still_go_out_in_chunks(wired_kernel, routing_peer, header, expected):
    message = dict(header, payload="x" * 70000)
    await wired_kernel.send_message(message)
    first = await routing_peer.wait_for(lambda f: f.get("type") == "chunk")
    assert (first["original_type"], first["request_id"]) == expected
    await routing_peer.wait_for(lambda f: f.get("chunk_index") == first["total_chunks"] - 1)
    joined = "".join(f["data"] for f in routing_peer.frames if f.get("chunk_id") == first["chunk_id"])
    assert json.loads(joined) == message


async def test_not_connected_warns_and_drops(kmod, kernel_log):
    kernel = kmod.PythonKernel("wb1")
    try:
        assert await kernel.send_message({"type": "x"}) is None
        assert "[Kernel] Cannot send message type 'x': WebSocket not connected" in kernel_log(logging.WARNING)
    finally:
        kernel._thread_pool.shutdown(wait=False)


@pytest.mark.parametrize("bad", [None, [], type("D", (dict,), {})()])
def test_send_refuses_anything_but_a_dict_at_the_call(kmod, bad):
    kernel = kmod.PythonKernel("wb1")
    try:
        for method in (kernel.send_message, kernel._send_message_direct):
            with pytest.raises(TypeError, match="Argument 'message' has incorrect type \\(expected dict"):
                method(bad)
    finally:
        kernel._thread_pool.shutdown(wait=False)


async def test_unencodable_value_raises_to_the_caller_and_sends_nothing(wired_kernel, routing_peer):
    with pytest.raises(TypeError):
        await wired_kernel.send_message({"type": "x", "value": object()})
    await wired_kernel.send_message({"type": "after"})
    await routing_peer.wait_for_type("after")
    assert [f["type"] for f in routing_peer.frames] == ["after"]


async def test_send_on_closed_connection_raises_and_frees_the_lock(wired_kernel):
    import websockets

    await wired_kernel.websocket.close()
    with pytest.raises(websockets.ConnectionClosed):
        await wired_kernel.send_message({"type": "x"})
    assert not wired_kernel._socket_lock.locked()


@pytest.mark.parametrize("content", [
    "é🙂 small",                      # one frame
    "x" * 70000,                     # ASCII, two chunks
    '"\\é🙂\n' * 30000,              # escapes and 2- and 4-byte characters across the cuts
], ids=["one-frame", "ascii-chunks", "mixed-chunks"])
async def test_every_frame_is_the_encoders_text_in_a_text_frame(wired_kernel, routing_peer, content):
    # The encoder's UTF-8 goes out without a decode, sliced by characters:
    # each frame must still be exactly what encoding its message gives.
    orjson = pytest.importorskip("orjson")
    message = {"type": "t", "request_id": "r", "payload": content}
    text = orjson.dumps(message).decode()
    pieces = [text[i:i + 65536] for i in range(0, len(text), 65536)]
    await wired_kernel.send_message(message)
    if len(pieces) == 1:
        await routing_peer.wait_for_type("t")
    else:
        await routing_peer.wait_for(lambda f: f.get("chunk_index") == len(pieces) - 1)
    conn = routing_peer.connections[-1]
    assert conn.binary == []
    frames = [json.loads(t) for t in conn.texts]
    assert all(t == orjson.dumps(f).decode() for t, f in zip(conn.texts, frames))
    if len(pieces) == 1:
        assert frames == [message]
    else:
        assert [f["data"] for f in frames] == pieces
        assert [f["total_chunks"] for f in frames] == [len(pieces)] * len(pieces)


OUTBOX_BUDGET = 2 * 1024 * 1024  # bytes the outbox holds before a writer of output waits
WRITER_RESERVE = 32 * 1024  # what a thread's own messages may hold of the outbox apart from the budget
RESERVE_POOL = 256 * 1024  # what all threads' reserves together may hold


def finished(peer, request_id):
    return peer.wait_for(lambda f: f.get("request_id") == request_id
                         and f["type"] in ("execution_result", "execution_error"), timeout=60)


async def test_a_printer_waits_while_the_socket_is_busy_and_loses_nothing(wired_kernel, routing_peer):
    import asyncio
    kernel = wired_kernel
    kernel._loop = asyncio.get_running_loop()
    lines = 16000
    expected = "".join(f"{i:08d}{'x' * 992}\n" for i in range(lines))
    async with kernel._socket_lock:  # nothing leaves meanwhile
        run = asyncio.ensure_future(kernel._execute_code_async(
            f"for i in range({lines}):\n    print(f'{{i:08d}}' + 'x' * 992)", "printer"))
        while kernel._outbox.held_bytes() < OUTBOX_BUDGET - 4096:
            assert not run.done()
            await asyncio.sleep(0.01)
    await run
    await finished(routing_peer, "printer")
    out = [f["content"] for f in routing_peer.frames if f.get("request_id") == "printer" and f["type"] == "stdout"]
    assert "".join(out) == expected  # in order, nothing dropped
    # The printer's first lines came out of its reserve; then it waited at the budget.
    assert kernel._outbox.peak_bytes() <= OUTBOX_BUDGET + WRITER_RESERVE + 2048
    assert kernel._outbox.held_bytes() == 0


# A call that prints a short line now and then, and notes when its own code is done.
NOW_AND_THEN = """
import builtins, time
for i in range(20):
    print(f"tick {i}")
    time.sleep(0.005)
builtins.ticker_done = True
"""


async def test_a_call_printing_now_and_then_keeps_its_pace_while_another_fills_the_outbox(wired_kernel,
                                                                                       routing_peer):
    import asyncio
    import builtins
    kernel = wired_kernel
    kernel._loop = asyncio.get_running_loop()
    builtins.ticker_done = False
    lines = 8000
    try:
        async with kernel._socket_lock:  # nothing leaves meanwhile: the flood waits at the budget
            flood = asyncio.ensure_future(kernel._execute_code_async(
                f"for i in range({lines}):\n    print(f'{{i:08d}}' + 'x' * 992)", "flood"))
            while kernel._outbox.held_bytes() < OUTBOX_BUDGET - 4096:
                assert not flood.done()
                await asyncio.sleep(0.01)
            ticker = asyncio.ensure_future(kernel._execute_code_async(NOW_AND_THEN, "ticker"))
            # Its twenty lines take room of their own: its code is done long
            # before the flood's batch could make room for them.
            for _ in range(300):
                if builtins.ticker_done:
                    break
                await asyncio.sleep(0.01)
            assert builtins.ticker_done, "the call's prints waited for room behind the flood"
            assert not flood.done()
        await asyncio.gather(flood, ticker)
    finally:
        del builtins.ticker_done
    await finished(routing_peer, "flood")
    await finished(routing_peer, "ticker")
    out = {rid: "".join(f["content"] for f in routing_peer.frames if f.get("request_id") == rid
                        and f["type"] == "stdout") for rid in ("flood", "ticker")}
    assert out["ticker"] == "".join(f"tick {i}\n" for i in range(20))
    assert out["flood"] == "".join(f"{i:08d}{'x' * 992}\n" for i in range(lines))
    assert kernel._outbox.held_bytes() == 0


# Many threads of one call, each printing more short lines than a thread may
# hold of the outbox without waiting.
MANY_SHORT_WRITERS = """
import sys, threading
def lines(n):
    for i in range(200):  # one write a line: print's text and its end are two
        sys.stdout.write(f"{n:02d} {i:03d} " + "y" * 990 + "\\n")
threads = [threading.Thread(target=lines, args=(n,)) for n in range(40)]
for t in threads: t.start()
for t in threads: t.join()
"""


async def test_threads_printing_short_lines_together_hold_a_bounded_outbox(wired_kernel, routing_peer):
    # Each thread may take a little room over the budget without waiting;
    # forty of them still hold at most the budget and a bounded pool.
    import asyncio
    kernel = wired_kernel
    kernel._loop = asyncio.get_running_loop()
    async with kernel._socket_lock:  # nothing leaves meanwhile
        run = asyncio.ensure_future(kernel._execute_code_async(MANY_SHORT_WRITERS, "short-writers"))
        last, steady = -1, 0
        for _ in range(6000):  # until the outbox fills and stops growing (the stall guard lets a line by per 2 s)
            held = kernel._outbox.held_bytes()
            steady = steady + 1 if held == last else 0
            last = held
            if held > OUTBOX_BUDGET and steady >= 30:
                break
            await asyncio.sleep(0.01)
        assert not run.done()
        assert OUTBOX_BUDGET < kernel._outbox.peak_bytes() <= OUTBOX_BUDGET + RESERVE_POOL + 2 * 2048
    await run
    await finished(routing_peer, "short-writers")
    out = "".join(f["content"] for f in routing_peer.frames
                  if f.get("request_id") == "short-writers" and f["type"] == "stdout")
    for n in range(40):  # each thread's lines all there, in its order
        mine = [line for line in out.splitlines() if line.startswith(f"{n:02d} ")]
        assert mine == [f"{n:02d} {i:03d} " + "y" * 990 for i in range(200)]
    assert kernel._outbox.held_bytes() == 0


# Keeps many short-lived threads printing a few short lines each, one after
# another, until told to stop (or for 60 s).
CHURN = """
import builtins, os, base64, threading, time
builtins.churn_stop = False
end = time.monotonic() + 60
def lines():
    for i in range(10):
        print("S " + base64.b64encode(os.urandom(750)).decode())
live = []
while time.monotonic() < end and not builtins.churn_stop:
    live = [t for t in live if t.is_alive()]
    while len(live) < 300:
        t = threading.Thread(target=lines); t.start(); live.append(t)
    time.sleep(0.001)
for t in live: t.join()
"""


@pytest.mark.timed
async def test_a_long_line_waits_no_longer_for_threads_that_print_a_little_each(workbook_kernel):
    # Each new thread may take a little room at once; a writer waiting its
    # turn in line (here a line over the whole budget, which passes alone)
    # must not wait for as long as new threads keep coming.
    import asyncio
    import time
    kernel, peer = workbook_kernel, workbook_kernel.peer
    await peer.send({"type": "execution_request", "request_id": "churn", "code": CHURN})
    await peer.wait_for(lambda f: f.get("request_id") == "churn" and f.get("type") == "stdout")
    await asyncio.sleep(0.5)
    sent = time.monotonic()
    await peer.send({"type": "execution_request", "request_id": "long",
                     "code": "print('L' * 3_000_000)"})
    long_done = await finished(peer, "long")
    waited = time.monotonic() - sent
    churn_ran_on = not any(f.get("request_id") == "churn" and f["type"] == "execution_result" for f in peer.frames)
    await peer.send({"type": "execution_request", "request_id": "stop",
                     "code": "__import__('builtins').churn_stop = True"})
    await finished(peer, "churn")
    assert long_done["type"] == "execution_result"
    assert churn_ran_on and waited < 5, f"the long line's call was answered after {waited:.1f} s"
    await kernel.still_answers()


async def test_a_reply_passes_other_calls_queued_output_but_not_its_own(wired_kernel, routing_peer):
    import asyncio
    kernel = wired_kernel
    kernel._loop = asyncio.get_running_loop()
    lines = 3000  # about 1.6 MB with the outbox's charge per message: under the budget, never paced
    async with kernel._socket_lock:  # the output queues up meanwhile
        run = asyncio.ensure_future(kernel._execute_code_async(f"for i in range({lines}):\n    print(i)", "printer"))
        while kernel._outbox.held_bytes() < lines * 512:
            assert not run.done()
            await asyncio.sleep(0.01)
        other = asyncio.ensure_future(kernel.send_message({"type": "execution_result", "request_id": "other",
                                                           "result": "2"}))
        await asyncio.sleep(0.05)
    await other
    await run
    await finished(routing_peer, "printer")
    frames = routing_peer.frames
    printed = [i for i, f in enumerate(frames) if f.get("request_id") == "printer" and f["type"] == "stdout"]
    reply = next(i for i, f in enumerate(frames) if f.get("request_id") == "other")
    result = next(i for i, f in enumerate(frames) if f.get("request_id") == "printer" and f["type"] == "execution_result")
    assert "".join(frames[i]["content"] for i in printed) == "".join(f"{i}\n" for i in range(lines))
    # The other call's reply waited for one batch of the printer's output, not all of it ...
    assert reply < printed[lines // 4], (reply, printed[-1])
    # ... and the printer's own result still comes after all its output.
    assert result > printed[-1]
    assert kernel._outbox.held_bytes() == 0


# A call asked for without a request id answers with none (its output and its
# result read "N/A" in the outbox, like the loop's own messages of no
# request): its result still comes after all its output, however much of it
# the flush task has left to send when the call ends.
async def test_a_call_of_no_request_id_answers_after_all_its_output(wired_kernel, routing_peer):
    import asyncio
    kernel = wired_kernel
    kernel._loop = asyncio.get_running_loop()
    lines = 1000  # two writes a line, about 1 MB with the outbox's charge per message: under the budget
    start = len(routing_peer.frames)
    lock = kernel._socket_lock
    async with lock:  # the output queues up meanwhile
        run = asyncio.ensure_future(kernel._execute_code_async(f"for i in range({lines}):\n    print(i)", None))
        # Both the flush task and the call's answer wait for the socket.
        while len(lock._waiters or ()) < 2:
            assert not run.done()
            await asyncio.sleep(0.01)
    await run
    result = await routing_peer.wait_for(lambda f: f.get("type") == "execution_result", timeout=60)
    await routing_peer.wait_for(lambda f: f.get("type") == "stdout" and f["content"] == f"{lines - 1}", timeout=60)
    while sum(f["type"] == "stdout" for f in routing_peer.frames[start:]) < 2 * lines:  # the last line's end
        await asyncio.sleep(0.01)
    frames = routing_peer.frames[start:]
    printed = [i for i, f in enumerate(frames) if f["type"] == "stdout"]
    assert "".join(frames[i]["content"] for i in printed) == "".join(f"{i}\n" for i in range(lines))
    assert frames.index(result) > printed[-1], \
        f"the result came after {sum(i < frames.index(result) for i in printed)} of {len(printed)} writes"
    assert kernel._outbox.held_bytes() == 0


async def test_another_calls_reply_passes_a_printers_backlog_to_a_stalled_peer(workbook_kernel):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    start = len(peer.frames)
    lines = 1280  # 40 MB of 32 KB lines: far more than the socket and the outbox hold
    # The peer's receive buffer, which would otherwise grow to tens of MB on
    # loopback, kept small: what the kernel's output waits in is the kernel's.
    sock = peer.connections[-1].websocket.transport.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
    peer.reading.clear()  # the peer reads nothing for now
    try:
        # Lines that do not compress: the connection deflates its frames, and
        # repeated text would pass through the socket's buffers all at once.
        await peer.send({"type": "execution_request", "request_id": "printer",
                         "code": f"import random\nfor i in range({lines}):\n"
                                 f"    print(f'{{i:06d}}' + random.Random(i).randbytes(16381).hex())"})
        await peer.send({"type": "execution_request", "request_id": "other", "code": "1+1"})
        await kernel.child.wait_for_output("Sending execution_result (success) for request_id=other", timeout=30)
    finally:
        peer.reading.set()
    frames, printed, other = await printer_and_other_finished(peer, start, lines)
    assert frames.index(other) < printed[-1]  # it did not wait for the printer's whole output
    await kernel.still_answers()


async def printer_and_other_finished(peer, start, lines):
    """Once the calls "printer" and "other" (1+1) have ended: the frames from
    ``start``, the indices of the printer's output among them (which must be
    its ``lines`` lines, whole and in order) and the other call's answer."""
    other = await finished(peer, "other")
    await finished(peer, "printer")
    frames = peer.frames[start:]
    printed = [i for i, f in enumerate(frames) if f.get("request_id") == "printer" and f["type"] == "stdout"]
    assert other["result"] == "2"
    text = "".join(frames[i]["content"] for i in printed)
    assert text == "".join(f"{i:06d}{random.Random(i).randbytes(16381).hex()}\n" for i in range(lines))
    return frames, printed, other


# A module saved or deleted in the editor is acknowledged by a reply of no
# request, sent by the loop, which reads no other request until it is out: it
# goes ahead of the output other calls have queued, as a call's reply does.
# A call prints lines that do not compress to a peer that reads nothing, and
# names the last line it printed in a file; once that stops moving (the
# outbox is full and the call waits for room), the peer sends the message and
# then a call, and starts reading.
@pytest.mark.parametrize("message, reply", [
    ({"type": "update_module", "module_name": "saved_meanwhile", "code": "x = 1\n"}, "module_updated"),
    ({"type": "delete_module", "module_name": "saved_meanwhile"}, "module_deleted"),
], ids=["module update", "module deletion"])
async def test_a_reply_of_no_request_passes_a_printers_backlog(workbook_kernel, tmp_path, message, reply):
    import asyncio
    kernel, peer = workbook_kernel, workbook_kernel.peer
    progress = tmp_path / "printed"
    start = len(peer.frames)
    lines = 400  # 13 MB of 32 KB lines: more than the sockets and the outbox hold
    sock = peer.connections[-1].websocket.transport.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
    peer.reading.clear()
    try:
        await peer.send({"type": "execution_request", "request_id": "printer",
                         "code": f"import os, random\nfor i in range({lines}):\n"
                                 f"    print(f'{{i:06d}}' + random.Random(i).randbytes(16381).hex())\n"
                                 f"    open({str(progress)!r} + '.new', 'w').write(str(i))\n"
                                 f"    os.replace({str(progress)!r} + '.new', {str(progress)!r})"})
        last, steady = None, 0
        while steady < 10:
            await asyncio.sleep(0.1)
            now = progress.read_text() if progress.exists() else None
            steady = steady + 1 if now is not None and now == last else 0
            last = now
        queued = int(last)  # the last line in the outbox when the message arrives
        await peer.send(message)
        await peer.send({"type": "execution_request", "request_id": "other", "code": "1+1"})
    finally:
        peer.reading.set()
    frames, printed, other = await printer_and_other_finished(peer, start, lines)
    acknowledged = next(i for i, f in enumerate(frames) if f.get("type") == reply)
    last_queued = next(i for i in printed if frames[i]["content"].startswith(f"{queued:06d}"))
    assert acknowledged < last_queued, f"the reply came after the {queued + 1} lines queued before it"
    assert frames.index(other) < last_queued
    await kernel.still_answers()


# A call that prints to a peer that reads nothing does not wait while the
# outbox has room, even when the flush is itself waiting for the peer in the
# middle of a batch. First a call prints 96 lines of 16384 random characters,
# which the connection's compression cannot shrink: more than the sockets
# hold, less than the outbox's budget. Once the outbox stops moving (the
# call names the bytes it holds in a file that appears whole, by a rename, as
# the test reads it as soon as it is there), another call prints.
FILLER_LINES = 96


def filler_line(i):
    return f"{i:06d}" + random.Random(i).randbytes(16384).decode("latin-1")


async def test_a_call_prints_without_waiting_to_a_stalled_peer_while_the_outbox_has_room(workbook_kernel, tmp_path):
    import asyncio

    kernel, peer = workbook_kernel, workbook_kernel.peer
    stuck = tmp_path / "stuck"
    start = len(peer.frames)
    sock = peer.connections[-1].websocket.transport.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
    peer.reading.clear()
    try:
        await peer.send({"type": "execution_request", "request_id": "filler",
                         "code": "import pathlib, random, socket, time, qelvora\n"
                                 "kernel = qelvora._kernel_instance\n"
                                 "kernel.websocket.transport.get_extra_info('socket')"
                                 ".setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)\n"
                                 f"for i in range({FILLER_LINES}):\n"
                                 "    print(f'{i:06d}' + random.Random(i).randbytes(16384).decode('latin-1'))\n"
                                 "held = kernel._outbox.held_bytes()\n"
                                 "for _ in range(200):\n"
                                 "    time.sleep(0.5)\n"
                                 "    if held == (held := kernel._outbox.held_bytes()):\n"
                                 f"        pathlib.Path({str(stuck) + '.part'!r}).write_text(str(held))\n"
                                 f"        pathlib.Path({str(stuck) + '.part'!r}).rename({str(stuck)!r})\n"
                                 "        break\n"})
        async with asyncio.timeout(60):
            while not stuck.exists():
                await asyncio.sleep(0.05)
        assert int(stuck.read_text()) > 16384  # some of the lines wait in the outbox
        await peer.send({"type": "execution_request", "request_id": "later", "code": "for i in range(10):\n    print(i)"})
        # Far less than the 2 s that a writer waits for a budget that does not move, per print.
        await kernel.child.wait_for_output("Sending execution_result (success) for request_id=later", timeout=10)
    finally:
        peer.reading.set()
    await finished(peer, "later")
    # The filler's output may still be on its way: it ends once its answer is out.
    await finished(peer, "filler")
    frames = peer.frames[start:]
    for rid, text in [("filler", "".join(filler_line(i) + "\n" for i in range(FILLER_LINES))),
                      ("later", "".join(f"{i}\n" for i in range(10)))]:
        got = "".join(f["content"] for f in frames if f.get("request_id") == rid and f["type"] == "stdout")
        # Not the texts themselves: a diff of 1.5 MB of random text takes minutes.
        assert (len(got), got == text) == (len(text), True), rid
    await kernel.still_answers()


# The same while the socket stays paused by what was written outside the
# flush: pongs (the library answers a ping by itself, without waiting for the
# peer) pass the high-water mark, and once the peer has taken part of the
# buffer it sits between the two marks, still paused. Every send waits there,
# however small. The test reaches that state by raising the marks instead.
def pong_frames(count):
    """Pong frames as a client writes them: masked (a zero mask keeps the payload), 125 bytes each."""
    return (b"\x8a\xfd" + b"\0" * 4 + b"p" * 125) * count


FILLERS = 64


async def peer_stops_reading(kernel, peer):
    """The peer reads nothing more: frames it does not take stop its library
    reading the socket (it sees no pong and no close frame after them)."""
    import asyncio

    peer.reading.clear()
    for i in range(FILLERS):
        await kernel.send_message({"type": "filler", "i": i})
    async with asyncio.timeout(10):
        while peer.connections[-1].websocket.transport.is_reading():
            await asyncio.sleep(0.01)


async def print_spaced_out(kernel, done):
    """Starts a call that prints ten lines 50 ms apart, and waits until its
    code has ended (it then writes `done`): the prints are apart, so that
    most of them come while the flush waits in a batch, and the wait is far
    less than the 2 s that a writer held out of the outbox waits per print.
    The call's task, whose reply may still wait for the peer."""
    import asyncio

    run = asyncio.ensure_future(kernel._execute_code_async(
        "import pathlib, time\nt = time.monotonic()\nfor i in range(10):\n    print(i)\n    time.sleep(0.05)\n"
        f"pathlib.Path({str(done)!r}).write_text(str(time.monotonic() - t))", "later"))
    async with asyncio.timeout(5):
        while not done.exists():
            await asyncio.sleep(0.02)
    return run


def fillers_arrived(peer):
    return [f["i"] for f in peer.frames if f["type"] == "filler"] == list(range(FILLERS))


@pytest.mark.timed
async def test_a_call_prints_without_waiting_while_a_pong_keeps_the_socket_paused(wired_kernel, routing_peer,
                                                                                  tmp_path):
    import asyncio

    kernel = wired_kernel
    kernel._loop = asyncio.get_running_loop()
    transport = kernel.websocket.transport
    try:
        await peer_stops_reading(kernel, routing_peer)
        async with asyncio.timeout(10):
            while transport.get_write_buffer_size() <= transport.get_write_buffer_limits()[1]:
                transport.write(pong_frames(1000))
                await asyncio.sleep(0)
        size = transport.get_write_buffer_size()
        transport.set_write_buffer_limits(high=size * 4, low=size // 2)  # still paused: only a drain resumes
        run = await print_spaced_out(kernel, tmp_path / "done")
        assert not run.done()  # the reply still waits for the peer
    finally:
        routing_peer.reading.set()
    await run
    await finished(routing_peer, "later")
    printed = [f["content"] for f in routing_peer.frames if f.get("request_id") == "later" and f["type"] == "stdout"]
    assert "".join(printed) == "".join(f"{i}\n" for i in range(10))
    assert fillers_arrived(routing_peer)
    await kernel.send_message({"type": "after"})
    await routing_peer.wait_for_type("after")


# The same while the connection closes and the peer reads nothing (the
# kernel's own close at its end, or after a keep-alive that failed): every
# send then waits for the close, up to the library's close timeout, however
# small its frame and however empty the socket's buffer.
@pytest.mark.timed
async def test_a_call_prints_without_waiting_while_the_connection_closes(wired_kernel, routing_peer, tmp_path):
    import asyncio

    kernel = wired_kernel
    kernel._loop = asyncio.get_running_loop()
    kernel.websocket.close_timeout = 10
    try:
        await peer_stops_reading(kernel, routing_peer)
        assert kernel.websocket.transport.get_write_buffer_size() == 0
        closing = asyncio.ensure_future(kernel.websocket.close())
        async with asyncio.timeout(5):
            while kernel.websocket.state.name == "OPEN":
                await asyncio.sleep(0.01)
        run = await print_spaced_out(kernel, tmp_path / "done")
        assert not closing.done()  # the close still waits for the peer
    finally:
        routing_peer.reading.set()
    await run
    async with asyncio.timeout(10):
        await closing
    conn = await routing_peer.wait_disconnected()
    assert conn.close_code == 1000
    assert fillers_arrived(routing_peer)


# Fifty threads of one call print a 1 MB line each at once, to a peer that
# reads steadily or reads nothing for a while: the outbox holds at most its
# budget and one message, and while the socket takes nothing, the stall guard
# lets one more message through per 2 s of it, not every waiting writer. The
# lines do not compress, so that the socket's buffers hold little of them
# (the connection deflates its frames).
MANY_WRITERS = """
import random, threading
gate = threading.Barrier(50)
def writer(n):
    line = f"{n:02d}" + random.Random(n).randbytes(499999).hex()
    gate.wait(30)
    print(line)
threads = [threading.Thread(target=writer, args=(n,)) for n in range(50)]
for t in threads:
    t.start()
for t in threads:
    t.join()
"""
# The same writers, each printing from inside an event loop that user code runs
# on its thread: only the kernel's own loop is spared the wait for room.
MANY_LOOP_WRITERS = MANY_WRITERS.replace(
    'print(line)',
    'import asyncio\n    async def main():\n        print(line)\n    asyncio.run(main())')
ONE_LINE = 1024 * 1024  # a line's message, with room to spare for its header and charge


@pytest.mark.parametrize("code, stall, messages_over",
                         [(MANY_WRITERS, 0.0, 1), (MANY_WRITERS, 1.0, 1), (MANY_WRITERS, 5.0, 3),
                          (MANY_LOOP_WRITERS, 1.0, 1)],
                         ids=["peer-reading", "peer-stalled-1s", "peer-stalled-5s", "own-loops-peer-stalled-1s"])
async def test_many_writers_hold_at_most_the_budget_and_one_message(workbook_kernel, code, stall, messages_over):
    import asyncio

    kernel, peer = workbook_kernel, workbook_kernel.peer
    sock = peer.connections[-1].websocket.transport.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
    start = len(peer.frames)
    if stall:
        peer.reading.clear()
    try:
        await peer.send({"type": "execution_request", "request_id": "writers", "code": code})
        await asyncio.sleep(stall)
    finally:
        peer.reading.set()
    assert (await finished(peer, "writers"))["type"] == "execution_result"
    series = {}  # each 1 MB line's message comes as a chunk series
    for f in peer.frames[start:]:
        if f.get("type") == "chunk" and f["request_id"] == "writers":
            series.setdefault(f["chunk_id"], []).append(f["data"])
    lines = [json.loads("".join(data))["content"] for data in series.values()]
    assert sorted(lines) == [f"{n:02d}" + random.Random(n).randbytes(499999).hex() for n in range(50)]
    frames = await kernel.request({"type": "execution_request", "request_id": "peak",
                                   "code": "__import__('qelvora')._kernel_instance._outbox.peak_bytes()"},
                                  "execution_result")
    peak = int(frames[-1]["result"])
    assert 1_000_000 < peak <= OUTBOX_BUDGET + messages_over * ONE_LINE, peak
    await kernel.still_answers()


@pytest.mark.parametrize("value", ["a\udcffb", ["é", {"k": "\ud800"}], 2 ** 70], ids=["surrogate", "nested", "bigint"])
def test_what_orjson_refuses_goes_out_from_the_standard_encoder(kmod, value):
    # A lone surrogate (a file name that is not valid UTF-8) goes out escaped.
    message = {"type": "stdout", "content": value}
    for text in (kmod.json_dumps(message), kmod._encode_message(message)):
        assert isinstance(text, str) and json.loads(text) == message


def test_what_orjson_refuses_keeps_its_missing_numbers_strict_json(kmod):
    # orjson writes NaN and infinities as null; so does the standard encoder
    # in its place, where it would otherwise write NaN, which strict readers refuse.
    message = {"type": "stdout", "content": ["a\udcffb", float("nan"), (float("inf"), -float("inf")), {"k": 1.5}]}
    for text in (kmod.json_dumps(message), kmod._encode_message(message)):
        assert "NaN" not in text and "Infinity" not in text
        assert json.loads(text, parse_constant=lambda c: pytest.fail(c)) == \
            {"type": "stdout", "content": ["a\udcffb", None, [None, None], {"k": 1.5}]}


async def test_output_holding_a_lone_surrogate_reaches_the_peer(workbook_kernel):
    frames = await workbook_kernel.request({"type": "execution_request", "request_id": "sur",
                                            "code": "print('bad\\udcffname')"}, "execution_result")
    assert [f.get("content") for f in frames if f["type"] == "stdout"] == ["bad\udcffname", "\n"], frames
    frames = await workbook_kernel.request({"type": "execution_request", "request_id": "sur2",
                                            "code": "'bad\\udcff'"}, "execution_result")
    assert frames[-1]["result"] == "'bad\\udcff'", frames
    await workbook_kernel.still_answers()
