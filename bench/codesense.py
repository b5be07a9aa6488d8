"""The language services against plain jedi and pyflakes, in one run.

Prints each figure, its baseline measured in the same run, the ratio, the
goal and whether it was met:
  1. The cold first completion after construction (for reference, in ms).
  2. Warm `get_completions` on a 300-line module (the kernel's whole module
     map passed, as the kernel does) against `jedi.Script(...).complete` on
     the same text, position, path and project, both warm: p50 of each,
     goal ratio <= 1.2. Two positions: an attribute of an object of a class
     of the module, and an attribute of a standard library module. Each
     item carries its signature and docstring, which jedi computes on
     request; the floor line prints what asking jedi for them costs.
  3. `get_diagnostics` of a 1,000-line module against `pyflakes.api.check`
     alone on the same text: p50 of each, goal ratio <= 1.5.
  4. `get_completions` after a long text on the cursor's line (20 KB and
     80 KB of hex digits in quotes, then a dot) against jedi completing the
     same text and asked for the items' details: p50 of each, goal ratio
     <= 1.2 (what we add must not grow with the line).
  5. A kernel process: the answer time of a cell `1+1` sent while a cold
     `np.` completion runs (one cell at a time until the completion's
     answer is in) against the same cell on the idle kernel just before:
     p50 of each, goal: within 50 ms of idle (the worst is printed too).
  6. A kernel process where only the editor works: 300 warm completions of
     `df.` (a pandas frame named in the text), then 300 of `os.pa`, 5 a
     second; its resident memory at the start of each series and after 100,
     200 and 300 of them. Goal: the last 200 of each add at most 50 MB.
     Then the answer time of a cell that makes 3,000 lists after them
     against the same cell before them. Goal: within 100 ms of it.
  7. The same kernel: a warm completion of `df.` while a cell prints a line
     every 5 ms, and while a cell prints flat out, against the same
     completion with nothing else at work (rounds in turn): p50 of each,
     goal ratio <= 1.5.
The two sides alternate call by call, so that both see the same noise.
`--kernel-only` runs 5 to 7 alone. The kernel's memory is printed with that
of its child processes (the language services run in one of their own).
"""
import asyncio
import contextlib
import json
import io
import os
import sys
import time

from peers import QueueServer
from peers import percentile as pct

N_COMPLETE = 150
N_DIAG = 150
N_LONG_LINE = 7
WARMUP = 10

HELPERS = ('"""Helpers of the workbook."""\n\n\ndef scale(values, factor=2.0):\n'
           '    """Multiply every value by factor."""\n    return [v * factor for v in values]\n')


def make_module(n_lines, tail):
    """A module of n_lines: imports, classes with methods, functions with
    docstrings, and `tail` as its last lines."""
    out = ["import os", "import json", "import re", "from collections import OrderedDict, defaultdict",
           "import helpers", ""]
    i = 0
    while True:
        chunk = [f"class Model{i}:", f'    """Model number {i}."""', "",
                 f"    def __init__(self, value: int = {i}):", "        self.value = value",
                 f"        self.name = 'm{i}'", "",
                 f"    def compute_{i}(self, factor: float, *, offset: int = 0) -> float:",
                 '        """Compute with factor and offset."""', "        return self.value * factor + offset", "",
                 f"def helper_{i}(data: dict, key: str = 'k') -> list:", f'    """Helper {i}."""',
                 "    result = [data.get(key), helpers.scale([1, 2])]", "    for item in data:",
                 "        result.append(re.escape(str(item)))", "    return result", ""]
        if len(out) + len(chunk) > n_lines - len(tail):
            break
        out += chunk
        i += 1
    out += [f"# line {n}" for n in range(len(out) + 1, n_lines - len(tail) + 1)]
    return "\n".join(out + tail)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def verdict(ratio, goal):
    return f"ratio {ratio:5.2f}  goal <= {goal}  {'met' if ratio <= goal else 'NOT met'}"


@contextlib.asynccontextmanager
async def kernel_process():
    """A kernel process connected to a local peer: (the process, its socket, its inbox)."""
    server = await QueueServer().start()
    env = dict(os.environ, QELVORA_SECURED="0", QELVORA_LOG_LEVEL="WARNING")
    kernel = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "qelvora_master.python_server.run_kernel", "--workbook-id", "bench",
        "--port", str(server.port), env=env)
    try:
        ws, inbox = await asyncio.wait_for(server.connected.get(), 30)
        yield kernel, ws, inbox
    finally:
        kernel.kill()
        await kernel.wait()
        server.close()


async def cell_while_cold_completion():
    """Cell answer times on an idle kernel, then while a cold completion runs."""
    async with kernel_process() as (kernel, ws, inbox):
        cells, completed = {}, asyncio.Event()

        async def read():
            while True:
                message = json.loads(await inbox.get())
                if message.get("request_id") in cells and message["type"] == "execution_result":
                    cells.pop(message["request_id"]).set_result(time.perf_counter())
                elif message.get("request_id") == "cold" and (
                        message["type"] == "completion_response"
                        or message["type"] == "chunk" and message["chunk_index"] == message["total_chunks"] - 1):
                    completed.set()

        reader = asyncio.create_task(read())

        async def cell(n):
            cells[f"cell-{n}"] = answered = asyncio.get_running_loop().create_future()
            start = time.perf_counter()
            await ws.send(json.dumps({"type": "execution_request", "request_id": f"cell-{n}", "code": "1+1"}))
            return await asyncio.wait_for(answered, 60) - start

        idle = [await cell(n) for n in range(WARMUP + 40)][WARMUP:]
        began = time.perf_counter()
        await ws.send(json.dumps({"type": "completion_request", "request_id": "cold",
                                  "code": "import numpy as np\nnp.", "line": 2, "column": 3}))
        during = []
        while not completed.is_set():
            during.append(await cell(1000 + len(during)))
            await asyncio.sleep(0.01)
        cold = time.perf_counter() - began
        reader.cancel()
    p_idle, p_during = pct(idle, 50), pct(during, 50)
    extra = (p_during - p_idle) * 1e3
    print(f"cell 1+1 while a cold np. completion runs ({cold:.1f} s, {len(during)} cells): p50 "
          f"{p_during * 1e3:6.1f} ms (worst {max(during) * 1e3:6.1f} ms) vs idle {p_idle * 1e3:6.1f} ms: "
          f"{extra:+6.1f} ms  goal <= +50 ms  {'met' if extra <= 50 else 'NOT met'}")


EDITOR_TEXT = "import os\nimport pandas as pd\ndf = pd.DataFrame({'a': [1, 2]})\n"
MEMORY_SERIES = 300
MEMORY_PACE = 0.2  # seconds between two completions
MEMORY_GOAL_MB = 50
PRINT_ROUNDS = 8
PRINT_GOAL = 1.5
# Prints until STOP is set: a line every `every` seconds (0: flat out).
PRINTER = """
import threading, time
STOP = threading.Event()
def printing(every):
    STOP.clear()
    n = 0
    while not STOP.is_set():
        n += 1
        print(f"line {n} of a cell that logs its progress")
        if every:
            time.sleep(every)
"""


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024


def children_mb(pid):
    """The resident memory of the processes a process started (a kernel's
    language services, where they run in a process of their own)."""
    found = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as children:
            found.update(int(c) for c in children.read().split())
    return sum(resident_mb(c) for c in found)


async def editor_beside_user_code():
    """Memory and completion times of the editor's requests on a kernel process."""
    async with kernel_process() as (kernel, ws, inbox):
        waiting, parts = {}, {}

        async def read():
            while True:
                message = json.loads(await inbox.get())
                if message.get("type") == "chunk":  # a long answer comes in chunks
                    parts.setdefault(message["chunk_id"], []).append(message["data"])
                    if message["chunk_index"] < message["total_chunks"] - 1:
                        continue
                    message = json.loads("".join(parts.pop(message["chunk_id"])))
                future = waiting.get(message.get("request_id"))
                if future is not None and message["type"] in ("execution_result", "completion_response"):
                    waiting.pop(message["request_id"]).set_result((time.perf_counter(), message))

        reader = asyncio.create_task(read())
        counter = iter(range(10 ** 9))

        async def send(message):
            request_id = f"r{next(counter)}"
            waiting[request_id] = answered = asyncio.get_running_loop().create_future()
            await ws.send(json.dumps({**message, "request_id": request_id}))
            return request_id, answered

        async def ask(message):
            start = time.perf_counter()
            _, answered = await send(message)
            end, reply = await asyncio.wait_for(answered, 120)
            return end - start, reply

        def completion(typed):
            return {"type": "completion_request", "code": EDITOR_TEXT + typed, "line": 4, "column": len(typed)}

        # A cell that makes a few thousand objects: enough for the collector to start a collection.
        cell = {"type": "execution_request", "code": "len([[n] for n in range(3000)])"}
        for _ in range(3):
            took, reply = await ask(completion("df."))
            assert reply["error"] is None and reply["completions"], reply
        before = sorted([(await ask(cell))[0] for _ in range(20)])[10]

        # 6. Memory while only the editor works.
        for typed in ("df.", "os.pa"):
            own, child = [resident_mb(kernel.pid)], [children_mb(kernel.pid)]
            for n in range(1, MEMORY_SERIES + 1):
                began = time.perf_counter()
                took, reply = await ask(completion(typed))
                assert reply["error"] is None and reply["completions"], reply
                if n % 100 == 0:
                    own.append(resident_mb(kernel.pid))
                    child.append(children_mb(kernel.pid))
                await asyncio.sleep(max(0.0, MEMORY_PACE - (time.perf_counter() - began)))
            marks = [a + b for a, b in zip(own, child)]
            added = marks[-1] - marks[1]
            print(f"resident memory, {MEMORY_SERIES} completions of {typed:6s} 5 a second: "
                  f"{' -> '.join(f'{m:.0f}' for m in marks)} MB (kernel {' -> '.join(f'{m:.0f}' for m in own)}, "
                  f"its child processes {' -> '.join(f'{m:.0f}' for m in child)}); the last 200 added "
                  f"{added:+6.1f} MB  goal <= {MEMORY_GOAL_MB} MB  {'met' if added <= MEMORY_GOAL_MB else 'NOT met'}")
        after = (await ask(cell))[0]
        extra = (after - before) * 1e3
        print(f"cell of 3,000 lists after the completions: {after * 1e3:7.1f} ms vs {before * 1e3:6.1f} ms before them: "
              f"{extra:+7.1f} ms  goal <= +100 ms  {'met' if extra <= 100 else 'NOT met'}")

        # 7. Completions while a cell prints.
        await ask({"type": "execution_request", "code": PRINTER})
        samples = {"idle": [], "a line every 5 ms": [], "flat out": []}
        for _ in range(PRINT_ROUNDS):
            for kind in samples:
                printer = None
                if kind != "idle":
                    _, printer = await send({"type": "execution_request",
                                             "code": f"printing({0.005 if kind != 'flat out' else 0})"})
                    await asyncio.sleep(0.2)  # under way
                took, reply = await ask(completion("df."))
                assert reply["error"] is None and reply["completions"], reply
                samples[kind].append(took)
                if printer is not None:
                    await ask({"type": "execution_request", "code": "STOP.set()"})
                    await asyncio.wait_for(printer, 120)
        reader.cancel()
    p_idle = pct(samples["idle"], 50)
    for kind in ("a line every 5 ms", "flat out"):
        p = pct(samples[kind], 50)
        print(f"warm df. completion while a cell prints {kind:17s}: p50 {p * 1e3:7.1f} ms vs idle "
              f"{p_idle * 1e3:6.1f} ms  {verdict(p / p_idle, PRINT_GOAL)}")


def main():
    import jedi
    import pyflakes.api
    import pyflakes.reporter

    from qelvora_master.python_server import codesense

    if "--kernel-only" not in sys.argv[1:]:
        direct(jedi, pyflakes, codesense)

    # 5. The kernel answers while the language services work.
    asyncio.run(cell_while_cold_completion())

    # 6 and 7. The editor's requests beside user code, and alone.
    asyncio.run(editor_beside_user_code())


def direct(jedi, pyflakes, codesense):
    """1 to 4: the language services called directly, in this process."""
    position_tails = {
        "object attribute (m.)": ["def main():", "    m = Model0(3)", "    m."],
        "module attribute (json.)": ["def main():", "    text = json.dumps({'a': 1})", "    json."],
    }
    first_code = make_module(300, position_tails["object attribute (m.)"])
    first_lines = first_code.split("\n")

    # 1. Cold: construction, then the first completion (it waits for the warm-up).
    construct_time, cs = timed(codesense.CodeSense)
    first_time, first = timed(lambda: cs.get_completions(
        first_code, len(first_lines), len(first_lines[-1]), "bench_main",
        {"helpers": HELPERS, "bench_main": first_code}))
    assert first["error"] is None and first["completions"], first
    print(f"cold: construction {construct_time * 1e3:7.1f} ms, first completion after it "
          f"{first_time * 1e3:7.1f} ms (for reference)")

    # 2. Warm completions against plain jedi on the same text, path and project.
    script_path = os.path.join(cs._temp_dir.name, "bench_main.py")
    for label, tail in position_tails.items():
        code = make_module(300, tail)
        lines = code.split("\n")
        line, column = len(lines), len(lines[-1])
        modules = {"helpers": HELPERS, "bench_main": code}

        def ours():
            return cs.get_completions(code, line, column, "bench_main", modules)

        def plain():
            return jedi.Script(code=code, path=script_path, project=cs._jedi_project).complete(
                line=line, column=column)

        def floor():
            # What the items' details cost in jedi itself: each shown item's
            # signatures (functions) and docstring, asked of jedi directly.
            for completion in plain():
                if not completion.name.startswith("_"):
                    if completion.type == "function":
                        completion.get_signatures()
                    completion.docstring()

        ours_samples, plain_samples, floor_samples = [], [], []
        for i in range(WARMUP + N_COMPLETE):
            t_ours, result = timed(ours)
            t_plain, completions = timed(plain)
            t_floor, _ = timed(floor)
            if i >= WARMUP:
                ours_samples.append(t_ours)
                plain_samples.append(t_plain)
                floor_samples.append(t_floor)
        assert result["error"] is None and result["completions"]
        p_ours, p_plain, p_floor = pct(ours_samples, 50), pct(plain_samples, 50), pct(floor_samples, 50)
        print(f"warm completion, {label:26s} 300 lines, {len(result['completions']):3d} items "
              f"(jedi {len(completions)}): p50 {p_ours * 1e3:7.2f} ms vs jedi {p_plain * 1e3:7.2f} ms  "
              f"{verdict(p_ours / p_plain, 1.2)}")
        print(f"    floor with the items' details asked of jedi directly: p50 {p_floor * 1e3:7.2f} ms "
              f"(ratio {p_floor / p_plain:5.2f} to jedi; ours {p_ours / p_floor:5.2f} of it)")

    # 3. Diagnostics against pyflakes alone.
    code = make_module(1000, ["def main():", "    unused = undefined_name", "    return os.sep"])
    assert len(code.split("\n")) == 1000

    def plain_check():
        reporter = pyflakes.reporter.Reporter(io.StringIO(), io.StringIO())
        return pyflakes.api.check(code, "<bench_main>", reporter)

    ours_samples, plain_samples = [], []
    for i in range(WARMUP + N_DIAG):
        t_ours, result = timed(lambda: cs.get_diagnostics(code, "bench_main"))
        t_plain, _ = timed(plain_check)
        if i >= WARMUP:
            ours_samples.append(t_ours)
            plain_samples.append(t_plain)
    assert result["error"] is None and result["diagnostics"]
    p_ours, p_plain = pct(ours_samples, 50), pct(plain_samples, 50)
    print(f"diagnostics, 1000 lines, {len(result['diagnostics'])} markers: p50 {p_ours * 1e3:7.2f} ms "
          f"vs pyflakes {p_plain * 1e3:7.2f} ms  {verdict(p_ours / p_plain, 1.5)}")

    # 4. A long text before the cursor.
    for kb in (20, 80):
        line_text = "blob = '" + "0123456789abcdef" * (kb * 64) + "'."
        code = "import os\n" + line_text

        def ours():
            return cs.get_completions(code, 2, len(line_text))

        def plain_with_details():
            completions = jedi.Script(code=code).complete(line=2, column=len(line_text))
            for completion in completions:
                if not completion.name.startswith("_"):
                    if completion.type == "function":
                        completion.get_signatures()
                    completion.docstring()
            return completions

        ours_samples, plain_samples = [], []
        for i in range(1 + N_LONG_LINE):
            t_ours, result = timed(ours)
            t_plain, _ = timed(plain_with_details)
            if i >= 1:
                ours_samples.append(t_ours)
                plain_samples.append(t_plain)
        assert result["error"] is None and result["completions"], result
        p_ours, p_plain = pct(ours_samples, 50), pct(plain_samples, 50)
        print(f"completion after {kb} KB on the line: p50 {p_ours * 1e3:8.1f} ms vs jedi with details "
              f"{p_plain * 1e3:8.1f} ms  {verdict(p_ours / p_plain, 1.2)}")
    cs.cleanup()


if __name__ == "__main__":
    sys.exit(main())
