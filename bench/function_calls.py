"""Worksheet-function calls through a running kernel against raw WebSocket echo.

One run: a WebSocket server on 127.0.0.1 plays the routing server; a kernel
process and a plain echo client process (websockets, no kernel) connect to
it, and the two take turns in blocks so that both see the same machine load.
 1. Sequential: 2,000 `custom_function_call`s of a trivial workbook function
    one after another (each round trip ends with its
    `function_execution_result`) against 2,000 echo round trips of a message
    of the same size. Goal: p50 ratio (kernel / echo) at or below 2.0.
 2. Concurrent: 10 callers, 1,000 calls each, share the kernel's connection,
    against the same 10 x 1,000 echo round trips. Goal: time ratio (kernel /
    echo, the inverse of the calls-per-second ratio) at or below 2.0.
 3. Ranges: calls one after another, each over a fresh 1,000-row range (1,001
    proxies), to a function that lets its argument go, so that every proxy is
    released (1,001 `DEL`s, each answered at once by the peer as the add-in),
    against the same calls to a function that keeps its argument. Goal: p50
    ratio (released / kept) at or below 1.5. Beside it, the floor that no
    batching of the releases removes: the kept calls while the peer also sends
    1,001 answers to releases with each (the kernel reads and drops them).

`--cores 2` runs the whole bench (this process, the kernel, the echo client)
on the first two processors it may use, `--cores 0,1` on those two: as on a
machine of two cores, where a worker that spins or wakes needlessly costs the
others their processor.
"""
import asyncio
import json
import os
import statistics
import sys
import time

from peers import ECHO_CLIENT, QueueServer, percentile, run_on_cores

N = 2000
WARMUP = 200
CALLERS = 10
CALLS_EACH = 1000
GOAL = 2.0

MODULE = "def same(x):\n    return x\n"

RANGE_ROWS = 1000
RANGE_CALLS = 20
RANGE_WARMUP = 3
RANGE_GOAL = 1.5
RANGE_MODULE = "KEPT = []\ndef keep(rng):\n    KEPT.append(rng)\n    return len(rng)\ndef drop(rng):\n    return len(rng)\n"


def call_message(request_id: str) -> str:
    return json.dumps({"type": "custom_function_call", "module_name": "bench_mod", "function_name": "same",
                       "args": [{"type": "Int", "value": 7, "isSpec": False}], "request_id": request_id,
                       "workbook_id": "bench"})


class Peer:
    """One connection: requests by id, answered when their final message arrives."""

    def __init__(self, ws, inbox, final_type):
        self.ws, self.inbox, self.final_type = ws, inbox, final_type
        self.waiting: dict[str, asyncio.Future] = {}
        self.reader = asyncio.create_task(self._read())

    async def _read(self):
        while True:
            reply = json.loads(await self.inbox.get())
            if self.final_type is None or reply.get("type") == self.final_type:
                future = self.waiting.pop(reply.get("request_id"), None)
                if future is not None:
                    future.set_result(reply)

    async def round_trip(self, request_id: str) -> dict:
        future = asyncio.get_running_loop().create_future()
        self.waiting[request_id] = future
        await self.ws.send(call_message(request_id))
        return await asyncio.wait_for(future, 30)

    def close(self):
        self.reader.cancel()


BLOCKS = 10  # the two peers take turns, so that both see the same load on the machine


async def sequential(peers, checks):
    """N round trips on each peer after WARMUP, in alternating blocks."""
    samples = [[], []]
    for n, (peer, check) in enumerate(zip(peers, checks)):
        for i in range(WARMUP):
            check(await peer.round_trip(f"w{n}-{i}"))
    per_block = N // BLOCKS
    for block in range(BLOCKS):
        for n, (peer, check) in enumerate(zip(peers, checks)):
            for i in range(per_block):
                start = time.perf_counter()
                reply = await peer.round_trip(f"s{block}-{i}")
                samples[n].append(time.perf_counter() - start)
                check(reply)
    return samples


async def concurrent(peers, checks):
    """CALLERS x CALLS_EACH round trips on each peer, in alternating blocks: the seconds each took."""
    spent = [0.0, 0.0]
    per_block = CALLS_EACH // BLOCKS
    for block in range(BLOCKS):
        for n, (peer, check) in enumerate(zip(peers, checks)):
            async def caller(c, peer=peer, check=check):
                for i in range(per_block):
                    check(await peer.round_trip(f"c{block}-{c}-{i}"))
            start = time.perf_counter()
            await asyncio.gather(*(caller(c) for c in range(CALLERS)))
            spent[n] += time.perf_counter() - start
    return spent


class AddIn:
    """The kernel's connection with the peer playing the add-in: answers each
    release at once and keeps the ids it answered; calls by request id."""

    def __init__(self, ws, inbox):
        self.ws, self.inbox = ws, inbox
        self.waiting: dict[str, asyncio.Future] = {}
        self.answered: list[str] = []
        self.reader = asyncio.create_task(self._read())

    async def _read(self):
        while True:
            message = json.loads(await self.inbox.get())
            if message.get("type") == "sys_request" and message["payload"]["method"] == "DEL":
                request_id = message["payload"]["requestId"]
                await self.ws.send(json.dumps({"type": "sys_response", "payload": {"requestId": request_id, "ok": True}}))
                self.answered.append(request_id)
            elif message.get("type") == "function_execution_result":
                future = self.waiting.pop(message.get("request_id"), None)
                if future is not None:
                    future.set_result(message)

    async def call(self, request_id: str, function: str, first_id: int, answers: list[str]) -> float:
        """Seconds from sending the call (after `answers`, answers to earlier
        releases sent first) to its result."""
        rows = [{"type": "Array", "id": first_id + 1 + r, "isSpec": False,
                 "value": [{"type": "Float", "value": float(r), "isSpec": False}]} for r in range(RANGE_ROWS)]
        text = json.dumps({"type": "custom_function_call", "module_name": "bench_ranges", "function_name": function,
                           "args": [{"type": "Array", "id": first_id, "isSpec": False, "value": rows}],
                           "request_id": request_id, "workbook_id": "bench"})
        future = asyncio.get_running_loop().create_future()
        self.waiting[request_id] = future
        start = time.perf_counter()
        for request_id_answered in answers:
            await self.ws.send(json.dumps({"type": "sys_response",
                                           "payload": {"requestId": request_id_answered, "ok": True}}))
        await self.ws.send(text)
        reply = await asyncio.wait_for(future, 60)
        assert reply["status"] == "success" and reply["result"]["value"] == RANGE_ROWS, reply
        return time.perf_counter() - start

    def close(self):
        self.reader.cancel()


async def ranges(addin):
    """Released, kept and kept-with-answers calls, in alternating blocks: the seconds each took."""
    samples = {"released": [], "kept": [], "kept + answers": []}
    functions = {"released": "drop", "kept": "keep", "kept + answers": "keep"}
    next_id = 1_000_000

    async def one(kind, keep_sample):
        nonlocal next_id
        next_id += RANGE_ROWS + 1
        # the floor's answers: those the add-in gave to the last released call's releases
        answers = addin.answered[-(RANGE_ROWS + 1):] if kind == "kept + answers" else []
        spent = await addin.call(f"{kind}-{next_id}", functions[kind], next_id, answers)
        if keep_sample:
            samples[kind].append(spent)

    for kind in samples:
        for _ in range(RANGE_WARMUP):
            await one(kind, False)
    per_block = 5
    for _ in range(RANGE_CALLS // per_block):
        for kind in samples:
            for _ in range(per_block):
                await one(kind, True)
    return samples


def check_kernel(reply):
    assert reply["status"] == "success" and reply["result"]["value"] == 7, reply


async def main() -> None:
    print(f"function_calls {run_on_cores(sys.argv[1:])}")
    server = await QueueServer().start()
    env = dict(os.environ, QELVORA_SECURED="0", QELVORA_LOG_LEVEL="WARNING")
    kernel = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "qelvora_master.python_server.run_kernel", "--workbook-id", "bench",
        "--port", str(server.port), env=env)
    echo = None
    try:
        ws, inbox = await asyncio.wait_for(server.connected.get(), 30)
        await ws.send(json.dumps({"type": "update_module", "module_name": "bench_mod", "code": MODULE}))
        while json.loads(await asyncio.wait_for(inbox.get(), 30)).get("type") != "module_updated":
            pass
        ours = Peer(ws, inbox, "function_execution_result")
        echo = await asyncio.create_subprocess_exec(sys.executable, "-c", ECHO_CLIENT,
                                                    f"ws://127.0.0.1:{server.port}/echo")
        ws, inbox = await asyncio.wait_for(server.connected.get(), 30)
        base = Peer(ws, inbox, None)
        peers, checks = (ours, base), (check_kernel, lambda reply: None)
        (kernel_samples, echo_samples) = await sequential(peers, checks)
        (kernel_busy, echo_busy) = await concurrent(peers, checks)
        ours.close()
        base.close()
        await ours.ws.send(json.dumps({"type": "update_module", "module_name": "bench_ranges", "code": RANGE_MODULE}))
        while json.loads(await asyncio.wait_for(ours.inbox.get(), 30)).get("type") != "module_updated":
            pass
        addin = AddIn(ours.ws, ours.inbox)
        range_samples = await ranges(addin)
        addin.close()
    finally:
        for process in (kernel, echo):
            if process is not None:
                process.kill()
                await process.wait()
    server.close()

    for name, samples in (("custom_function_call", kernel_samples), ("raw WebSocket echo", echo_samples)):
        print(f"{name:22s} p50 {percentile(samples, 50) * 1e6:8.1f} us   p99 {percentile(samples, 99) * 1e6:8.1f} us"
              f"   mean {statistics.fmean(samples) * 1e6:8.1f} us   ({len(samples)} round trips)")
    ratio = percentile(kernel_samples, 50) / percentile(echo_samples, 50)
    print(f"sequential ratio kernel / echo: p50 {ratio:.2f}"
          f"   p99 {percentile(kernel_samples, 99) / percentile(echo_samples, 99):.2f}"
          f"   goal p50 <= {GOAL}: {'met' if ratio <= GOAL else 'not met'}")
    total = CALLERS * CALLS_EACH
    print(f"{CALLERS} callers x {CALLS_EACH} calls: kernel {total / kernel_busy:9.0f} calls/s   "
          f"echo {total / echo_busy:9.0f} round trips/s")
    busy_ratio = kernel_busy / echo_busy
    print(f"concurrent ratio kernel / echo (time for {total} each): {busy_ratio:.2f}"
          f"   goal <= {GOAL}: {'met' if busy_ratio <= GOAL else 'not met'}")
    p50 = {kind: percentile(values, 50) for kind, values in range_samples.items()}
    for kind, values in range_samples.items():
        print(f"{RANGE_ROWS:,}-row range, {kind:15s} p50 {p50[kind] * 1e3:7.1f} ms   max {max(values) * 1e3:7.1f} ms"
              f"   ({len(values)} calls)")
    released = p50["released"] / p50["kept"]
    print(f"ranges ratio released / kept: p50 {released:.2f}   goal <= {RANGE_GOAL}:"
          f" {'met' if released <= RANGE_GOAL else 'not met'}"
          f"   (floor, kept + reading {RANGE_ROWS + 1:,} answers / kept: {p50['kept + answers'] / p50['kept']:.2f})")


if __name__ == "__main__":
    asyncio.run(main())
