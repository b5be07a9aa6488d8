"""What the kernel benchmarks share: a WebSocket server on 127.0.0.1 in the
routing server's place, and the percentile of a list of samples."""
from __future__ import annotations

import asyncio

from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed


# A plain WebSocket echo client (websockets, no kernel), run as
# `python -c ECHO_CLIENT ws://...`: the baseline of the kernel benchmarks.
ECHO_CLIENT = """
import asyncio, sys
from websockets.asyncio.client import connect
async def main():
    async with connect(sys.argv[1]) as ws:
        async for message in ws:
            await ws.send(message)
asyncio.run(main())
"""


def run_on_cores(argv: list[str]) -> str:
    """`--cores N` (the first N processors this process may use) or `--cores
    0,1` (those processors, as taskset names them) in `argv`: this process,
    and every process it starts from now on (the kernel, the echo client),
    runs on those processors only. Gives a note of where it runs."""
    import os
    if "--cores" not in argv:
        return f"on every processor this process may use ({len(os.sched_getaffinity(0))})"
    given = argv[argv.index("--cores") + 1]
    allowed = sorted(os.sched_getaffinity(0))
    if "," in given or "-" in given:
        cores = set()
        for part in given.split(","):
            low, _, high = part.partition("-")
            cores.update(range(int(low), int(high or low) + 1))
    else:
        cores = set(allowed[:int(given)])
    os.sched_setaffinity(0, cores)
    return f"on processors {','.join(map(str, sorted(cores)))} only"


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


class QueueServer:
    """Each connection arrives on `connected` as (websocket, inbox); its
    received texts go into its inbox, in order."""

    def __init__(self):
        self.connected: asyncio.Queue = asyncio.Queue()

    async def start(self, **options):
        async def handler(ws):
            inbox: asyncio.Queue = asyncio.Queue()
            await self.connected.put((ws, inbox))
            try:
                async for text in ws:
                    await inbox.put(text)
            except ConnectionClosed:
                pass

        self.server = await serve(handler, "127.0.0.1", 0, max_size=None, **options)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    def close(self):
        self.server.close()
