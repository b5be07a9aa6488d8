"""A kernel's resident memory under a long mixed workload.

One kernel process, connected to a WebSocket server on 127.0.0.1 that plays
the routing server, gets a steady mix of what a workbook and its editor send:
cells that print, worksheet-function calls, streams (some cancelled part
way), module updates of the module the calls use, and the editor's language
requests (completions of numpy, pandas and the workbook's module with an
unsaved draft, hover, signature help, diagnostics of a changing text). Every
request is checked to be answered exactly once.

Once a minute it prints the kernel's resident memory (VmRSS), its change
over the minute, the Python object count (gc.get_objects(), asked of the
kernel as a cell), the blocks Python's allocator holds, the modules in
parso's parser cache, and the requests sent so far; at the end, what
malloc_trim(0) gives back. At the end: the growth per
minute over the first and the last third of the run. Goal: the last third
grows by at most 0.5 MB/min (memory levels off), and no request goes
unanswered or is answered twice.

    python bench/soak.py [--minutes 30]

Not part of `scripts/bench`'s default run (it takes half an hour): run it by
name, `scripts/bench soak -- --minutes 30`.
"""
import argparse
import ast
import asyncio
import itertools
import json
import os
import random
import sys
import time

from peers import QueueServer

MODULE = '''
import time

VERSION = {version}


def double(n):
    """Twice n."""
    return 2 * n + 0 * VERSION


def ticks(count, pause):
    for i in range(count):
        print("tick", i)
        yield i
        time.sleep(pause)
'''

CELL = 'values = [i * i for i in range({n})]\nprint("cell", sum(values))\nsum(values)'
# Asked of the kernel once a minute: its Python object count, the blocks
# Python's allocator holds, and the modules parso's parser cache keeps (the
# trees jedi parsed).
PROBE = ("[len(__import__('gc').get_objects()), __import__('sys').getallocatedblocks(), "
         "sum(map(len, __import__('parso').cache.parser_cache.values()))]")
# At the end: what the C allocator gives back to the system when asked.
TRIM = "__import__('ctypes').CDLL('libc.so.6').malloc_trim(0)"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def value(n):
    return {"type": "Int", "value": n, "isSpec": False}


class Client:
    """Sends requests and collects each request's final message."""

    FINAL = {
        "execution_request": {"execution_result", "execution_error"},
        "custom_function_call": {"function_execution_result"},
        "completion_request": {"completion_response"},
        "hover_request": {"hover_response"},
        "signature_help_request": {"signature_help_response"},
        "diagnostic_request": {"diagnostic_response"},
    }

    def __init__(self, ws, inbox):
        self.ws, self.inbox = ws, inbox
        self.waiting = {}   # request id -> (future, final types)
        self.finals = {}    # request id -> count of final messages
        self.module_updates = 0
        self.updated = asyncio.Event()
        self.sent = 0
        self.ids = itertools.count()
        self.reader = asyncio.create_task(self.read())

    async def read(self):
        parts = {}  # chunk id -> the data of a long message's chunks so far
        while True:
            message = json.loads(await self.inbox.get())
            if message.get("type") == "chunk":
                parts.setdefault(message["chunk_id"], []).append(message["data"])
                if message["chunk_index"] < message["total_chunks"] - 1:
                    continue
                message = json.loads("".join(parts.pop(message["chunk_id"])))
            kind, rid = message.get("type"), message.get("request_id")
            if kind == "module_updated":
                self.module_updates -= 1
                self.updated.set()
            if kind == "streaming_function_result" and message.get("done"):
                self.finals[rid] = self.finals.get(rid, 0) + 1
            entry = self.waiting.get(rid)
            if entry and kind in entry[1]:
                self.finals[rid] = self.finals.get(rid, 0) + 1
                if not entry[0].done():
                    entry[0].set_result(message)

    async def send(self, message):
        self.sent += 1
        await self.ws.send(json.dumps(message))

    async def ask(self, kind, **fields):
        rid = f"soak-{next(self.ids)}"
        future = asyncio.get_running_loop().create_future()
        self.waiting[rid] = (future, self.FINAL[kind])
        await self.send({"type": kind, "request_id": rid, "workbook_id": "soak", **fields})
        try:
            return await asyncio.wait_for(future, 120)
        finally:
            del self.waiting[rid]

    async def update_module(self, version):
        self.module_updates += 1
        self.updated.clear()
        await self.send({"type": "update_module", "module_name": "soakmod", "code": MODULE.format(version=version)})
        while self.module_updates:
            await asyncio.wait_for(self.updated.wait(), 60)
            self.updated.clear()

    async def stream(self, count, cancel_after):
        rid = f"soak-stream-{next(self.ids)}"
        await self.send({"type": "execute_streaming_function", "request_id": rid, "workbook_id": "soak",
                         "module_name": "soakmod", "function_name": "ticks", "args": [value(count),
                                                                                      {"type": "Float",
                                                                                       "value": 0.05,
                                                                                       "isSpec": False}]})
        if cancel_after is not None:
            await asyncio.sleep(cancel_after)
            await self.send({"type": "cancel_streaming_function", "request_id": rid})
        return rid


async def editor(client, rng, n):
    draft = f"import soakmod\n\n\ndef draft_{n}(x):\n    return soakmod.double(x) + {n}\n"
    requests = [
        ("completion_request", {"code": "import numpy as np\nnp.", "line": 2, "column": 3}),
        ("completion_request", {"code": "import pandas as pd\ndf = pd.DataFrame()\ndf.", "line": 3, "column": 3}),
        ("completion_request", {"code": f"import draft\ndraft.dr", "line": 2, "column": 8,
                                "dirty_files": {"draft": draft}}),
        ("hover_request", {"code": "import soakmod\nsoakmod.double", "line": 2, "column": 10}),
        ("signature_help_request", {"code": "import soakmod\nsoakmod.double(", "line": 2, "column": 15}),
        ("diagnostic_request", {"code": draft + f"\nunused_{n} = undefined_{n}\n", "module_name": "draft"}),
    ]
    kind, fields = rng.choice(requests)
    answer = await client.ask(kind, **fields)
    assert answer.get("error") is None, answer


async def workbook(client, rng, n):
    choice = rng.randrange(10)
    if choice < 4:
        answer = await client.ask("execution_request", code=CELL.format(n=rng.randrange(100, 5000)))
        assert answer["type"] == "execution_result", answer
    elif choice < 8:
        answer = await client.ask("custom_function_call", module_name="soakmod", function_name="double",
                                  args=[value(n)])
        assert answer["result"]["value"] == 2 * n, answer
    elif choice < 9:
        await client.update_module(n)
    else:
        await client.stream(rng.randrange(5, 30), rng.choice([None, 0.3]))


async def run(minutes, seed):
    server = await QueueServer().start()
    env = dict(os.environ, QELVORA_SECURED="0", QELVORA_LOG_LEVEL="WARNING")
    kernel = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "qelvora_master.python_server.run_kernel", "--workbook-id", "soak",
        "--port", str(server.port), env=env)
    rng = random.Random(seed)
    try:
        ws, inbox = await asyncio.wait_for(server.connected.get(), 30)
        client = Client(ws, inbox)
        await client.update_module(0)
        began = time.monotonic()
        rows = []
        n = 0
        next_report = began
        print(f"{'min':>4} {'RSS MB':>8} {'change':>8} {'objects':>9} {'blocks':>9} {'parsed':>7} "
              f"{'requests':>9}", flush=True)
        while True:
            now = time.monotonic()
            if now >= next_report:
                probe = await client.ask("execution_request", code=PROBE)
                objects, blocks, parsed = ast.literal_eval(str(probe["result"]))
                rss = rss_kib(kernel.pid) / 1024
                change = rss - rows[-1][1] if rows else 0.0
                minute = round((now - began) / 60)
                rows.append((minute, rss, objects))
                print(f"{minute:4d} {rss:8.1f} {change:+8.1f} {objects:>9} {blocks:>9} {parsed:>7} "
                      f"{client.sent:9d}", flush=True)
                next_report += 60
                if now - began >= minutes * 60:
                    break
            n += 1
            # An editor and a workbook at once, a few times a second.
            await asyncio.gather(editor(client, rng, n), workbook(client, rng, n))
            await asyncio.sleep(rng.uniform(0.0, 0.1))
        await asyncio.sleep(2)  # the last streams end
        before = rss_kib(kernel.pid) / 1024
        await client.ask("execution_request", code=TRIM)
        print(f"malloc_trim(0) at the end: RSS {before:.1f} -> {rss_kib(kernel.pid) / 1024:.1f} MB")
        twice = {rid: count for rid, count in client.finals.items() if count != 1}
        assert not twice, f"answered more than once: {twice}"
    finally:
        kernel.kill()
        await kernel.wait()
        server.close()

    third = max(1, len(rows) // 3)

    def slope(part):
        (m0, r0, _), (m1, r1, _) = part[0], part[-1]
        return (r1 - r0) / max(1, m1 - m0)

    first, last = slope(rows[:third + 1]), slope(rows[-third - 1:])
    print(f"growth: first third {first:+.2f} MB/min, last third {last:+.2f} MB/min; "
          f"goal last third <= +0.5 MB/min: {'met' if last <= 0.5 else 'NOT met'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=30.0, help="how long the workload runs (default 30)")
    parser.add_argument("--seed", type=int, default=20261216)
    args = parser.parse_args()
    asyncio.run(run(args.minutes, args.seed))


if __name__ == "__main__":
    sys.exit(main())
