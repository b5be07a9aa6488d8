"""Round trips through a running kernel against a raw WebSocket echo.

One run: a WebSocket server on 127.0.0.1 plays the routing server. A kernel
process connects to it and answers N `reset_namespace` messages one after
another; then a plain echo client process (websockets, no kernel) connects
and echoes N messages of the same size. Prints p50 and p99 of both and their
ratio (kernel / echo).
"""
import asyncio
import json
import os
import statistics
import sys
import time

from peers import ECHO_CLIENT, QueueServer, percentile

N = 5000
WARMUP = 200


async def measure(connected: asyncio.Queue, message: str, expect) -> list[float]:
    ws, inbox = await asyncio.wait_for(connected.get(), 30)
    samples = []
    for i in range(WARMUP + N):
        start = time.perf_counter()
        await ws.send(message)
        reply = await inbox.get()
        elapsed = time.perf_counter() - start
        assert expect(reply), reply
        if i >= WARMUP:
            samples.append(elapsed)
    return samples


async def main() -> None:
    server = await QueueServer().start()
    connected, port = server.connected, server.port
    env = dict(os.environ, QELVORA_SECURED="0", QELVORA_LOG_LEVEL="WARNING")
    message = json.dumps({"type": "reset_namespace"})

    kernel = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "qelvora_master.python_server.run_kernel", "--workbook-id", "bench",
        "--port", str(port), env=env)
    try:
        ours = await measure(connected, message, lambda r: json.loads(r)["type"] == "namespace_reset")
    finally:
        kernel.kill()
        await kernel.wait()

    echo = await asyncio.create_subprocess_exec(sys.executable, "-c", ECHO_CLIENT, f"ws://127.0.0.1:{port}/echo")
    try:
        base = await measure(connected, json.dumps({"type": "namespace_reset"}), lambda r: True)
    finally:
        echo.kill()
        await echo.wait()
    server.close()

    for name, samples in (("kernel reset_namespace", ours), ("raw WebSocket echo", base)):
        print(f"{name:24s} p50 {percentile(samples, 50) * 1e6:8.1f} us   p99 {percentile(samples, 99) * 1e6:8.1f} us"
              f"   mean {statistics.fmean(samples) * 1e6:8.1f} us   ({len(samples)} round trips)")
    print(f"ratio kernel / echo: p50 {percentile(ours, 50) / percentile(base, 50):.2f}"
          f"   p99 {percentile(ours, 99) / percentile(base, 99):.2f}   (no goal set: for reference)")


if __name__ == "__main__":
    asyncio.run(main())
