"""A seeded, bounded generator of debug sessions, on one kernel process.

Each seed writes two or three workbook modules holding a random call chain
(plain functions, loops, generators consumed by a loop or by sum(), methods,
recursion), picks breakpoints, and runs the chain here under a plain
``sys.settrace`` tracer that records every line event of those modules with
the frame it ran in. A walk over that record, with random commands (continue,
step into, over and out), breakpoint changes and evaluations at each pause,
says where each pause lands:

- a breakpoint's line pauses whatever the command;
- step into pauses at the next line;
- step over at the next line of the paused frame or of a frame it did not call;
- step out at the next line of a frame other than the paused one that it did
  not call.

The kernel then debugs the same chain with the same commands; every pause
must land where the walk says (module, function, line, reason, the frame's
int variables), every evaluation must give what the expression gives written
in a function that has the frame's variables, and the run must end with its
result and exactly one final message.

QELVORA_DEBUG_SEEDS picks other seeds (comma-separated).
"""
import asyncio
import os
import random
import sys
import types
from dataclasses import dataclass, field

import pytest

SEEDS = [int(s) for s in os.environ.get("QELVORA_DEBUG_SEEDS", "11,23,37,41,59").split(",")]
MAX_PAUSES = 14
EXPRESSIONS = [
    "[{a} + v for v in range(3)]",
    "sum(v * {b} for v in range(4))",
    "(lambda q: q + {a})({b})",
    "{{k: {a} - k for k in range(2)}}",
    "{a} * 2 + {b}",
    "[[{a} for _ in range(w)] for w in range(2)]",
]


# ---- the program ----------------------------------------------------------

def program(rng, tag):
    """{module name: source} and the entry point (module, function)."""
    names = [f"g{tag}_{k}" for k in range(rng.choice((2, 3)))]
    depth = rng.randint(3, 5)
    homes = [rng.choice(names) for _ in range(depth)]
    bodies = {name: [] for name in names}

    def call(i, arg):
        if i + 1 == depth:
            return f"({arg}) + 1"
        target = f"f{i + 1}"
        return f"{target}({arg})" if homes[i + 1] == homes[i] else f"{homes[i + 1]}.{target}({arg})"

    for i in range(depth):
        k = rng.randint(1, 9)
        kind = rng.choice(["plain", "loop", "gen_loop", "gen_sum", "method", "recursion"])
        if kind == "plain":
            text = (f"def f{i}(x):\n    a = x + {k}\n    b = {call(i, 'a')}\n    c = b - 1\n    return c\n")
        elif kind == "loop":
            text = (f"def f{i}(x):\n    total = 0\n    for i in range(2):\n"
                    f"        total += {call(i, 'i + x')}\n    return total\n")
        elif kind.startswith("gen"):
            text = (f"def f{i}_gen(x):\n    for j in range(2):\n        v = {call(i, 'j + x')}\n"
                    f"        yield v\n")
            if kind == "gen_loop":
                text += f"def f{i}(x):\n    s = 0\n    for w in f{i}_gen(x):\n        s += w\n    return s\n"
            else:
                text += f"def f{i}(x):\n    s = {k}\n    return s + sum(f{i}_gen(x))\n"
        elif kind == "method":
            text = (f"class C{i}:\n    def __init__(self, k):\n        self.k = k\n"
                    f"    def run(self, x):\n        r = {call(i, 'x + self.k')}\n        return r * 2\n"
                    f"def f{i}(x):\n    o = C{i}({k})\n    return o.run(x)\n")
        else:
            text = (f"def f{i}(x, depth=2):\n    if depth == 0:\n        return {call(i, 'x')}\n"
                    f"    s = f{i}(x + 1, depth - 1)\n    return s + depth\n")
        bodies[homes[i]].append(text)
    sources = {name: "".join(f"import {other}\n" for other in names if other != name) + "".join(bodies[name])
               for name in names}
    return sources, (homes[0], "f0")


def body_lines(source):
    """Lines of a source that can hold a pause (not imports, defs or class lines)."""
    return [n for n, line in enumerate(source.splitlines(), 1)
            if line.startswith(" ") and not line.lstrip().startswith(("def ", "class "))]


# ---- the plain tracer -----------------------------------------------------

@dataclass
class Event:
    frame: object
    chain: tuple   # the frames below it, innermost first
    module: str
    line: int
    function: str
    ints: dict     # its int variables, name -> value


def traced_run(sources, entry):
    """(result, every line event of the modules) of a plain run here."""
    modules = {}
    for name in sources:
        modules[name] = types.ModuleType(name)
        sys.modules[name] = modules[name]
    events, keep = [], []
    files = {f"<virtual:{name}>": name for name in sources}

    def tracer(frame, event, arg):
        if event == "line" and frame.f_code.co_filename in files:
            chain, f = [], frame.f_back
            while f is not None:
                chain.append(f)
                f = f.f_back
            keep.append(frame)
            events.append(Event(frame, tuple(chain), files[frame.f_code.co_filename], frame.f_lineno,
                                frame.f_code.co_name,
                                {k: v for k, v in frame.f_locals.items() if type(v) is int}))
        return tracer

    try:
        for name, source in sources.items():
            exec(compile(source, f"<virtual:{name}>", "exec"), modules[name].__dict__)
        func = getattr(modules[entry[0]], entry[1])
        sys.settrace(tracer)
        try:
            result = func(1)
        finally:
            sys.settrace(None)
    finally:
        for name in sources:
            sys.modules.pop(name, None)
    return result, events


def written_in_frame(expression, ints):
    """The expression's value in a function whose variables are ``ints``."""
    names = sorted(ints)
    namespace = {}
    exec(f"def probe({', '.join(names)}):\n    return {expression}\n", namespace)
    return repr(namespace["probe"](*(ints[n] for n in names)))


# ---- the walk -------------------------------------------------------------

@dataclass
class Pause:
    where: tuple                                  # module, function, line, reason
    ints: dict
    evaluations: list = field(default_factory=list)   # (expression, expected repr)
    breakpoints: list | None = None               # sent while paused, before the command
    command: str = "debug_continue"


def walk(rng, events, sources):
    """The initial breakpoints and the pauses with what is done at each."""
    spots = [(name, line) for name, source in sources.items() for line in body_lines(source)]
    breakpoints = set(rng.sample(spots, rng.randint(1, 3)))
    initial = sorted(breakpoints)
    pauses, mode, target = [], "debug_continue", None
    for e in events:
        if (e.module, e.line) in breakpoints:
            reason = "breakpoint"
        elif mode == "debug_step_into":
            reason = "step"
        elif mode in ("debug_step_over", "debug_step_out"):
            if e.frame is target:
                reason = "step" if mode == "debug_step_over" else None
            else:
                reason = None if target in e.chain else "step"
        else:
            reason = None
        if reason is None:
            continue
        pause = Pause((e.module, e.function, e.line, reason), e.ints)
        names = sorted(e.ints)
        if names and rng.random() < 0.6:
            expression = rng.choice(EXPRESSIONS).format(a=rng.choice(names), b=rng.choice(names))
            pause.evaluations.append((expression, written_in_frame(expression, e.ints)))
        if len(pauses) + 1 == MAX_PAUSES:
            pause.breakpoints, breakpoints = [], set()
            pause.command = "debug_continue"
        else:
            if rng.random() < 0.25:
                breakpoints = set(rng.sample(spots, rng.randint(0, 3)))
                pause.breakpoints = sorted(breakpoints)
            pause.command = rng.choice(["debug_continue"] + ["debug_step_into"] * 2 + ["debug_step_over"] * 2
                                       + ["debug_step_out"] * 2)
        mode, target = pause.command, e.frame
        pauses.append(pause)
    return initial, pauses


def as_entries(breakpoints):
    return [{"module": module, "line": line} for module, line in breakpoints]


# ---- the kernel -------------------------------------------------------------

@pytest.mark.parametrize("seed", SEEDS)
async def test_generated_debug_sessions(workbook_kernel, seed):
    rng = random.Random(seed)
    sources, entry = program(rng, seed)
    result, events = traced_run(sources, entry)
    initial, pauses = walk(rng, events, sources)
    described = f"seed {seed}: " + "\n".join(f"--- {name}\n{source}" for name, source in sources.items())

    peer = workbook_kernel.peer
    for name, source in sources.items():
        await workbook_kernel.load(name, source)
    request_id = f"gen{seed}"
    start = len(peer.frames)
    await peer.send({"type": "run_module", "module_name": entry[0], "function_name": entry[1],
                     "args": [{"type": "Int", "value": 1, "isSpec": False}], "request_id": request_id,
                     "workbook_id": "wb1", "debug": True, "breakpoints": as_entries(initial)})
    mark = start
    for n, pause in enumerate(pauses):
        got = await peer.wait_for(lambda f: f.get("type") in ("debug_paused", "debug_terminated"), start=mark)
        assert (got.get("module"), got.get("function"), got.get("line"), got.get("reason")) == pause.where, \
            f"pause {n} of {len(pauses)}\n{described}"
        ints = {v["name"]: v["value"] for v in got["locals"] if v["value_type"] == "int"}
        assert ints == {k: repr(v) for k, v in pause.ints.items()}, f"pause {n}\n{described}"
        for expression, expected in pause.evaluations:
            mark = len(peer.frames)
            await peer.send({"type": "debug_evaluate", "request_id": f"e{n}", "expression": expression})
            answer = await peer.wait_for_type("debug_evaluate_result", start=mark)
            assert (answer.get("success"), answer.get("result")) == (True, expected), \
                f"{expression} at pause {n}: {answer}\n{described}"
        if pause.breakpoints is not None:
            await peer.send({"type": "debug_update_breakpoints", "breakpoints": as_entries(pause.breakpoints)})
        mark = len(peer.frames)
        await peer.send({"type": pause.command})
    await peer.wait_for(lambda f: f.get("type") == "debug_terminated" and f.get("request_id") == request_id,
                        start=mark)
    await asyncio.sleep(0.1)
    after = peer.frames[mark:]
    assert not [f for f in after if f.get("type") == "debug_paused"], f"a pause too many\n{described}"
    mine = [f for f in peer.frames[start:] if f.get("request_id") == request_id]
    assert [f["type"] for f in mine][-2:] == ["result_output", "debug_terminated"]
    assert [f["type"] for f in mine].count("debug_terminated") == 1
    assert mine[-2]["content"] == f"Out: {result!r}\n"
    await workbook_kernel.still_answers()
