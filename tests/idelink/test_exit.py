"""An IDE process that ends without stop() while its link runs exits
cleanly: the client thread is ended before the interpreter finalises,
whatever is in flight. Each run is a child process (exit_child.py); a crash
at exit shows as a signal in its return code."""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed

CHILD = Path(__file__).with_name("exit_child.py")
RUNS = 8  # per way of ending; on a build without the exit hook most runs crashed


class AnsweringServer:
    """The Business Layer's IDE endpoint, on 127.0.0.1: every request is
    answered by twenty messages carrying its request id, the first of them
    its reply, so that replies keep arriving while the IDE ends."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.connections = 0
        self.server = asyncio.run_coroutine_threadsafe(self._start(), self.loop).result(10)
        self.port = self.server.sockets[0].getsockname()[1]

    async def _start(self):
        return await serve(self._serve, "127.0.0.1", 0, ping_interval=None, close_timeout=2)

    async def _serve(self, ws) -> None:
        self.connections += 1
        try:
            async for text in ws:
                request = json.loads(text)
                for k in range(20):
                    await ws.send(json.dumps({"type": "ping_result", "request_id": request.get("request_id"),
                                              "k": k, "pad": "x" * 256}))
        except ConnectionClosed:
            pass

    def close(self) -> None:
        async def stop():
            self.server.close()
            await asyncio.wait_for(self.server.wait_closed(), 5)
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()


@pytest.fixture(scope="module")
def server():
    s = AnsweringServer()
    yield s
    s.close()


def run_child(port: int, how: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-X", "faulthandler", str(CHILD), str(port), how],
                          capture_output=True, text=True, timeout=60)


EXIT_CODES = {"return": 0, "raise": 1, "exit": 3}


@pytest.mark.parametrize("how", list(EXIT_CODES))
def test_an_ide_ending_while_replies_arrive_exits_cleanly(server, how):
    before = server.connections
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda _: run_child(server.port, how), range(RUNS)))
    for proc in runs:
        text = f"exit code {proc.returncode}\n--- stdout\n{proc.stdout[-2000:]}\n--- stderr\n{proc.stderr[-4000:]}"
        assert "ending" in proc.stdout, text
        assert proc.returncode == EXIT_CODES[how], text
        assert "terminate called" not in proc.stderr and "Fatal Python error" not in proc.stderr, text
        if how == "raise":
            assert "RuntimeError: the IDE's main failed" in proc.stderr, text
    assert server.connections == before + RUNS


def test_an_ide_ending_while_the_link_backs_off_exits_cleanly():
    proc = run_child(0, "return")
    assert (proc.returncode, "ending" in proc.stdout) == (0, True), proc.stderr[-4000:]
