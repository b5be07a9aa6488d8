"""Running code through a kernel process against raw WebSocket traffic.

One run, all on 127.0.0.1, the kernel a child process connected to a server
in this process (the routing server's place); the baselines use a plain
websockets client process in the kernel's place. Prints each figure, its
baseline, the ratio and, for 1 and 3, the goal (at most 1.5) and whether it
was met:
  1. N_EXEC `execution_request` round trips of "1+1" (until execution_result)
     against raw echo round trips: p50 and p99.
  2. A run that prints N_LINES lines, every stdout message received in order,
     against the same number of raw one-way sends of the same messages.
  3. N_REQ synchronous requests from one worker, each answered at once by the
     peer, against raw echo round trips: mean time per request on both sides.
"""
import asyncio
import json
import os
import sys
import time

from peers import QueueServer, percentile as pct

N_EXEC = 2000
N_LINES = 100_000
N_REQ = 10_000
WARMUP = 100

# A plain client in the kernel's place: echoes, or sends a prepared stream.
RAW_CLIENT = """
import asyncio, json, sys
from websockets.asyncio.client import connect
async def main():
    async with connect(sys.argv[1], max_size=None) as ws:
        async for message in ws:
            if message.startswith('{"type": "send_stream"'):
                request = json.loads(message)
                for i in range(request["count"]):
                    await ws.send(json.dumps({"type": "stdout", "content": request["texts"][i % 2].replace("#", str(i // 2)),
                                              "request_id": "r", "workbook_id": "bench", "source": "ide"}))
            else:
                await ws.send(message)
asyncio.run(main())
"""


async def kernel_figures(server, env):
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "qelvora_master.python_server.run_kernel", "--workbook-id", "bench",
        "--port", str(server.port), env=env)
    ws, inbox = await asyncio.wait_for(server.connected.get(), 30)

    async def until(kind):
        while True:
            message = json.loads(await inbox.get())
            if message["type"] == kind:
                return message

    try:
        exec_samples = []
        for i in range(WARMUP + N_EXEC):
            start = time.perf_counter()
            await ws.send(json.dumps({"type": "execution_request", "code": "1+1", "request_id": f"e{i}"}))
            await until("execution_result")
            if i >= WARMUP:
                exec_samples.append(time.perf_counter() - start)

        start = time.perf_counter()
        await ws.send(json.dumps({"type": "execution_request", "request_id": "lines",
                                  "code": f"for i in range({N_LINES}):\n    print(i)"}))
        received = []
        while True:
            message = json.loads(await inbox.get())
            if message["type"] == "stdout":
                received.append(message["content"])
            elif message["type"] in ("execution_result", "execution_error"):
                break
        lines_time = time.perf_counter() - start
        text = "".join(received)
        assert text == "".join(f"{i}\n" for i in range(N_LINES)), "lines lost or out of order"

        code = ("import qelvora\n"
                f"for i in range({N_REQ}):\n"
                "    qelvora.messaging.send_request_sync({'method': 'GET', 'name': 'Version', 'caller': 0})\n")
        await ws.send(json.dumps({"type": "execution_request", "request_id": "reqs", "code": code}))
        start = time.perf_counter()
        answered = 0
        while True:
            message = json.loads(await inbox.get())
            if message["type"] == "sys_request":
                answered += 1
                await ws.send(json.dumps({"type": "sys_response", "payload": {
                    "requestId": message["payload"]["requestId"], "ok": True,
                    "result": {"type": "String", "value": "16.0", "isSpec": False}}}))
            elif message["type"] in ("execution_result", "execution_error"):
                assert message["type"] == "execution_result", message
                break
        request_time = (time.perf_counter() - start) / answered
        await ws.send(json.dumps({"type": "shutdown"}))
        await asyncio.wait_for(child.wait(), 30)
        return exec_samples, lines_time, len(received), request_time
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()


async def raw_figures(server, n_messages):
    child = await asyncio.create_subprocess_exec(sys.executable, "-c", RAW_CLIENT, f"ws://127.0.0.1:{server.port}/raw")
    ws, inbox = await asyncio.wait_for(server.connected.get(), 30)
    try:
        message = json.dumps({"type": "execution_result", "success": True, "result": "2", "request_id": "e",
                              "workbook_id": "bench", "source": "ide"})
        echo = []
        for i in range(WARMUP + max(N_EXEC, 2000)):
            start = time.perf_counter()
            await ws.send(message)
            await inbox.get()
            if i >= WARMUP:
                echo.append(time.perf_counter() - start)
        start = time.perf_counter()
        await ws.send(json.dumps({"type": "send_stream", "count": n_messages, "texts": ["#", "\n"]}))
        for _ in range(n_messages):
            await inbox.get()
        stream_time = time.perf_counter() - start
        return echo, stream_time
    finally:
        child.kill()
        await child.wait()


async def main():
    server = await QueueServer().start()
    env = dict(os.environ, QELVORA_SECURED="0", QELVORA_LOG_LEVEL="WARNING")
    exec_samples, lines_time, n_messages, request_time = await kernel_figures(server, env)
    echo, stream_time = await raw_figures(server, n_messages)
    server.close()

    p50, p99 = pct(exec_samples, 50), pct(exec_samples, 99)
    e50, e99 = pct(echo, 50), pct(echo, 99)
    echo_mean = sum(echo) / len(echo)
    print(f"execution_request '1+1'   p50 {p50 * 1e6:8.1f} us  p99 {p99 * 1e6:8.1f} us"
          f" | raw echo p50 {e50 * 1e6:8.1f} us  p99 {e99 * 1e6:8.1f} us | ratio p50 {p50 / e50:.2f}  p99 {p99 / e99:.2f}"
          f" | {verdict(p50 / e50, GOAL)}")
    print(f"print {N_LINES} lines ({n_messages} messages) {lines_time * 1e3:8.1f} ms"
          f" | raw one-way sends {stream_time * 1e3:8.1f} ms | ratio {lines_time / stream_time:.2f} | for reference")
    print(f"synchronous request       {request_time * 1e6:8.1f} us each"
          f" | raw echo mean {echo_mean * 1e6:8.1f} us | ratio {request_time / echo_mean:.2f}"
          f" | {verdict(request_time / echo_mean, GOAL)}")


GOAL = 1.5  # the round trip's p50 and the synchronous request's mean, against the echo


def verdict(ratio, goal):
    return f"goal <= {goal}: {'met' if ratio <= goal else 'NOT met'}"


if __name__ == "__main__":
    asyncio.run(main())
