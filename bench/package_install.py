"""Latency of installer output: pip writing a line -> its `pip_output` at the IDE.

One run, offline on 127.0.0.1: ten tiny wheels are built in a temporary
directory (a top package that requires nine others). pip runs through a small
tap that stamps every line pip writes (CLOCK_MONOTONIC, shared by the
processes) and then passes it on unchanged. The installation goes through the
package handlers, the connection manager and a real WebSocket to a server
standing in for the IDE, which stamps each `pip_output` as it arrives.

Baseline, same run: the same pip install through the same tap, its lines read
straight from the pipe by a plain asyncio reader and sent over the same kind
of WebSocket, with no handlers or package manager in between.

Prints p50 and worst of both, their ratio, and the goal: p50 below 50 ms.
"""
import asyncio
import json
import os
import sys
import tempfile
import time
from pathlib import Path

from websockets.asyncio.client import connect

from peers import QueueServer, percentile

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "handlers"))
from conftest import make_wheel  # noqa: E402  (the tests' wheel builder)

from qelvora_master.business_layer.connection_manager import ConnectionManager, WebSocketConnection  # noqa: E402
from qelvora_master.business_layer.package_manager import PackageManager  # noqa: E402
from qelvora_master.business_layer.packages import handlers  # noqa: E402

GOAL_P50_MS = 50.0

TAP = r'''
import atexit, io, json, os, runpy, sys, time
stamps = []

class Tap(io.TextIOBase):
    def __init__(self, name, real):
        self.name, self.real, self.pending = name, real, ""
    @property
    def encoding(self):
        return "utf-8"
    def writable(self):
        return True
    def isatty(self):
        return False
    def write(self, text):
        self.pending += text
        *lines, self.pending = self.pending.split("\n")
        now = time.monotonic()
        for line in lines:
            stamps.append((self.name, line.rstrip("\r"), now))
        self.real.write(text)
        self.real.flush()
        return len(text)
    def flush(self):
        self.real.flush()

atexit.register(lambda: open(os.environ["TAP_STAMPS"], "w").write(json.dumps(stamps)))
sys.stdout, sys.stderr = Tap("stdout", sys.stdout), Tap("stderr", sys.stderr)
sys.argv = ["pip", *sys.argv[1:]]
runpy.run_module("pip", run_name="__main__", alter_sys=True)
'''


class KernelSink:
    """The workbook's kernel: takes the add_path and nothing else."""

    def __init__(self):
        self.messages = []

    async def send_json(self, message):
        self.messages.append(message)


def build(root: Path) -> Path:
    house = root / "wheels"
    house.mkdir()
    names = [f"benchdep{i}" for i in range(9)]
    for name in names:
        make_wheel(house, name, "1.0", payload="X = 1\n")
    make_wheel(house, "benchtop", "1.0", requires=names)
    return house


def match(stamps, arrivals):
    """Latencies (ms) of each stamped line to the arrival of the same line, in order."""
    latencies, i = [], 0
    for kind, line, written in stamps:
        for j in range(i, len(arrivals)):
            if arrivals[j][0] == kind and arrivals[j][1] == line:
                latencies.append((arrivals[j][2] - written) * 1000)
                i = j + 1
                break
    return latencies


async def receive(inbox, arrivals, done):
    while True:
        text = await inbox.get()
        now = time.monotonic()
        message = json.loads(text)
        if message.get("type") == "pip_output" and message["output_type"] in ("stdout", "stderr"):
            arrivals.append((message["output_type"], message["content"], now))
        if message.get("output_type") in ("success", "error"):
            done.set_result(message)
            return


async def through_handlers(root: Path, house: Path, tap: Path, server: QueueServer):
    stamps_file = root / "stamps-handlers.json"
    os.environ["TAP_STAMPS"] = str(stamps_file)
    manager = PackageManager({"packages_dir": str(root / "packages"), "find_links": [str(house)],
                              "no_index": True, "pip_command": [sys.executable, str(tap)]})
    connections = ConnectionManager()
    async with connect(f"ws://127.0.0.1:{server.port}") as ws:
        websocket, inbox = await server.connected.get()
        connections.connect("ide", "ide", WebSocketConnection(ws))
        connections.connect("kernel", "bench", KernelSink())
        handlers.init_handlers(connections, manager, None)
        arrivals, done = [], asyncio.get_running_loop().create_future()
        receiver = asyncio.create_task(receive(inbox, arrivals, done))
        await handlers.handle_package_install_request("ide", {"workbook_id": "bench", "package": "benchtop"})
        final = await asyncio.wait_for(done, 300)
        await receiver
    assert final["output_type"] == "success", final
    return match(json.loads(stamps_file.read_text()), arrivals)


async def baseline(root: Path, house: Path, tap: Path, server: QueueServer):
    stamps_file = root / "stamps-baseline.json"
    os.environ["TAP_STAMPS"] = str(stamps_file)
    manager = PackageManager({"packages_dir": str(root / "packages-baseline"), "find_links": [str(house)],
                              "no_index": True, "pip_command": [sys.executable, str(tap)]})
    target = root / "packages-baseline" / "bench"
    target.mkdir(parents=True)
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    async with connect(f"ws://127.0.0.1:{server.port}") as ws:
        websocket, inbox = await server.connected.get()
        arrivals, done = [], asyncio.get_running_loop().create_future()
        receiver = asyncio.create_task(receive(inbox, arrivals, done))
        process = await asyncio.create_subprocess_exec(*manager.pip_arguments("benchtop", target),
                                                       stdout=asyncio.subprocess.PIPE, env=env)
        async for raw in process.stdout:
            line = raw.decode().rstrip("\r\n")
            await ws.send(json.dumps({"type": "pip_output", "output_type": "stdout", "content": line}))
        code = await process.wait()
        await ws.send(json.dumps({"type": "pip_output", "output_type": "success" if code == 0 else "error"}))
        await asyncio.wait_for(done, 300)
        await receiver
    stamps = [s for s in json.loads(stamps_file.read_text()) if s[0] == "stdout"]
    return match(stamps, arrivals)


def show(name, latencies):
    p50, worst = percentile(latencies, 50), max(latencies)
    print(f"{name:<34} lines={len(latencies):3d}  p50={p50:7.2f} ms  worst={worst:7.2f} ms")
    return p50, worst


async def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        house = build(root)
        tap = root / "pip_tap.py"
        tap.write_text(TAP)
        server = await QueueServer().start()
        try:
            base = await baseline(root, house, tap, server)
            ours = await through_handlers(root, house, tap, server)
        finally:
            server.close()
        (folder,) = (root / "packages").glob("benchtop-*")
        installed = sorted(p.name for p in folder.iterdir() if not p.name.endswith("-info"))
    b50, bworst = show("baseline (pipe -> WebSocket)", base)
    o50, oworst = show("handlers (pip_output at the IDE)", ours)
    print(f"ratio handlers/baseline            p50={o50 / b50:6.2f}x  worst={oworst / bworst:6.2f}x")
    print(f"packages installed: {len(installed)} ({', '.join(installed)})")
    print(f"goal: p50 below {GOAL_P50_MS:.0f} ms -> {o50:.2f} ms: {'met' if o50 < GOAL_P50_MS else 'not met'}")


if __name__ == "__main__":
    asyncio.run(main())
