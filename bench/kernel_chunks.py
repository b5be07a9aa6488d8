"""Large messages through the kernel's chunk series against one raw frame.

One run, all on 127.0.0.1, best of a few rounds each:
  1. out: the kernel sends a 16 MB message; it leaves as a chunk series that
     the peer reassembles and decodes. Baseline: the same JSON text sent as
     one raw frame over a plain connection and decoded by the peer.
  2. in: the peer sends a 16 MB message to the kernel as a chunk series; the
     kernel reassembles it, dispatches it and answers. Baseline: the same text
     sent as one raw frame to a plain client that decodes it and answers.
Prints each time, its baseline and the ratio.
"""
import asyncio
import json
import time
import uuid

import websockets

from peers import QueueServer
from qelvora_master.python_server import kernel as kmod

SIZE = 16 * 1024 * 1024
ROUNDS = 3
CHUNK = kmod.CHUNK_SIZE


def best(samples):
    return min(samples)


async def main() -> None:
    server = await QueueServer().start(compression=None)
    connected = server.connected
    url = f"ws://127.0.0.1:{server.port}/ws/kernel/bench"

    # The kernel in this process, its socket a real connection to the peer.
    kernel = kmod.PythonKernel("bench")
    kernel.websocket = await websockets.connect(url, max_size=kmod.MAX_MESSAGE_SIZE * 16, compression=None)
    kernel._socket_lock = asyncio.Lock()
    kernel_peer, kernel_inbox = await connected.get()
    listener = asyncio.create_task(kernel.listen())

    # A plain client for the baselines.
    plain = await websockets.connect(url, max_size=None, compression=None)
    plain_peer, plain_inbox = await connected.get()

    message = {"type": "bench_payload", "data": "x" * (SIZE - 40)}
    text = json.dumps(message)

    async def kernel_out():
        start = time.perf_counter()
        await kernel.send_message(message)
        parts = {}
        while True:
            chunk = json.loads(await kernel_inbox.get())
            parts[chunk["chunk_index"]] = chunk["data"]
            if len(parts) == chunk["total_chunks"]:
                break
        json.loads("".join(parts[i] for i in range(len(parts))))
        return time.perf_counter() - start

    async def raw_out():
        start = time.perf_counter()
        await plain.send(text)
        json.loads(await plain_inbox.get())
        return time.perf_counter() - start

    request = json.dumps({"type": "reset_namespace", "pad": "p" * (SIZE - 40)})

    def series():
        # Encoded before the clock starts, as the raw frame is.
        chunk_id = str(uuid.uuid4())
        total = (len(request) + CHUNK - 1) // CHUNK
        return [json.dumps({"type": "chunk", "chunk_id": chunk_id, "chunk_index": i, "total_chunks": total,
                            "data": request[i * CHUNK:(i + 1) * CHUNK]}) for i in range(total)]

    async def kernel_in():
        frames = series()
        start = time.perf_counter()
        for frame in frames:
            await kernel_peer.send(frame)
        assert json.loads(await kernel_inbox.get())["type"] == "namespace_reset"
        return time.perf_counter() - start

    async def plain_client_answers():
        async for received in plain:
            json.loads(received)
            await plain.send('{"type": "ack"}')

    async def raw_in():
        start = time.perf_counter()
        await plain_peer.send(request)
        await plain_inbox.get()
        return time.perf_counter() - start

    results = {}
    for name, run in (("kernel -> peer, chunk series", kernel_out), ("raw frame -> peer", raw_out)):
        results[name] = best([await run() for _ in range(ROUNDS)])
    answering = asyncio.create_task(plain_client_answers())
    for name, run in (("peer -> kernel, chunk series", kernel_in), ("raw frame -> plain client", raw_in)):
        results[name] = best([await run() for _ in range(ROUNDS)])

    names = list(results)
    for ours, base in ((names[0], names[1]), (names[2], names[3])):
        print(f"{ours:30s} {results[ours] * 1e3:8.1f} ms   {base:26s} {results[base] * 1e3:8.1f} ms"
              f"   ratio {results[ours] / results[base]:.2f}   (no goal set: for reference)")

    answering.cancel()
    listener.cancel()
    await kernel.websocket.close()
    await plain.close()
    kernel._thread_pool.shutdown(wait=False)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
