"""The IDE link against a plain websockets client, and a reconnect soak.

One run, Qt offscreen, the benchmark's main thread as the GUI thread:

1. Delivery. A routing-server stand-in in a child process (websockets, on
   127.0.0.1) sends messages of 100 B, 64 KiB and 1 MiB, each stamped with
   its send time. They go either through an IdeLink to the window's handler
   on the GUI thread, or through the baseline: a plain websockets client on
   its own thread with its own event loop that decodes each message and hands
   it to the GUI thread with a queued Qt signal, where the same handler runs.
   Printed per size: messages per second of a burst, and p50/p99 latency
   from the peer's send to the handler running, of paced sends; each as
   ours, the baseline's, and the ratio (time per message or latency, ours /
   baseline). Goal: every ratio at or below 1.2. The two sides alternate;
   each figure is the best of the rounds.
2. Reconnect soak. An in-process peer on 127.0.0.1 is stopped and started
   again 1,000 times; each time the link notices the loss, backs off (its
   waits shortened to 5 ms for the soak) and reconnects. Open file
   descriptors, threads and resident memory are printed before and after.

Run: QT_QPA_PLATFORM=offscreen .venv/bin/python bench/idelink.py
"""
from __future__ import annotations

import asyncio
import gc
import json
import logging
import os
import subprocess
import sys
import threading
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
os.environ["QELVORA_SECURED"] = "0"

from PySide6.QtCore import QEventLoop, QObject, Qt, QTimer, Signal  # noqa: E402
from PySide6.QtWidgets import QApplication  # noqa: E402
from websockets.asyncio.client import connect  # noqa: E402
from websockets.asyncio.server import serve  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peers import percentile  # noqa: E402

from qelvora_master.ide.gui.idelink import IdeLink  # noqa: E402

GOAL = 1.2
FRAME_LIMIT = 16 * 1024 * 1024
SIZES = [("100 B", 100, 20000, 3000, 0.0005),
         ("64 KiB", 64 * 1024, 3000, 1000, 0.002),
         ("1 MiB", 1024 * 1024, 200, 150, 0.02)]  # name, bytes, burst count, paced count, pace (s)
ROUNDS = 5
SOAK_RESTARTS = 1000
WAIT = 60.0

PEER = r"""
import asyncio, json, sys, time
from websockets.asyncio.server import serve

async def handler(ws):
    async for text in ws:
        go = json.loads(text)
        head = '{"type": "hover_response", "pad": "' + "x" * go["size"] + '", "t": '
        for _ in range(go["count"]):
            await ws.send(head + repr(time.perf_counter()) + "}")
            if go["pace"]:
                await asyncio.sleep(go["pace"])

async def main():
    async with serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
"""


def run_qt_until(predicate, timeout: float = WAIT) -> None:
    if predicate():
        return
    loop = QEventLoop()
    deadline = time.monotonic() + timeout
    timer = QTimer()
    timer.setInterval(1)
    timer.timeout.connect(lambda: (predicate() or time.monotonic() > deadline) and loop.quit())
    timer.start()
    loop.exec()
    timer.stop()
    if not predicate():
        raise TimeoutError("benchmark step did not finish in time")


class StatusBar:
    def showMessage(self, text):  # noqa: N802 - Qt's name
        pass


class Window:
    """The main window's surface that the benchmark needs; the handler
    records when each message reached the GUI thread."""

    def __init__(self) -> None:
        self.latencies: list[float] = []
        self.last = 0.0
        self._status = StatusBar()

    def _handle_hover_response(self, data: dict) -> None:
        now = time.perf_counter()
        self.latencies.append(now - data["t"])
        self.last = now

    def log_to_console(self, *args, **kwargs):
        pass

    def statusBar(self):  # noqa: N802
        return self._status


class Baseline(QObject):
    """A plain websockets client on its own thread; each message is decoded
    there and handed to the GUI thread with a queued signal."""

    message = Signal(object)

    def __init__(self, window: Window, url: str) -> None:
        super().__init__()
        self.window = window
        self.url = url
        self.message.connect(self._deliver, Qt.ConnectionType.QueuedConnection)
        self.loop = asyncio.new_event_loop()
        self.ws = None
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._run(),), daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _deliver(self, data: dict) -> None:
        self.window._handle_hover_response(data)

    async def _run(self) -> None:
        async with connect(self.url, max_size=FRAME_LIMIT, ping_interval=20, ping_timeout=60) as ws:
            self.ws = ws
            self.ready.set()
            async for text in ws:
                self.message.emit(json.loads(text))

    def send(self, message: dict) -> None:
        asyncio.run_coroutine_threadsafe(self.ws.send(json.dumps(message)), self.loop).result(10)

    def close(self) -> None:
        # The reader ends with the closing handshake, and with it the thread.
        asyncio.run_coroutine_threadsafe(self.ws.close(), self.loop)
        self.thread.join(10)
        self.loop.close()


def measure(send, window: Window, size: int, count: int, pace: float) -> tuple[float, list[float]]:
    window.latencies.clear()
    start = time.perf_counter()
    send({"type": "bench_go", "size": size, "count": count, "pace": pace})
    run_qt_until(lambda: len(window.latencies) >= count)
    return count / (window.last - start), list(window.latencies)


def delivery(port: int) -> list[bool]:
    url = f"ws://127.0.0.1:{port}/ws/ide/main_ide"
    met = []
    print("delivery from the peer's send to the handler on the GUI thread (ours / plain client + queued signal)")
    for name, size, burst, paced, pace in SIZES:
        best = {"ours": [0.0, 1e9, 1e9], "base": [0.0, 1e9, 1e9]}
        for _ in range(ROUNDS):
            for side in ("ours", "base"):
                window = Window()
                if side == "ours":
                    link = IdeLink(window, "127.0.0.1", port)
                    link.start()
                    run_qt_until(lambda: link.connected)
                    send, close = link.send_message, link.stop
                else:
                    base = Baseline(window, url)
                    send, close = base.send, base.close
                measure(send, window, size, min(burst, 200), 0.0)  # warm-up
                rate, _ = measure(send, window, size, burst, 0.0)
                _, lat = measure(send, window, size, paced, pace)
                close()
                b = best[side]
                b[0] = max(b[0], rate)
                b[1] = min(b[1], percentile(lat, 50))
                b[2] = min(b[2], percentile(lat, 99))
        ours, base = best["ours"], best["base"]
        ratios = [base[0] / ours[0], ours[1] / base[1], ours[2] / base[2]]
        labels = ["msgs/s", "p50 ms", "p99 ms"]
        for i, label in enumerate(labels):
            scale = 1 if i == 0 else 1000
            ok = ratios[i] <= GOAL
            met.append(ok)
            print(f"  {name:>6} {label}: ours {ours[i] * scale:10.2f}  baseline {base[i] * scale:10.2f}  "
                  f"ratio {ratios[i]:.2f} (goal <= {GOAL}: {'met' if ok else 'not met'})")
    return met


# --------------------------------------------------------------------------
# Reconnect soak

def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


class SoakPeer:
    """A server on its own thread that can be stopped and started again on
    the same port; counts the connections it accepted."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = None
        self.port = 0
        self.accepted = 0

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(WAIT)

    async def _handler(self, ws):
        self.accepted += 1
        async for _ in ws:
            pass

    async def _start(self):
        self.server = await serve(self._handler, "127.0.0.1", self.port, ping_interval=None, close_timeout=2)
        self.port = self.server.sockets[0].getsockname()[1]

    async def _stop(self):
        self.server.close(close_connections=True)
        await self.server.wait_closed()

    def start(self):
        self._call(self._start())

    def stop(self):
        self._call(self._stop())

    def close(self):
        self.stop()
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def soak() -> bool:
    real_sleep = asyncio.sleep

    async def short_backoff(delay, result=None):
        return await real_sleep(0.005 if delay in (1.0, 2.0, 4.0, 8.0, 16.0, 30.0) else delay, result)

    asyncio.sleep = short_backoff
    peer = SoakPeer()
    peer.start()
    window = Window()
    link = IdeLink(window, "127.0.0.1", peer.port)
    link.start()
    run_qt_until(lambda: link.connected)

    def restart() -> None:
        before = peer.accepted
        peer.stop()
        peer.start()
        run_qt_until(lambda: peer.accepted > before and link.connected)

    for _ in range(20):  # warm-up: caches and allocator settle
        restart()
    gc.collect()
    start = (open_fds(), threads(), rss_kib())
    t0 = time.perf_counter()
    for _ in range(SOAK_RESTARTS):
        restart()
    elapsed = time.perf_counter() - t0
    run_qt_until(lambda: True)
    gc.collect()
    end = (open_fds(), threads(), rss_kib())
    link.stop()
    peer.close()
    asyncio.sleep = real_sleep
    print(f"reconnect soak: {SOAK_RESTARTS} peer restarts on 127.0.0.1 in {elapsed:.1f} s "
          f"({peer.accepted} connections accepted)")
    print(f"  open fds: before {start[0]}, after {end[0]}")
    print(f"  threads:  before {start[1]}, after {end[1]}")
    print(f"  RSS KiB:  before {start[2]}, after {end[2]} ({end[2] - start[2]:+d})")
    flat = end[0] <= start[0] and end[1] <= start[1] and end[2] - start[2] < 8 * 1024
    print(f"  flat (no fd or thread growth, RSS growth < 8 MiB): {'met' if flat else 'not met'}")
    return flat


def main() -> None:
    # The link's expected connection errors during the soak stay off the output.
    logging.getLogger("qelvora_master").addHandler(logging.NullHandler())
    app = QApplication.instance() or QApplication([])
    peer = subprocess.Popen([sys.executable, "-c", PEER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(peer.stdout.readline())
        met = delivery(port)
    finally:
        peer.terminate()
        peer.wait(10)
    flat = soak()
    print(f"all goals met: {all(met) and flat}")
    del app


if __name__ == "__main__":
    main()
