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
result and exactly one final message. Some walks are stopped at a random
pause instead: the run then ends with one final message and no result.

At random pauses the console also evaluates an expression that waits (for a
queue that a worksheet call then fills, while a cell is answered meanwhile)
or reads a workbook object (answered here as the add-in would); the walk then
goes on as before.

Each walk goes on with more runs on the same kernel, each stopped at a random
point: paused at a breakpoint, paused while the console waits for a queue,
running a loop, waiting in C code, or paused inside a finally body that holds
a lock (after a call there, or inside the function it calls, on the normal
way out or with an exception), inside with blocks (a class's __exit__, a
contextlib manager's finally, an ExitStack callback) and try/finally blocks
spread over the frames on the stack. Every one of them must end with one
final message, its cleanup run to its end innermost first, no line after the
point where it was stopped run, and every lock released for the next run;
and no later run may see an exception left by an earlier stop.

QELVORA_DEBUG_SEEDS picks other seeds (comma-separated).
"""
import asyncio
import os
import random
import sys
import types
from dataclasses import dataclass, field

import pytest

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")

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

@pytest.fixture
def workbook_kernel(shared_workbook_kernel):
    """The module's kernel process, shared by its tests."""
    return shared_workbook_kernel


@pytest.mark.parametrize("seed", SEEDS)
async def test_generated_debug_sessions(workbook_kernel, seed):
    rng = random.Random(seed)
    sources, entry = program(rng, seed)
    result, events = traced_run(sources, entry)
    initial, pauses = walk(rng, events, sources)
    described = f"seed {seed}: " + "\n".join(f"--- {name}\n{source}" for name, source in sources.items())
    stops = random.Random(-seed)  # its own, so the walks stay what they were
    stop_at = stops.randrange(len(pauses)) if pauses and stops.random() < 0.4 else None

    console = random.Random(seed * 7919)  # its own too
    peer = workbook_kernel.peer
    await workbook_kernel.load("gconsole", CONSOLE)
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
        if n == stop_at:
            mark = len(peer.frames)
            await peer.send({"type": "debug_stop"})
            break
        ints = {v["name"]: v["value"] for v in got["locals"] if v["value_type"] == "int"}
        assert ints == {k: repr(v) for k, v in pause.ints.items()}, f"pause {n}\n{described}"
        for expression, expected in pause.evaluations:
            mark = len(peer.frames)
            await peer.send({"type": "debug_evaluate", "request_id": f"e{n}", "expression": expression})
            answer = await peer.wait_for_type("debug_evaluate_result", start=mark)
            assert (answer.get("success"), answer.get("result")) == (True, expected), \
                f"{expression} at pause {n}: {answer}\n{described}"
        extra = console.random()
        if extra < 0.2:
            await waiting_evaluation(workbook_kernel, f"{seed}_{n}")
        elif extra < 0.35:
            await workbook_read(peer, f"{seed}_{n}")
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
    assert [f["type"] for f in mine].count("debug_terminated") == 1
    if stop_at is None:
        assert [f["type"] for f in mine][-2:] == ["result_output", "debug_terminated"]
        assert mine[-2]["content"] == f"Out: {result!r}\n"
    else:  # a stopped run has no result
        assert "result_output" not in [f["type"] for f in mine], f"stopped at pause {stop_at}\n{described}"
    await stopped_runs(workbook_kernel, stops, seed)
    await workbook_kernel.still_answers()


# ---- the console: waits and workbook reads ----------------------------------

CONSOLE = '''\
import queue
q = queue.Queue()
def put(item):
    q.put(item)
'''


async def waiting_evaluation(kernel, tag):
    """An evaluation that waits for a queue: the kernel answers a cell and a
    worksheet call meanwhile, the last of which fills the queue."""
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send({"type": "debug_evaluate", "request_id": f"wait{tag}",
                     "expression": "__import__('gconsole').q.get()"})
    cell = await kernel.request({"type": "execution_request", "code": f"{len(tag)} * 2", "request_id": f"cell{tag}"},
                                "execution_result")
    assert cell[-1]["result"] == repr(len(tag) * 2), cell
    assert not [f for f in peer.frames[start:] if f.get("request_id") == f"wait{tag}"]
    done = await kernel.request({"type": "custom_function_call", "module_name": "gconsole", "function_name": "put",
                                 "args": [{"type": "Str", "value": tag, "isSpec": False}], "request_id": f"put{tag}",
                                 "workbook_id": "wb1"}, "function_execution_result")
    assert done[-1]["status"] == "success", done
    answer = await peer.wait_for(lambda f: f.get("request_id") == f"wait{tag}", start=start)
    assert (answer["type"], answer.get("success"), answer.get("result")) == ("debug_evaluate_result", True, repr(tag))


async def workbook_read(peer, tag):
    """A workbook object read from the console gets the add-in's answer."""
    start = len(peer.frames)
    await peer.send({"type": "debug_evaluate", "request_id": f"read{tag}",
                     "expression": "__import__('qelvora').excel.Version"})
    request = await peer.wait_for(lambda f: f.get("type") == "sys_request", start=start)
    await peer.send({"type": "sys_response", "payload": {"requestId": request["payload"]["requestId"], "ok": True,
                                                         "result": {"type": "String", "value": tag, "isSpec": False}}})
    answer = await peer.wait_for(lambda f: f.get("request_id") == f"read{tag}", start=start)
    assert (answer.get("success"), answer.get("result")) == (True, repr(tag)), answer


# ---- stops at random points, run after run on the same kernel ---------------

STOPPED_RUNS = 4
CLEANUP = '''\
import contextlib, sys, threading
log = []
gate = threading.Event()
class Guard:
    def __init__(self, name):
        self.name = name
    def __enter__(self):
        log.append("enter " + self.name)
    def __exit__(self, *exc):
        log.append("exit " + self.name)
        log.append("exited " + self.name)
@contextlib.contextmanager
def managed(name):
    log.append("enter " + name)
    try:
        yield
    finally:
        log.append("exit " + name)
        log.append("exited " + name)
def stacked(name):
    log.append("enter " + name)
    stack = contextlib.ExitStack()
    stack.callback(log.append, "exited " + name)
    stack.callback(log.append, "exit " + name)
    return stack
def release():
    gate.set()
def reset():
    gate.clear()
    log.clear()
def logged():
    return repr(log)
def exc_info():
    return repr(sys.exc_info()[1])
locks = {}
waiting = __import__("queue").Queue()
def enter_locked(name):
    log.append("enter " + name)
    if not locks.setdefault(name, threading.Lock()).acquire(timeout=5):
        log.append("lock of " + name + " held")
def note(text):
    log.append(text)
def saved(name):
    log.append("saving " + name)
    log.append("saved " + name)
def release_lock(name):
    locks[name].release()
def held():
    return repr(sorted(name for name, lock in locks.items() if lock.locked()))
def feed():
    waiting.put(1)
'''
LAYERS = {"guard": "Guard({name!r})", "managed": "managed({name!r})", "stacked": "stacked({name!r})",
          "locked": None}
# gcleanup's lines inside saved(), which the finally of a locked layer calls
SAVED_LINES = [n for n, line in enumerate(CLEANUP.splitlines(), 1) if line.startswith('    log.append("sav')]


def block(layers, body, depth):
    """The lines of ``body`` inside ``layers`` (with blocks, or try/finally
    for a locked layer), indented ``depth`` levels."""
    indent = "    " * depth
    if not layers:
        return [indent + statement for statement in body]
    (kind, name), inner = layers[0], layers[1:]
    if kind != "locked":
        return [indent + f"with {LAYERS[kind].format(name=name)}:"] + block(inner, body, depth + 1)
    return ([indent + f"enter_locked({name!r})", indent + "try:"] + block(inner, body, depth + 1)
            + [indent + "finally:", indent + f"    note('exit {name}')", indent + f"    saved({name!r})",
               indent + f"    release_lock({name!r})", indent + f"    note('exited {name}')"])


def exit_lines(kind, name):
    if kind == "locked":
        return [f"exit {name}", f"saving {name}", f"saved {name}", f"exited {name}"]
    return [f"exit {name}", f"exited {name}"]





def stop_program(rng):
    """The source of a module whose ``run`` enters with blocks and try/finally
    blocks spread over calls and then pauses at a breakpoint (the console
    waiting there or not), runs a loop, waits, or pauses inside the innermost
    finally; how it is stopped, its breakpoint (module, line), and the log
    its cleanup leaves."""
    how = rng.choice(["paused", "evaluating", "running", "waiting", "finally", "finally"])
    layers = [(rng.choice(list(LAYERS)), f"w{k}") for k in range(rng.randint(1, 3))]
    if how == "finally":
        layers[-1] = ("locked", layers[-1][1])
    frames = [[layers[0]]]  # the layers each frame on the stack holds
    for layer in layers[1:]:
        if rng.random() < 0.5:
            frames.append([])
        frames[-1].append(layer)
    inner = {"paused": ["x = 1", "log.append('after')"],
             "evaluating": ["x = 1", "log.append('after')"],
             "running": ["print('running')", "n = 0", "while True:", "    n += 1"],
             "waiting": ["print('waiting')", "gate.wait(60)", "log.append('after')"],
             "finally": [rng.choice(["x = 1", "raise LookupError('failed')"])]}[how]
    lines = ["from gcleanup import Guard, managed, stacked, log, gate, enter_locked, note, saved, release_lock"]
    for n, group in enumerate(frames):
        lines.append(f"def frame{n}():" if n else "def run():")
        body = [f"frame{n + 1}()", "log.append('after')"] if n + 1 < len(frames) else inner
        lines.extend(block(group, body, 1))
    where = None
    if how in ("paused", "evaluating"):
        where = ("self", lines.index("    " * (len(frames[-1]) + 1) + "x = 1") + 1)
    elif how == "finally":
        # after a call in the finally, on a later call there, or inside the function it calls
        name = layers[-1][1]
        spot = rng.choice(["saved", "release", "inside"])
        if spot == "inside":
            where = ("gcleanup", rng.choice(SAVED_LINES))
        else:
            text = f"saved({name!r})" if spot == "saved" else f"release_lock({name!r})"
            where = ("self", next(i for i, line in enumerate(lines, 1) if line.strip() == text))
    expected = [f"enter {name}" for _, name in layers] + [line for kind, name in reversed(layers)
                                                          for line in exit_lines(kind, name)]
    return "\n".join(lines) + "\n", how, where, expected


async def plain_call(kernel, module, function):
    done = await kernel.request({"type": "run_module", "module_name": module, "function_name": function,
                                 "request_id": "plain", "workbook_id": "wb1", "debug": False},
                                "function_execution_result")
    return done[-1]["result"]["value"]


async def stopped_runs(kernel, rng, seed):
    """Runs stopped at random points, one after another on the kernel."""
    peer = kernel.peer
    await kernel.load("gcleanup", CLEANUP)
    for n in range(STOPPED_RUNS):
        text, how, where, expected = stop_program(rng)
        module, request_id = f"gstop{seed}_{n}", f"stop{seed}_{n}"
        described = f"seed {seed}, stopped run {n} ({how}, paused at {where}):\n{text}"
        await kernel.load(module, text)
        await plain_call(kernel, "gcleanup", "reset")
        breakpoints = [{"module": module if where[0] == "self" else where[0], "line": where[1]}] if where else []
        start = len(peer.frames)
        await peer.send({"type": "run_module", "module_name": module, "function_name": "run", "request_id": request_id,
                         "workbook_id": "wb1", "debug": True, "breakpoints": breakpoints})
        if where:
            await peer.wait_for(lambda f: f.get("type") == "debug_paused", start=start)
        else:
            await peer.wait_for(lambda f: f.get("request_id") == request_id and how in str(f.get("content")),
                                start=start)
        if how == "evaluating":  # the console waits: the kernel answers meanwhile, and the stop ends the wait
            await peer.send({"type": "debug_evaluate", "request_id": f"e{request_id}",
                             "expression": "__import__('gcleanup').waiting.get()"})
            await kernel.still_answers()
        await peer.send({"type": "debug_stop"})
        if how in ("waiting", "evaluating"):
            await peer.wait_for(lambda f: f == {"type": "debug_terminated", "workbook_id": "wb1"}, start=start)
            await plain_call(kernel, "gcleanup", "release" if how == "waiting" else "feed")
        if how == "evaluating":
            answer = await peer.wait_for(lambda f: f.get("request_id") == f"e{request_id}", start=start)
            assert answer.get("success") is False, (answer, described)
        await peer.wait_for(lambda f: f.get("type") == "debug_terminated" and f.get("request_id") == request_id,
                            start=start, timeout=10)
        await asyncio.sleep(0.1)
        mine = [f["type"] for f in peer.frames[start:] if f.get("request_id") == request_id]
        assert mine.count("debug_terminated") == 1 and "result_output" not in mine, (mine, described)
        assert not [f for f in peer.frames[start:] if f.get("type") == "debug_exception"], described
        assert await plain_call(kernel, "gcleanup", "logged") == repr(expected), described
        assert await plain_call(kernel, "gcleanup", "held") == "[]", described
    done = await kernel.request({"type": "run_module", "module_name": "gcleanup", "function_name": "exc_info",
                                 "request_id": "probe", "workbook_id": "wb1", "debug": True}, "debug_terminated")
    assert done[0]["content"] == "Out: 'None'\n"
