"""Output of a call that prints as fast as it can, to a peer that reads slowly.

One run, all on 127.0.0.1: a kernel child process connected to a server in
this process (the routing server's place) that takes one frame per
millisecond. One code request prints 80-character lines for PRINT_SECONDS;
while it prints, another code request ("1+1") is sent. Prints:
  1. the kernel's resident memory: its peak growth during the run, against its
     size before the run (goal: growth at most MEMORY_GOAL_MIB MiB);
  2. the time until the other request's reply, against the same request's
     reply time with nothing printing (same slow peer, same run), and the time
     until the printer's own reply; a reply not in within REPLY_CAP seconds
     is shown as "> REPLY_CAP" (the kernel is then stopped);
  3. how many frames the peer took before that reply (what the kernel, the
     socket and the peer's own WebSocket library had taken in ahead of it);
  4. many writers: a second kernel, WRITERS threads of one call printing a
     1 MB line each at once to the same slow peer: the most bytes the
     kernel's outbox held at once, against its budget (goal: at most the
     budget and one message), and the kernel's peak resident growth;
  5. answers while threads print: a third kernel and a peer that reads as
     fast as it can; the median answer time of "1+1" while 1 and then
     FLOOD_THREADS threads print flat out, against the same request on the
     idle kernel (goal: within ANSWER_GOAL_MS of idle); and the floor, in
     the same run: the same measure against a plain asyncio process that
     answers on a worker thread while as many threads print to a null
     stream (the interpreter lock handed between threads; no kernel code).
     The threads outlive their call, so what they print is console output:
     that kernel's standard streams go to a null device;
  6. throughput to a fast reader: a call prints lines of random text (that
     the connection's compression cannot shrink) to a peer that reads as
     fast as it can, in the shapes of THROUGHPUT_SHAPES (short lines and
     long ones over a compressed connection, the peer taking the kernel's
     offer of compression as the routing server does, and long ones over a
     connection without compression, where the kernel's own work is all
     that paces it); MB/s of printed text, from the request until its reply
     has arrived, median of THROUGHPUT_ROUNDS. With --baseline-python
     PYTHON, a kernel of another build (that interpreter's installed
     package, e.g. a virtual environment of an earlier commit) runs the same
     calls, round by round in turn with this one, and the ratio of the two
     is printed (goal: this build at most THROUGHPUT_GOAL_PCT % slower).
Options: --answers-only runs only item 5, --throughput-only only item 6.
A kernel that loses its connection during the run (a keep-alive not answered
in time behind its backlog) is reported as such.
"""
import asyncio
import json
import os
import statistics
import sys
import time

from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed

READ_EVERY = 0.001      # seconds between two frames the peer takes
PRINT_SECONDS = 1.0
OTHER_AFTER = 0.2       # seconds after the printer starts
REPLY_CAP = 60.0
MEMORY_GOAL_MIB = 32
IDLE_SAMPLES = 5
WRITERS = 50
LINE_CHARS = 1_000_000
OUTBOX_BUDGET = 2 * 1024 * 1024  # the kernel's outbox budget, bytes
MESSAGE_BYTES = LINE_CHARS + 1024  # one line's message as the outbox counts it, with room to spare

PRINTER = ("import time\n"
           f"end = time.monotonic() + {PRINT_SECONDS}\n"
           "while time.monotonic() < end:\n"
           "    print('x' * 80)\n")


MANY_WRITERS = ("import threading\n"
                f"gate = threading.Barrier({WRITERS})\n"
                "def writer():\n"
                "    gate.wait(30)\n"
                f"    print('x' * {LINE_CHARS})\n"
                f"threads = [threading.Thread(target=writer) for _ in range({WRITERS})]\n"
                "for t in threads:\n"
                "    t.start()\n"
                "for t in threads:\n"
                "    t.join()\n")


FLOOD_THREADS = 8
FLOOD_SECONDS = 4.0
ANSWER_GOAL_MS = 50.0
ANSWER_SAMPLES = 15

FLOODERS = ("import threading, time\n"
            "def _flood(end):\n"
            "    i = 0\n"
            "    while time.monotonic() < end:\n"
            "        print(i)\n"
            "        i += 1\n"
            f"_end = time.monotonic() + {FLOOD_SECONDS}\n"
            "for _ in range({threads}):\n"
            "    threading.Thread(target=_flood, args=(_end,), daemon=True).start()\n")


def rss_kib(pid):
    """The process's resident memory in KiB; None once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return None


class SlowServer:
    """Takes one frame per READ_EVERY; each arrives on `inbox` with its arrival time."""

    def __init__(self, read_every=READ_EVERY):
        self.connected = asyncio.Queue()
        self.read_every = read_every

    async def start(self):
        async def handler(ws):
            inbox = asyncio.Queue()
            await self.connected.put((ws, inbox))
            try:
                async for text in ws:
                    await inbox.put((time.perf_counter(), text))
                    if self.read_every:
                        await asyncio.sleep(self.read_every)
            except ConnectionClosed:
                pass

        self.server = await serve(handler, "127.0.0.1", 0, max_size=None)
        self.port = self.server.sockets[0].getsockname()[1]
        return self


async def start_kernel(server, workbook_id, quiet=False, python=sys.executable):
    env = dict(os.environ, QELVORA_SECURED="0", QELVORA_LOG_LEVEL="WARNING")
    streams = dict(stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL) if quiet else {}
    return await asyncio.create_subprocess_exec(
        python, "-m", "qelvora_master.python_server.run_kernel", "--workbook-id", workbook_id,
        "--port", str(server.port), env=env, **streams)


# The floor: a plain asyncio process that answers each line it reads with a
# result computed on a worker thread, while `threads` threads print to a null
# stream. Started with the number of threads as its argument; prints its port.
FLOOR_PROCESS = """
import asyncio, concurrent.futures, os, sys, threading

def flood(sink):
    i = 0
    while True:
        print(i, file=sink)
        i += 1

async def main():
    pool = concurrent.futures.ThreadPoolExecutor(1)
    loop = asyncio.get_running_loop()
    async def handle(reader, writer):
        while line := await reader.readline():
            result = await loop.run_in_executor(pool, eval, line.decode())
            writer.write(f"{result}\\n".encode())
            await writer.drain()
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    sink = open(os.devnull, "w")
    for _ in range(int(sys.argv[1])):
        threading.Thread(target=flood, args=(sink,), daemon=True).start()
    await asyncio.Event().wait()

asyncio.run(main())
"""


async def floor_times(threads):
    """Answer times of "1+1" from FLOOR_PROCESS with `threads` printing threads."""
    child = await asyncio.create_subprocess_exec(sys.executable, "-c", FLOOR_PROCESS, str(threads),
                                                 stdout=asyncio.subprocess.PIPE)
    try:
        port = int(await asyncio.wait_for(child.stdout.readline(), 30))
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        await asyncio.sleep(0.2)
        times = []
        for _ in range(ANSWER_SAMPLES):
            start = time.perf_counter()
            writer.write(b"1+1\n")
            await writer.drain()
            await asyncio.wait_for(reader.readline(), REPLY_CAP)
            times.append(time.perf_counter() - start)
            await asyncio.sleep(0.05)
        writer.close()
        return times
    finally:
        child.kill()
        await child.wait()


async def result_of(ws, inbox, request_id, code, timeout=REPLY_CAP):
    """The reply message of an execution request; None past `timeout`."""
    await ws.send(json.dumps({"type": "execution_request", "code": code, "request_id": request_id}))
    deadline = time.perf_counter() + timeout
    while True:
        try:
            _, text = await asyncio.wait_for(inbox.get(), max(0.0, deadline - time.perf_counter()))
        except TimeoutError:
            return None
        message = json.loads(text)
        if message.get("request_id") == request_id and message["type"] in ("execution_result", "execution_error"):
            return message


async def many_writers():
    """WRITERS threads print a 1 MB line each at once: the outbox's peak against its budget."""
    server = await SlowServer().start()
    child = await start_kernel(server, "bench-writers")
    try:
        ws, inbox = await asyncio.wait_for(server.connected.get(), 30)
        await result_of(ws, inbox, "warm", "1+1")
        before = peak = rss_kib(child.pid)
        started = time.perf_counter()
        run = asyncio.ensure_future(result_of(ws, inbox, "writers", MANY_WRITERS))
        while not run.done():
            now = rss_kib(child.pid)
            if now is None:
                break
            peak = max(peak, now)
            await asyncio.sleep(0.01)
        reply = await run
        took = time.perf_counter() - started
        held = await result_of(ws, inbox, "peak",
                               "__import__('qelvora')._kernel_instance._outbox.peak_bytes()")
    finally:
        if child.returncode is None:
            child.kill()
        await child.wait()
        server.server.close()
    if reply is None or held is None:
        print(f"many writers: no reply within {REPLY_CAP:.0f} s")
        return
    held_bytes = int(held["result"])
    goal = OUTBOX_BUDGET + MESSAGE_BYTES
    print(f"many writers ({WRITERS} threads, a {LINE_CHARS / 1e6:.0f} MB line each, slow peer):"
          f" outbox peak held {held_bytes / 2**20:6.2f} MiB | budget {OUTBOX_BUDGET / 2**20:.2f} MiB"
          f" | ratio {held_bytes / OUTBOX_BUDGET:.2f}"
          f" | goal <= budget + one message ({goal / 2**20:.2f} MiB): {'met' if held_bytes <= goal else 'NOT met'}"
          f" | resident growth {(peak - before) / 1024:6.1f} MiB | {took:.1f} s for the call")


async def reply_time(ws, inbox, request_id, code, sent_at=None, timeout=REPLY_CAP):
    """Seconds from sending (or `sent_at`) until the reply of `request_id`; None past `timeout`."""
    start = sent_at if sent_at is not None else time.perf_counter()
    if sent_at is None:
        await ws.send(json.dumps({"type": "execution_request", "code": code, "request_id": request_id}))
    deadline = start + timeout
    while True:
        try:
            at, text = await asyncio.wait_for(inbox.get(), max(0.0, deadline - time.perf_counter()))
        except TimeoutError:
            return None
        if request_id not in text:  # the flood's own frames: not worth decoding
            continue
        message = json.loads(text)
        if message.get("request_id") == request_id and message["type"] in ("execution_result", "execution_error"):
            return at - start


async def answers_while_threads_print():
    """Median answer time of a trivial request while 1 and FLOOD_THREADS threads print, against idle."""
    server = await SlowServer(read_every=0).start()
    child = await start_kernel(server, "bench-flood", quiet=True)
    try:
        ws, inbox = await asyncio.wait_for(server.connected.get(), 30)
        await reply_time(ws, inbox, "warm", "1+1")
        idle = statistics.median([await reply_time(ws, inbox, f"idle{i}", "1+1") for i in range(ANSWER_SAMPLES)])
        for threads in (1, FLOOD_THREADS):
            await reply_time(ws, inbox, f"start{threads}", FLOODERS.format(threads=threads))
            end = time.perf_counter() + FLOOD_SECONDS - 0.5
            times = []
            while time.perf_counter() < end and len(times) < ANSWER_SAMPLES:
                took = await reply_time(ws, inbox, f"f{threads}-{len(times)}", "1+1")
                if took is None:
                    break
                times.append(took)
                await asyncio.sleep(0.05)
            if not times:
                print(f"answer while {threads} thread(s) print: no answer within {REPLY_CAP:.0f} s")
                continue
            median = statistics.median(times)
            met = median - idle <= ANSWER_GOAL_MS / 1e3
            print(f"answer while {threads} thread(s) print flat out: median {median * 1e3:8.1f} ms"
                  f" (max {max(times) * 1e3:.1f} ms, {len(times)} samples) | idle kernel {idle * 1e3:8.1f} ms"
                  f" | ratio {median / idle:.1f} | goal within {ANSWER_GOAL_MS:.0f} ms of idle:"
                  f" {'met' if met else 'NOT met'}")
            await asyncio.sleep(max(0.0, end + 1.0 - time.perf_counter()))
    finally:
        if child.returncode is None:
            child.kill()
        await child.wait()
        server.server.close()
    idle_floor = statistics.median(await floor_times(0))
    for threads in (1, FLOOD_THREADS):
        times = await floor_times(threads)
        median = statistics.median(times)
        print(f"floor, plain asyncio process, worker-thread answer while {threads} thread(s) print to a null"
              f" stream: median {median * 1e3:8.1f} ms (max {max(times) * 1e3:.1f} ms) | idle"
              f" {idle_floor * 1e3:8.1f} ms | ratio {median / idle_floor:.1f} | for reference"
              f" (interpreter switch interval {sys.getswitchinterval() * 1e3:.0f} ms)")


THROUGHPUT_ROUNDS = 7
THROUGHPUT_GOAL_PCT = 10
# (whether the peer takes compression, characters a line, MB a call): many
# small messages, few large ones, and few large ones without compression.
THROUGHPUT_SHAPES = (("deflate", 1000, 10), ("deflate", 100_000, 30), (None, 100_000, 200))

# Makes the pool of lines a printing call prints in turn: random text, and
# more of it than the compression's window (32 KiB), so that no line is
# shrunk to a back-reference to the one before.
THROUGHPUT_POOL = ("import base64, os\n"
                   "_pool = [base64.b64encode(os.urandom({chars} * 3 // 4)).decode()"
                   " for _ in range(max(2, 65536 // {chars} + 1))]\n")
THROUGHPUT_PRINTER = ("for _i in range({count}):\n"
                      "    print(_pool[_i % len(_pool)])\n")


class FastServer:
    """Reads every frame as it comes; `ended(request_id)` is the future of
    the arrival time of that request's reply."""

    def __init__(self, compression="deflate"):
        self.connected = asyncio.Queue()
        self.waiting = {}
        self.compression = compression

    def ended(self, request_id):
        self.waiting[request_id] = asyncio.get_running_loop().create_future()
        return self.waiting[request_id]

    async def start(self):
        async def handler(ws):
            await self.connected.put(ws)
            try:
                async for text in ws:
                    if not self.waiting or '"execution_' not in text:  # printed lines: not worth decoding
                        continue
                    message = json.loads(text)
                    future = self.waiting.pop(message.get("request_id"), None)
                    if future is not None and message["type"] in ("execution_result", "execution_error"):
                        future.set_result((time.perf_counter(), message["type"]))
            except ConnectionClosed:
                pass

        self.server = await serve(handler, "127.0.0.1", 0, max_size=None, compression=self.compression)
        self.port = self.server.sockets[0].getsockname()[1]
        return self


async def printed_rate(server, ws, request_id, code, chars):
    """MB/s of printed text of one call; None when it fails or takes past REPLY_CAP."""
    ended = server.ended(request_id)
    started = time.perf_counter()
    await ws.send(json.dumps({"type": "execution_request", "code": code, "request_id": request_id}))
    try:
        at, kind = await asyncio.wait_for(ended, REPLY_CAP)
    except TimeoutError:
        return None
    return chars / 1e6 / (at - started) if kind == "execution_result" else None


async def throughput_to_fast_reader(baseline_python=None):
    """Item 6: MB/s of a printing call to a fast reader, this build against a baseline build."""
    builds = [("this build", sys.executable)]
    if baseline_python:
        builds.append(("baseline", baseline_python))
    kernels = {}  # (build name, compression) -> (server, child, websocket)
    try:
        for compression, chars, megabytes in THROUGHPUT_SHAPES:
            for name, python in builds:
                if (name, compression) not in kernels:
                    server = await FastServer(compression).start()
                    child = await start_kernel(server, f"bench-throughput-{len(kernels)}", quiet=True, python=python)
                    ws = await asyncio.wait_for(server.connected.get(), 30)
                    kernels[name, compression] = (server, child, ws)
                server, _, ws = kernels[name, compression]
                await printed_rate(server, ws, f"pool-{chars}", THROUGHPUT_POOL.format(chars=chars), 0)
            count = megabytes * 1_000_000 // chars
            rates = {name: [] for name, _ in builds}
            for r in range(THROUGHPUT_ROUNDS):
                for name, _ in (builds if r % 2 == 0 else builds[::-1]):
                    server, _, ws = kernels[name, compression]
                    rate = await printed_rate(server, ws, f"print-{chars}-{r}", THROUGHPUT_PRINTER.format(count=count),
                                              count * chars)
                    if rate is not None:
                        rates[name].append(rate)
            shown = []
            for name, _ in builds:
                if not rates[name]:
                    child = kernels[name, compression][1]
                    shown.append(f"{name}: no reply within {REPLY_CAP:.0f} s (exit code {child.returncode})")
                    continue
                shown.append(f"{name} {statistics.median(rates[name]):6.1f} MB/s (of {len(rates[name])}:"
                             f" {min(rates[name]):.1f}..{max(rates[name]):.1f})")
            line = (f"throughput to a fast reader, {megabytes} MB in lines of {chars} characters,"
                    f" {compression or 'no'} compression: " + " | ".join(shown))
            if len(builds) == 2 and all(rates.values()):
                ratio = statistics.median(rates["this build"]) / statistics.median(rates["baseline"])
                met = ratio >= 1 - THROUGHPUT_GOAL_PCT / 100
                line += (f" | ratio {ratio:.3f} | goal at most {THROUGHPUT_GOAL_PCT} % slower:"
                         f" {'met' if met else 'NOT met'}")
            print(line, flush=True)
    finally:
        for server, child, _ in kernels.values():
            if child.returncode is None:
                child.kill()
            await child.wait()
            server.server.close()


async def main():
    argv = sys.argv[1:]
    baseline_python = argv[argv.index("--baseline-python") + 1] if "--baseline-python" in argv else None
    if "--answers-only" in argv:
        await answers_while_threads_print()
        return
    if "--throughput-only" in argv:
        await throughput_to_fast_reader(baseline_python)
        return
    server = await SlowServer().start()
    child = await start_kernel(server, "bench")
    try:
        ws, inbox = await asyncio.wait_for(server.connected.get(), 30)
        idle = [await reply_time(ws, inbox, f"idle{i}", "1+1") for i in range(IDLE_SAMPLES)]
        idle_reply = statistics.median(idle)
        before = rss_kib(child.pid)
        peak = before
        sampling = True

        async def sample():
            nonlocal peak
            while sampling and child.returncode is None:
                now = rss_kib(child.pid)
                if now is None:
                    break
                peak = max(peak, now)
                await asyncio.sleep(0.01)
        sampler = asyncio.create_task(sample())

        started = time.perf_counter()
        await ws.send(json.dumps({"type": "execution_request", "code": PRINTER, "request_id": "printer"}))
        await asyncio.sleep(OTHER_AFTER)
        other_sent = time.perf_counter()
        await ws.send(json.dumps({"type": "execution_request", "code": "1+1", "request_id": "other"}))
        # Replies in arrival order: the other request's, then the printer's (or the reverse).
        replies = {}
        frames_before_other = frames = 0
        deadline = started + REPLY_CAP
        while len(replies) < 2:
            try:
                at, text = await asyncio.wait_for(inbox.get(), max(0.0, deadline - time.perf_counter()))
            except TimeoutError:
                break
            frames += 1
            message = json.loads(text)
            if message["type"] in ("execution_result", "execution_error"):
                replies[message.get("request_id")] = at
                if message.get("request_id") == "other":
                    frames_before_other = frames
        read_rate = frames / (time.perf_counter() - started)
        sampling = False
        await sampler
        ended = child.returncode
    finally:
        if child.returncode is None:
            child.kill()
        await child.wait()
        server.server.close()

    if ended is not None:
        print(f"the kernel process ended during the run (exit code {ended}): its connection was lost")
    growth = (peak - before) / 1024
    print(f"resident memory while printing to a slow peer: peak growth {growth:8.1f} MiB"
          f" | before the run {before / 1024:8.1f} MiB | ratio {peak / before:.2f}"
          f" | goal growth <= {MEMORY_GOAL_MIB} MiB: {'met' if growth <= MEMORY_GOAL_MIB else 'NOT met'}")

    def shown(name, since):
        return f"{(replies[name] - since) * 1e3:8.1f} ms" if name in replies else f"> {REPLY_CAP:.0f} s"
    other = (replies["other"] - other_sent) if "other" in replies else None
    ratio = f"{other / idle_reply:.1f}" if other is not None else "n/a"
    print(f"another call's reply while one prints: {shown('other', other_sent)}"
          f" | same call, nothing printing {idle_reply * 1e3:8.1f} ms | ratio {ratio}"
          f" | printer's own reply {shown('printer', started)} after it started ({PRINT_SECONDS:.0f} s of printing)"
          f" | for reference")
    print(f"frames the peer took before that reply: {frames_before_other} (of {frames}, {read_rate:.0f} frames/s)")
    await many_writers()
    await answers_while_threads_print()
    await throughput_to_fast_reader(baseline_python)


if __name__ == "__main__":
    asyncio.run(main())
