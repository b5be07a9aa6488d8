"""Streaming worksheet functions against raw one-way WebSocket sends.

One run: a WebSocket server on 127.0.0.1 plays the routing server. A kernel
process connects to it, gets a workbook module with a generator of small ints
and streams 100,000 items, first as one stream, then as 10 concurrent streams
of 10,000 items each; the time runs from sending execute_streaming_function
until every stream's `done` message has arrived. Then a plain client process
(websockets, no kernel) connects and sends the same item messages one way, as
fast as it can, from 1 and then from 10 concurrent tasks on its one
connection. Prints items per second of both and their ratio (raw / kernel,
the time the kernel takes per item against the raw send's).
Goal: ratio at or below 2.0.
"""
import asyncio
import json
import os
import sys
import time

from peers import QueueServer

TOTAL = 100_000
GOAL = 2.0

MODULE = '''
def ints(n):
    for i in range(n):
        yield i
'''

RAW_CLIENT = """
import asyncio, json, sys
from websockets.asyncio.client import connect

def item(request_id, i):
    return json.dumps({"type": "streaming_function_result", "request_id": request_id,
                       "result": {"type": "Int", "value": i, "isSpec": False}, "done": False,
                       "workbook_id": "bench"})

async def main():
    async with connect(sys.argv[1], max_size=None) as ws:
        async for text in ws:
            go = json.loads(text)
            if go["type"] == "quit":
                return
            async def stream(k):
                request_id = f"s{k}"
                for i in range(go["per_stream"]):
                    await ws.send(item(request_id, i))
                await ws.send(json.dumps({"type": "streaming_function_result", "request_id": request_id,
                                          "done": True, "workbook_id": "bench"}))
            await asyncio.gather(*(stream(k) for k in range(go["streams"])))
asyncio.run(main())
"""


async def collect(inbox: asyncio.Queue, streams: int, per_stream: int) -> None:
    """Reads until each stream has its done message; checks every stream's
    items arrived complete and in order."""
    seen = {f"s{k}": 0 for k in range(streams)}
    done = 0
    while done < streams:
        message = json.loads(await asyncio.wait_for(inbox.get(), 60))
        if message.get("type") != "streaming_function_result":
            continue
        request_id = message["request_id"]
        if message["done"]:
            assert "error" not in message, message
            assert seen[request_id] == per_stream, (request_id, seen[request_id])
            done += 1
        else:
            assert message["result"]["value"] == seen[request_id], message
            seen[request_id] += 1


async def kernel_run(ws, inbox, streams: int) -> float:
    per_stream = TOTAL // streams
    start = time.perf_counter()
    for k in range(streams):
        await ws.send(json.dumps({"type": "execute_streaming_function", "request_id": f"s{k}",
                                  "module_name": "benchmod", "function_name": "ints",
                                  "args": [{"type": "Int", "value": per_stream, "isSpec": False}]}))
    await collect(inbox, streams, per_stream)
    return time.perf_counter() - start


async def raw_run(ws, inbox, streams: int) -> float:
    per_stream = TOTAL // streams
    start = time.perf_counter()
    await ws.send(json.dumps({"type": "go", "streams": streams, "per_stream": per_stream}))
    await collect(inbox, streams, per_stream)
    return time.perf_counter() - start


async def main() -> None:
    server = await QueueServer().start()
    env = dict(os.environ, QELVORA_SECURED="0", QELVORA_LOG_LEVEL="WARNING")
    kernel = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "qelvora_master.python_server.run_kernel", "--workbook-id", "bench",
        "--port", str(server.port), env=env)
    ours = {}
    try:
        ws, inbox = await asyncio.wait_for(server.connected.get(), 30)
        await ws.send(json.dumps({"type": "update_module", "module_name": "benchmod", "code": MODULE}))
        while json.loads(await asyncio.wait_for(inbox.get(), 30)).get("type") != "module_updated":
            pass
        await kernel_run(ws, inbox, 1)  # warm-up: imports the module, starts the workers
        for streams in (1, 10):
            ours[streams] = await kernel_run(ws, inbox, streams)
    finally:
        kernel.kill()
        await kernel.wait()

    raw = {}
    client = await asyncio.create_subprocess_exec(sys.executable, "-c", RAW_CLIENT,
                                                  f"ws://127.0.0.1:{server.port}/raw")
    try:
        ws, inbox = await asyncio.wait_for(server.connected.get(), 30)
        await raw_run(ws, inbox, 1)  # warm-up
        for streams in (1, 10):
            raw[streams] = await raw_run(ws, inbox, streams)
        await ws.send(json.dumps({"type": "quit"}))
    finally:
        try:
            await asyncio.wait_for(client.wait(), 5)
        except TimeoutError:
            client.kill()
            await client.wait()
    server.close()

    for streams in (1, 10):
        k_rate, r_rate = TOTAL / ours[streams], TOTAL / raw[streams]
        ratio = r_rate / k_rate
        print(f"{streams:2d} stream(s), {TOTAL} items: kernel {k_rate:10.0f} items/s   "
              f"raw one-way sends {r_rate:10.0f} items/s   ratio {ratio:.2f}   "
              f"goal <= {GOAL}: {'met' if ratio <= GOAL else 'not met'}")


if __name__ == "__main__":
    asyncio.run(main())
