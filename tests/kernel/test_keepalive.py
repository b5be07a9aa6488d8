"""The connection's keep-alive: a peer that reads the kernel's output, however
slowly, keeps the connection; a peer that takes nothing and answers no ping
loses it in bounded time."""
import asyncio
import socket

import pytest

INTERVAL = 1.0  # seconds between the kernel's pings in these tests
TIMEOUT = 2.0   # seconds the kernel waits for a pong while the peer takes nothing

# Lines of random text (so that the connection's compression does not shrink
# them to nothing) for `seconds`.
PRINTER = """
import base64, os, time
_end = time.monotonic() + {seconds}
while time.monotonic() < _end:
    print(base64.b64encode(os.urandom(1500)).decode())
"""


def is_end(request_id):
    return lambda f: f.get("request_id") == request_id and f.get("type") in ("execution_result", "execution_error")


@pytest.mark.timed
async def test_a_slow_steady_reader_keeps_the_connection_while_a_cell_prints(start_pinging_kernel):
    """The peer reads about a megabyte a second through a small receive
    buffer: the kernel's socket holds seconds of its reading ahead of any
    ping, far longer than the timeout, and the connection lives on."""
    kernel = await start_pinging_kernel(INTERVAL, TIMEOUT)
    peer = kernel.peer
    conn = peer.connections[-1]
    conn.websocket.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    peer.read_delay = 0.002  # a frame of 2 kB: about 1 MB/s
    start = len(peer.frames)
    await peer.send({"type": "execution_request", "code": PRINTER.format(seconds=3), "request_id": "printer"})
    done = await peer.wait_for(is_end("printer"), start=start, timeout=120)
    assert done["type"] == "execution_result", done
    assert not conn.closed, conn.close_code
    peer.read_delay = 0
    await kernel.still_answers()
    assert not conn.closed, conn.close_code


# Lines of random text at about `rate` bytes a second for `seconds`.
PACED_PRINTER = """
import base64, os, time
_begin = time.monotonic()
_sent = 0
while time.monotonic() < _begin + {seconds}:
    if _sent > (time.monotonic() - _begin) * {rate}:
        time.sleep(0.01)
        continue
    line = base64.b64encode(os.urandom(1500)).decode()
    print(line)
    _sent += len(line)
"""


@pytest.mark.slow
async def test_a_slow_reader_with_a_large_receive_buffer_keeps_the_connection(start_pinging_kernel):
    """The peer reads about half a megabyte a second through a receive
    buffer of megabytes, and the cell prints somewhat faster: what waits for
    the peer sits in its receive buffer, seconds of reading ahead of each
    ping, while nothing waits on the kernel's side (the peer's window is
    open), and the connection lives on."""
    # A pong comes each time the peer has read 128 kB more: the timeout is
    # twice the others', for a busy machine; once its buffer is full, the
    # peer holds about eight seconds of reading, twice this timeout.
    kernel = await start_pinging_kernel(INTERVAL, 2 * TIMEOUT)
    peer = kernel.peer
    conn = peer.connections[-1]
    conn.websocket.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    peer.read_delay = 0.004  # a frame of 2 kB: about 0.5 MB/s
    start = len(peer.frames)
    await peer.send({"type": "execution_request", "code": PACED_PRINTER.format(seconds=20, rate=750_000),
                     "request_id": "printer"})
    # A kernel that drops the peer ends: the wait fails then, with its log.
    done = await kernel.while_alive(peer.wait_for(is_end("printer"), start=start, timeout=120))
    assert done["type"] == "execution_result", done
    assert not conn.closed, conn.close_code
    peer.read_delay = 0
    await kernel.still_answers()
    assert not conn.closed, conn.close_code


@pytest.mark.parametrize("printing", [False, True], ids=["idle", "printing"])
async def test_a_peer_that_takes_nothing_and_answers_no_ping_loses_the_connection(start_pinging_kernel, printing):
    """A peer that stops reading its socket answers no ping: the kernel fails
    the connection after the timeout (and drops it once the close frame has
    had its time), whether or not output is waiting, and its process ends."""
    kernel = await start_pinging_kernel(INTERVAL, TIMEOUT)
    peer = kernel.peer
    if printing:
        start = len(peer.frames)
        await peer.send({"type": "execution_request", "code": PRINTER.format(seconds=60), "request_id": "printer"})
        await peer.wait_for(lambda f: f.get("request_id") == "printer" and f.get("type") == "stdout", start=start)
    peer.reading.clear()
    peer.connections[-1].websocket.transport.pause_reading()
    # The ping's timeout, then the library's close timeout of 10 s, with room.
    assert await kernel.child.wait(timeout=INTERVAL + TIMEOUT + 10 + 15) == 0
    log = kernel.child.stderr
    assert "Kernel disconnected for workbook: wb1" in log
    if not printing:  # (the printing cell's own task is cut short by the kernel's end)
        assert "[Async Task]" not in log, log  # the keep-alive ended with the connection, neither cancelled nor failed


# Prints a line every 50 ms for `seconds` and notes, in `path`, when each
# print returned.
TIMED_PRINTER = """
import time
_end = time.monotonic() + {seconds}
with open({path!r}, "a") as _log:
    while time.monotonic() < _end:
        print("tick")
        _log.write(f"{{time.monotonic()}}\\n")
        _log.flush()
        time.sleep(0.05)
"""


@pytest.mark.slow
@pytest.mark.timed
async def test_a_cell_prints_on_while_the_failed_connection_waits_for_its_close(start_pinging_kernel, tmp_path):
    """Once the keep-alive has failed the connection, its close waits for a
    peer that reads nothing, up to the library's close timeout, and so does
    every send meanwhile: a cell that prints goes on at its own pace (its
    output has nowhere to go), not a line per stall of the outbox's writers."""
    kernel = await start_pinging_kernel(INTERVAL, TIMEOUT)
    peer = kernel.peer
    times = tmp_path / "times"
    start = len(peer.frames)
    code = TIMED_PRINTER.format(seconds=INTERVAL + TIMEOUT + 6, path=str(times))
    await peer.send({"type": "execution_request", "code": code, "request_id": "printer"})
    await peer.wait_for(lambda f: f.get("request_id") == "printer" and f.get("type") == "stdout", start=start)
    peer.reading.clear()
    peer.connections[-1].websocket.transport.pause_reading()
    assert await kernel.child.wait(timeout=INTERVAL + TIMEOUT + 10 + 15) == 0
    stamps = [float(line) for line in times.read_text().split()]
    assert stamps[-1] - stamps[0] > INTERVAL + TIMEOUT + 5  # it printed on through the close
    assert max(b - a for a, b in zip(stamps, stamps[1:])) < 1


REQUESTS_UNREAD = 60  # far more than the kernel's WebSocket library queues before it stops reading


@pytest.mark.slow
async def test_requests_sent_while_the_peer_reads_nothing_are_all_answered_once_it_reads(start_pinging_kernel):
    """The peer stops reading while a cell prints flat out, then sends many
    requests answered on the kernel's loop: the kernel's replies wait for
    the peer, it reads no more of them meanwhile (its library's queue of
    incoming messages is full) and so no pong either. Once the peer reads
    again, every request is answered, the cell's output all comes, and the
    kernel answers on."""
    kernel = await start_pinging_kernel(INTERVAL, 60)  # the keep-alive is not what this is about
    peer = kernel.peer
    conn = peer.connections[-1]
    start = len(peer.frames)
    await peer.send({"type": "execution_request", "code": PRINTER.format(seconds=4), "request_id": "printer"})
    await peer.wait_for(lambda f: f.get("request_id") == "printer" and f.get("type") == "stdout", start=start)
    peer.reading.clear()
    conn.websocket.transport.pause_reading()
    for n in range(REQUESTS_UNREAD):
        await peer.send({"type": "update_module", "module_name": f"unread_{n}", "code": f"N = {n}\n"})
    peer.reading.set()
    conn.websocket.transport.resume_reading()
    names = {f"unread_{n}" for n in range(REQUESTS_UNREAD)}

    answered = set()

    def all_answered(f):
        if f.get("type") == "module_updated":
            answered.add(f.get("module_name"))
        return names <= answered
    await kernel.while_alive(peer.wait_for(all_answered, start=start, timeout=60))
    done = await kernel.while_alive(peer.wait_for(is_end("printer"), start=start, timeout=60))
    assert done["type"] == "execution_result", done
    await kernel.still_answers()
    assert not conn.closed, conn.close_code
