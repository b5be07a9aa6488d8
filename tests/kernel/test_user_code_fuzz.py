"""A seeded, bounded fuzz of what user code does, on one kernel process.

Requests of every kind that runs user code go out in waves of overlapping
calls. Their user code prints from its worker thread, from threads of its own
and from an event loop it runs, redirects stdout, configures logging, keeps
objects, imports workbook modules, returns values whose repr raises, and
raises every kind of exception before, during or after its output. Meanwhile
the peer saves and deletes the imported modules, cancels streams, stops debug
runs and asks for the object registry and makes the editor's language
requests (completions, cold ones of large packages included, hover,
signature help, diagnostics).

The peer then checks the protocol's promises for every request: exactly one
final message, nothing of it after that, output that holds nothing of another
call nor any of the kernel's own log lines, no import that fails with a bare
KeyError, a stopped debug run that ends at its next line; and at the end, the
kernel still answers and output from a background thread still reaches the
peer. Some calls hand work to pools all calls share (every thread pool kind of
the standard library, their result callbacks, another thread's event loop,
a pool that runs work in a copy of the caller's context), some check what
the standard streams answer and read standard input, some flood the output
flat out for seconds from a thread they join,
and some streams do so after each item: every request is still
answered within ANSWER_BOUND seconds beyond what its own code takes, and every stdout or stderr
message that holds a request's marker carries that request's id (or none, for
a thread that may outlive its call). The language requests are answered in
the order they were asked, each once, within LANGUAGE_BOUND seconds (they
wait for one another), and never hold up the other requests. Every broken
promise is reported with the request that broke it.

A second fuzz sends cells written with "; " and any blanks after it, whose
statements on later lines raise: each cell's error and the lines its
traceback names are those plain Python reports for the same text.

QELVORA_FUZZ_SEED picks another seed, QELVORA_FUZZ_REQUESTS another count.
"""
import asyncio
import contextlib
import gc
import io
import json
import os
import random
import re
import time
import traceback
from dataclasses import dataclass, field

import pytest

from .conftest import ENDINGS, end_kernel, whole_messages

SEED = int(os.environ.get("QELVORA_FUZZ_SEED", "20261215"))
REQUESTS = int(os.environ.get("QELVORA_FUZZ_REQUESTS", "72"))
WAVE = 6               # requests running at once
WAVE_TIMEOUT = 2.0     # seconds a wave waits for its answers before the next one starts
SETTLE_TIMEOUT = 10.0  # seconds the last answers have at the end
TIME_BUDGET = 45.0     # seconds of waves; the waves still to go are left out
SLOW_MODULES = 3       # workbook modules that calls import while the peer saves or deletes them
TICKS = 150            # lines a debug run prints, one per loop turn
STOPPED_TICKS = 6000   # lines a debug run the peer stops would print (30 s) if the stop never reached it
FLOOD_SECONDS = 3.0    # how long a flooding thread prints, flat out
ANSWER_BOUND = 3.0     # seconds from a request's sending to its final message beyond what its own code takes,
                       # on a machine that gives the kernel and the peer the CPU they ask for (see CpuShare)
MOST_SLOWDOWN = 4.0    # the most the bound grows on a busy machine
LANGUAGE_BOUND = 90.0  # seconds a language request may wait behind the others, cold completions included
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
if SANITIZED:
    ANSWER_BOUND *= 4  # every step, the peer's reading included, runs several times slower there
    LANGUAGE_BOUND *= 4

DRIVER = '''
import asyncio
import contextlib
import contextvars
import io
import logging
import multiprocessing.dummy
import queue
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from multiprocessing.pool import ThreadPool

import qelvora

# Shared by every call: their threads are started by whichever calls use them first.
POOL = ThreadPoolExecutor(2)
TPOOL = ThreadPool(2)
DPOOL = multiprocessing.dummy.Pool(2)
LOOP = asyncio.new_event_loop()
threading.Thread(target=LOOP.run_forever, daemon=True).start()
CONTEXT_TASKS = queue.SimpleQueue()


def serve_in_context():
    while True:
        ctx, fn, arg, done = CONTEXT_TASKS.get()
        ctx.run(fn, arg)
        done.set()


threading.Thread(target=serve_in_context, daemon=True).start()


def context_pool(fn, arg):
    """A library's pool that runs each task in a copy of its caller's context."""
    done = threading.Event()
    CONTEXT_TASKS.put((contextvars.copy_context(), fn, arg, done))
    done.wait(10)


def check_streams(token):
    """What libraries ask of the standard streams, and a read of standard input."""
    try:
        for stream in (sys.stdin, sys.stdout, sys.stderr):
            assert stream.encoding.lower() == "utf-8" and stream.errors and not stream.isatty(), stream
            try:
                stream.fileno()
                raise AssertionError(f"{stream!r} has a file number")
            except io.UnsupportedOperation:
                pass
        "é".encode(sys.stdout.encoding)
        logging.StreamHandler(sys.stderr).stream.encoding.lower()
    except Exception as e:
        print(token, "CHECK FAILED:", repr(e))
    try:
        input(token + " prompt ")
        print(token, "CHECK FAILED: input answered")
    except EOFError as e:
        if "no input here" not in str(e):
            print(token, "CHECK FAILED:", repr(e))


class Boom(BaseException):
    pass


class BadRepr:
    def __repr__(self):
        raise RuntimeError("repr fails")
    __str__ = __repr__


class UsesKeeper:
    def __del__(self):
        qelvora._kernel_instance.get_object("fz")


async def cancelled_task():
    task = asyncio.ensure_future(asyncio.sleep(10))
    await asyncio.sleep(0)
    task.cancel()
    await task


async def printer(text):
    await asyncio.sleep(0)
    print(text)


def late(text, delay):
    time.sleep(delay)
    print(text)


def flood(text, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        print(text)


def late_redirect(delay):
    with contextlib.redirect_stdout(io.StringIO()):
        time.sleep(delay)


def act(code):
    scope = dict(globals())
    exec(code, scope)
    return scope.get("result")


def call(code):
    return act(code)


def event(code):
    act(code)


def runner():
    def run(code):
        return act(code)
    return run


def stream(before, per_item, after, cleanup, count):
    try:
        act(before)
        for i in range(count):
            yield i
            act(per_item)
        act(after)
    finally:
        act(cleanup)
'''

SLOW_MODULE = "import time\ntime.sleep(0.05)\nVALUE = {n}\n"

# What user code does, as source lines; {t} is the request's token.
OUTPUT = {
    "print": 'print("{t} print")',
    "stderr": 'print("{t} stderr", file=sys.stderr)',
    "write": 'sys.stdout.write("{t} write\\n")',
    "thread": 'thread_ = threading.Thread(target=print, args=("{t} thread",))\nthread_.start()\nthread_.join()',
    "late thread": 'threading.Thread(target=late, args=("{t} late", {delay}), daemon=True).start()',
    "flood thread": 'thread_ = threading.Thread(target=flood, args=("{t} flood", %s))\nthread_.start()\nthread_.join()'
                    % FLOOD_SECONDS,
    "event loop": 'asyncio.run(printer("{t} loop"))',
    "shared pool": 'POOL.submit(print, "{t} pool").result()\nlist(POOL.map(print, ["{t} pool map"]))',
    "thread pool": 'TPOOL.apply(print, ("{t} tpool apply",))\nTPOOL.map(print, ["{t} tpool map"])\n'
                   'list(TPOOL.imap_unordered(print, ["{t} tpool imap"]))\n'
                   'TPOOL.apply_async(str, ("{t} tpool callback",), callback=print).get(10)',
    "dummy pool": 'DPOOL.starmap(print, [("{t} dummy",)])\nlist(DPOOL.imap(print, ["{t} dummy imap"]))',
    "loop thread": 'asyncio.run_coroutine_threadsafe(printer("{t} loop thread"), LOOP).result(10)',
    "to_thread": 'asyncio.run(asyncio.to_thread(print, "{t} to_thread"))',
    "context pool": 'context_pool(print, "{t} context pool")',
    "stream checks": 'check_streams("{t}")',
    "redirect": 'with contextlib.redirect_stdout(io.StringIO()):\n    print("{t} hidden")',
    "late redirect": 'threading.Thread(target=late_redirect, args=({delay},), daemon=True).start()',
    "logging": 'logging.basicConfig()\nlogging.getLogger("fz").warning("{t} logged")',
    "keeper": 'qelvora._kernel_instance.save_object("fz", UsesKeeper())\n'
              'qelvora._kernel_instance.save_object("fz", 1)',
    "bad repr kept": 'try:\n    qelvora._kernel_instance.save_object("fz_bad", BadRepr())\n'
                     'except RuntimeError:\n    pass',
    "import": 'try:\n    __import__("fzmod_{module}")\nexcept ImportError:\n    pass',
}
RAISE = {
    "ValueError": 'raise ValueError("{t} value")',
    "BaseException subclass": 'raise Boom("{t} boom")',
    "CancelledError": 'raise asyncio.CancelledError()',
    "cancelled task": 'asyncio.run(cancelled_task())',
    "GeneratorExit": 'raise GeneratorExit()',
    "KeyboardInterrupt": 'raise KeyboardInterrupt()',
    "SystemExit": 'raise SystemExit(0)',
    "exit": 'exit()',
}
RESULT = {"value": "result = 7", "bad repr": "result = BadRepr()"}

# The message that ends each kind of request.
FINAL = {
    "execution_request": ("execution_result", "execution_error"),
    "custom_function_call": ("function_execution_result",),
    "run_module": ("function_execution_result",),
    "event_execution": ("event_execution_result",),
    "python_function_call": ("python_function_result",),
    "execute_streaming_function": ("streaming_function_result",),
    "debug_run": ("debug_terminated", "execution_error"),
}
# The editor's language requests: (message type, fields). A large package's
# first completion works for seconds (cold): the fuzz asks for numpy's in its
# first wave and for pandas' in its second, of a kernel whose parser cache
# starts empty.
LANGUAGE = {
    "completion": ("completion_request", {"code": "import fz\nfz.ca", "line": 2, "column": 5}),
    "cold numpy completion": ("completion_request", {"code": "import numpy as np\nnp.", "line": 2, "column": 3}),
    "cold pandas completion": ("completion_request", {"code": "import pandas as pd\npd.", "line": 2, "column": 3}),
    "hover": ("hover_request", {"code": "import fz\nfz.call", "line": 2, "column": 5}),
    "signature help": ("signature_help_request", {"code": "import fz\nfz.call(", "line": 2, "column": 8}),
    "diagnostics": ("diagnostic_request", {"code": "import os\nx = undefined_name\n", "module_name": "fz_draft"}),
}
KINDS = list(FINAL)
FINAL.update({kind: (kind.replace("_request", "_response"),) for kind, _ in LANGUAGE.values()})
# Not under the sanitizers: there a cold completion (the parser, in Python)
# takes minutes and checks nothing of the kernel's own code that the warm
# ones do not.
COLD = [] if SANITIZED else ["cold numpy completion", "cold pandas completion"]

TOKEN = re.compile(r"@@(fz-\d+)@@")
KERNEL_LINE = re.compile(r"\[(Kernel|TIMING|LSP|InMemoryModuleLoader|IdeLink)\]")
KEY_ERROR = re.compile(r"KeyError: 'fzmod_\d+'")
# Markers printed by a thread that may still run once its call has ended: such
# output may go to the console (no request id), never to another call.
OUTLIVING = re.compile(r"@@fz-\d+@@ late")


def string(text):
    return {"type": "String", "value": text, "isSpec": False}


def int_(n):
    return {"type": "Int", "value": n, "isSpec": False}


@dataclass
class Request:
    rid: str
    kind: str
    message: dict
    plan: list                 # what its user code does, in order
    sent_at: float = 0.0
    answered_at: float = 0.0   # when its final message reached the peer
    takes: float = 0.0         # seconds its own code runs at least (floods, ticks)
    stopped_at: int = -1       # a debug run the peer stopped: how many frames the peer had then


class CpuShare:
    """How much CPU the kernel and the peer get, from the scheduler's own
    accounting of their threads: the time each ran on a CPU and the time it
    was ready to run but waited for one (Linux's schedstat). On a machine
    whose every core is busy, each hand-off of the interpreter lock between
    the kernel's threads waits for a CPU, and so does the peer's reading:
    answers come later in proportion. ``slowdown()`` is what the threads ran
    and waited over what they ran (1 on a quiet machine), capped at
    MOST_SLOWDOWN, so that a request that waits behind a long language
    request or behind another call's output still breaks the bound."""

    def __init__(self, pids):
        self.pids = pids
        self.last = {}   # (pid, thread id) -> (ran, waited) when last read, in ns
        self.ran = 0     # ns on a CPU since the first reading, summed over the threads
        self.waited = 0  # ns ready to run without a CPU, likewise

    def read(self):
        for pid in self.pids:
            try:
                threads = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            for tid in threads:
                try:
                    with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                        ran, waited = map(int, f.read().split()[:2])
                except (OSError, ValueError):
                    continue  # the thread has ended, or no schedstat here
                before = self.last.get((pid, tid))
                self.last[(pid, tid)] = (ran, waited)
                if before is not None:
                    self.ran += ran - before[0]
                    self.waited += waited - before[1]

    async def follow(self, interval=0.25):
        """Reads every ``interval`` seconds (what a thread did since the last
        reading is lost when it ends in between)."""
        while True:
            self.read()
            await asyncio.sleep(interval)

    def slowdown(self):
        self.read()
        return min(MOST_SLOWDOWN, (self.ran + self.waited) / self.ran) if self.ran else 1.0


@dataclass
class Violations:
    found: dict = field(default_factory=dict)
    kinds: dict = field(default_factory=dict)

    def add(self, promise, request, detail):
        where = f"{request.rid} ({request.kind}: {', '.join(request.plan)})" if request else "-"
        self.found.setdefault(promise, []).append(f"{where}: {detail}")
        if request:
            raised = next((step for step in request.plan if step.startswith("raise ")), "no raise")
            counts = self.kinds.setdefault(promise, {})
            key = f"{request.kind}, {raised.rsplit(' ', 1)[0] if raised != 'no raise' else raised}"
            counts[key] = counts.get(key, 0) + 1

    def report(self):
        lines = [f"seed {SEED}: {sum(map(len, self.found.values()))} broken promises"]
        for promise, cases in self.found.items():
            lines.append(f"- {promise}: {len(cases)}")
            if promise in self.kinds:
                lines.append(f"    by request kind and raise: {dict(sorted(self.kinds[promise].items()))}")
            lines += [f"    {case[:600]}" for case in cases[:4]]
        return "\n".join(lines)


def snippet(rng, token, actions, raised, position, result=None):
    """Source of one piece of user code: the actions, with the raise (if any)
    before, among or after them, then the result."""
    lines = []
    for action in actions:
        lines.append(OUTPUT[action].format(t=token, delay=round(rng.uniform(0.0, 0.3), 3),
                                           module=rng.randrange(SLOW_MODULES)))
    if raised:
        at = {"before": 0, "during": rng.randint(0, len(lines)), "after": len(lines)}[position]
        lines.insert(at, RAISE[raised].format(t=token))
    if result:
        lines.append(RESULT[result])
    return "\n".join(lines) + "\n"


def make_request(rng, n, callable_id):
    rid = f"fz-{n}"
    token = f"@@{rid}@@"
    kind = rng.choice(KINDS)
    actions = rng.sample(list(OUTPUT), rng.randint(0, 4))
    raised = rng.choice([None, None, *RAISE])
    position = rng.choice(["before", "during", "after"])
    result = rng.choice(list(RESULT))
    plan = [*actions, *([f"raise {raised} {position}"] if raised else []), f"result {result}"]
    base = {"request_id": rid, "workbook_id": "wb1"}
    if kind == "execution_request":
        code = snippet(rng, token, actions, raised, position, result)
        message = {"type": kind, **base, "code": f"import fz\nfz.call({code!r})"}
    elif kind in ("custom_function_call", "run_module"):
        code = snippet(rng, token, actions, raised, position, result)
        message = {"type": kind, **base, "module_name": "fz", "function_name": "call", "args": [string(code)]}
    elif kind == "event_execution":
        code = snippet(rng, token, actions, raised, position)
        message = {"type": kind, **base, "module_name": "fz", "function_name": "event", "args": [string(code)]}
    elif kind == "python_function_call":
        code = snippet(rng, token, actions, raised, position, result)
        message = {"type": kind, **base, "callable_id": callable_id, "args": [string(code)]}
    elif kind == "execute_streaming_function":
        cancelled = rng.random() < 0.4  # once its first item is in, while it waits for the next
        parts = {"before": "", "during": "", "after": ""}
        if raised:  # a cancelled stream raises only if it ends before its cancel
            position = "after" if cancelled else position
            parts[position] = RAISE[raised].format(t=token)
            plan[len(actions)] = f"raise {raised} {position}"
        before = snippet(rng, token, actions, None, None) + parts["before"]
        per_item = f'print("{token} item")\n' + parts["during"]
        if rng.random() < 0.5:  # a stream that prints a lot per item
            per_item = f'flood("{token} item", {FLOOD_SECONDS / 4})\n' + per_item
            plan.append("floods per item")
        cleanup = f'print("{token} cleanup")\n'
        count = rng.randint(0, 3)
        if cancelled:
            count = 5
            per_item += "time.sleep(0.03)\n"
            plan.append("cancelled")
        plan.append(f"{count} items")
        message = {"type": kind, **base, "module_name": "fz", "function_name": "stream",
                   "args": [string(before), string(per_item), string(parts["after"]), string(cleanup), int_(count)]}
    else:  # a debug run that ticks; stopped by the peer in some cases
        code = snippet(rng, token, actions, raised, position)
        stopped = rng.random() < 0.5
        # A run the peer stops ticks on until the stop reaches it, however
        # late a busy machine lets the kernel read it.
        ticks = STOPPED_TICKS if stopped else TICKS
        # Each tick says when it was printed (the clock both processes share).
        code += (f"for i_ in range({ticks}):\n    try:\n        print('{token} tick', time.monotonic())\n"
                 f"    except Exception:\n        pass\n    time.sleep(0.005)\n")
        message = {"type": "run_module", **base, "module_name": "fz", "function_name": "call", "debug": True,
                   "args": [string(code)]}
        if stopped:
            plan.append("stopped")
    takes = FLOOD_SECONDS if "flood thread" in actions else 0.0
    if kind == "debug_run":
        takes += TICKS * 0.005
    elif "floods per item" in plan:
        takes += (1 if "cancelled" in plan else count) * FLOOD_SECONDS / 4
    return Request(rid, kind, message, plan, takes=takes)


def is_final(request, frame):
    if frame.get("type") == "chunk":  # a long message comes in chunks: its last one ends it
        return frame.get("original_type") in FINAL[request.kind] and frame.get("chunk_index") == frame.get(
            "total_chunks", 0) - 1
    if frame.get("type") not in FINAL[request.kind]:
        return False
    return request.kind != "execute_streaming_function" or frame.get("done") is True


def texts_of(frame):
    """The texts of a message that user code's output can reach."""
    for key in ("content", "logs", "error", "result", "traceback"):
        value = frame.get(key)
        if isinstance(value, str):
            yield value
        elif isinstance(value, dict):
            yield json.dumps(value)


class Fuzz:
    def __init__(self, kernel, rng):
        self.kernel = kernel
        self.peer = kernel.peer
        self.rng = rng
        self.requests = {}
        self.asked = {"get_object_registry": 0, "update_module": 0, "delete_module": 0}
        self.violations = Violations()
        self.scanned = 0
        self.finished = set()
        self.language_order = []  # the language requests' ids, in the order they were sent

    def unanswered(self, requests):
        """Those of ``requests`` whose final message has not come yet."""
        frames = self.peer.frames
        for i, f in enumerate(frames[self.scanned:], self.scanned):
            request = self.requests.get(f.get("request_id")) if isinstance(f, dict) else None
            if request is not None and is_final(request, f) and request.rid not in self.finished:
                self.finished.add(request.rid)
                request.answered_at = self.peer.arrived[i]
        self.scanned = len(frames)
        return [r for r in requests if r.rid not in self.finished]

    async def settle(self, requests, timeout):
        deadline = time.monotonic() + timeout
        waiting = self.unanswered(requests)
        while waiting and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
            waiting = self.unanswered(waiting)

    async def stop_when_ticking(self, request):
        """Stops the run once it ticks; the wave waits for this (a run left
        unstopped would tick on for far longer than the answer bound)."""
        token = f"@@{request.rid}@@ tick"
        frame = await self.peer.wait_for(lambda f: f.get("request_id") == request.rid
                                         and (token in str(f.get("content")) or is_final(request, f)),
                                         timeout=STOPPED_TICKS * 0.005)
        if is_final(request, frame):
            return  # it failed or ended before its loop
        request.stopped_at = len(self.peer.frames)
        await self.peer.send({"type": "debug_stop"})

    async def cancel_when_streaming(self, request):
        try:
            await self.peer.wait_for(lambda f: f.get("request_id") == request.rid
                                     and f.get("type") == "streaming_function_result", timeout=WAVE_TIMEOUT)
        except TimeoutError:
            pass  # it failed before its first item: cancelled all the same
        await self.peer.send({"type": "cancel_streaming_function", "request_id": request.rid})

    async def side_action(self):
        """Something the peer does while calls run."""
        choice = self.rng.randrange(4)
        n = self.rng.randrange(SLOW_MODULES)
        if choice == 0:
            self.asked["get_object_registry"] += 1
            await self.peer.send({"type": "get_object_registry"})
        elif choice == 1:
            self.asked["update_module"] += 1
            await self.peer.send({"type": "update_module", "module_name": f"fzmod_{n}",
                                  "code": SLOW_MODULE.format(n=self.rng.randrange(100))})
        elif choice == 2:
            self.asked["delete_module"] += 1
            await self.peer.send({"type": "delete_module", "module_name": f"fzmod_{n}"})
        else:
            await self.ask_language(self.rng.choice([name for name in LANGUAGE if not name.startswith("cold ")]))

    async def ask_language(self, name):
        """One of the editor's language requests."""
        kind, fields = LANGUAGE[name]
        rid = f"fz-l{len(self.requests)}-{self.rng.randrange(10 ** 6)}"
        request = Request(rid, kind, {"type": kind, "request_id": rid, **fields}, [name], takes=LANGUAGE_BOUND)
        self.requests[rid] = request
        self.language_order.append(rid)
        request.sent_at = time.monotonic()
        await self.peer.send(request.message)

    async def wave(self, batch, cold=None):
        helpers, stops = [], []
        first = len(self.requests)
        if cold:
            await self.ask_language(cold)
        for request in batch:
            self.requests[request.rid] = request
            request.sent_at = time.monotonic()
            await self.peer.send(request.message)
            if "cancelled" in request.plan:
                helpers.append(asyncio.create_task(self.cancel_when_streaming(request)))
            if "stopped" in request.plan:
                stops.append(asyncio.create_task(self.stop_when_ticking(request)))
            for _ in range(self.rng.randint(0, 2)):
                await self.side_action()
            await asyncio.sleep(self.rng.uniform(0.0, 0.02))
        # The language requests may wait behind a cold completion: the wave does not wait for them.
        await self.settle([r for r in list(self.requests.values())[first:] if r.rid not in self.language_order],
                          WAVE_TIMEOUT)
        for task in helpers:
            task.cancel()
        await asyncio.gather(*helpers, return_exceptions=True)
        await asyncio.gather(*stops)

    async def end_probes(self):
        v = self.violations
        try:
            await self.kernel.still_answers(calls=3)
        except Exception as e:  # noqa: BLE001 - reported as a broken promise
            v.add("the kernel still answers at the end", None, repr(e)[:600])
            return
        start = len(self.peer.frames)
        await self.peer.send({"type": "execution_request", "request_id": "fz-background",
                              "code": "import threading, time\n"
                                      "threading.Thread(target=lambda: (time.sleep(0.2), print('@@background@@')),"
                                      " daemon=True).start()"})
        try:
            await self.peer.wait_for(lambda f: f.get("type") == "stdout"
                                     and "@@background@@" in str(f.get("content")), timeout=5, start=start)
        except TimeoutError:
            v.add("a background thread's output still reaches the peer once no call runs", None,
                  "nothing arrived within 5 s")

    def check(self, slowdown=1.0):
        v = self.violations
        bound = ANSWER_BOUND * slowdown
        frames = whole_messages(f for f in self.peer.frames if isinstance(f, dict))
        by_request = {}
        for i, f in enumerate(frames):
            by_request.setdefault(f.get("request_id"), []).append(i)
        slowest = 0.0
        for request in self.requests.values():
            if request.sent_at and request.answered_at:
                slowest = max(slowest, request.answered_at - request.sent_at - request.takes)
            indices = by_request.get(request.rid, [])
            mine = [frames[i] for i in indices]
            finals = [i for i, f in enumerate(mine) if is_final(request, f)]
            if not finals:
                v.add("every request is answered", request, f"no final message; got {[f.get('type') for f in mine]}")
                continue
            took = request.answered_at - request.sent_at
            if request.sent_at and took > bound + request.takes:
                v.add("every request is answered within a bound while others print", request,
                      f"answered after {took:.1f} s, its own code taking {request.takes:.1f} s "
                      f"(bound {bound:.1f} s: the machine slowed the kernel and the peer {slowdown:.2f} times)")
            if len(finals) > 1:
                v.add("every request is answered exactly once", request,
                      f"{len(finals)} final messages: {[mine[i] for i in finals]}")
            after = mine[finals[0] + 1:]
            if after:
                v.add("nothing of a request follows its final message", request,
                      f"after {mine[finals[0]]}: {after}")
            for f in mine:
                for text in texts_of(f):
                    others = {t for t in TOKEN.findall(text) if t != request.rid}
                    if others:
                        v.add("a call's output is its own", request, f"{f.get('type')} holds output of {others}: {text!r}")
                    if KERNEL_LINE.search(text):
                        v.add("the kernel's log lines never reach a call's output", request,
                              f"{f.get('type')}: {text!r}")
                    if KEY_ERROR.search(text):
                        v.add("an import that meets a save or a delete finishes with the old or the new module",
                              request, f"{f.get('type')}: {text[-300:]!r}")
            if request.stopped_at >= 0:
                self.check_stopped(request)
        print(f"slowest answer {slowest:.2f} s beyond its own code's time, against its bound {bound:.2f} s "
              f"(slowdown {slowdown:.2f})")
        self.check_counts(frames)
        self.check_owners(frames)
        self.check_language_order(frames)

    def check_language_order(self, frames):
        asked = set(self.language_order)
        answered = [f["request_id"] for f in frames
                    if f.get("request_id") in asked and is_final(self.requests[f["request_id"]], f)]
        if answered != [rid for rid in self.language_order if rid in answered]:
            self.violations.add("the language requests are answered in the order they were asked", None,
                                f"asked {self.language_order}, answered {answered}")

    def check_owners(self, frames):
        """Every stdout or stderr message that holds a request's marker is that
        request's own, whatever its request id (none, another call's, the
        peer's own probes)."""
        for f in frames:
            if f.get("type") not in ("stdout", "stderr") or not isinstance(f.get("content"), str):
                continue
            text, rid = f["content"], f.get("request_id")
            for owner in set(TOKEN.findall(text)):
                if rid == owner or (rid is None and OUTLIVING.search(text)):
                    continue
                self.violations.add("each piece of output belongs to the call that caused it",
                                    self.requests.get(owner), f"{f.get('type')} with request_id {rid!r}: {text!r}")

    def check_stopped(self, request):
        """A stopped run is still ticking when the stop comes in (it would
        tick for far longer than any wave), so the stop is acknowledged, and
        the run prints at most the lines already under way then. The stop is
        taken before its acknowledgement is sent, so a tick printed after the
        acknowledgement arrived came after the stop. Ticks printed before it
        may still arrive after it: the acknowledgement does not wait for the
        run's queued output."""
        raw = self.peer.frames[request.stopped_at:]
        ack = next((i for i, f in enumerate(raw) if isinstance(f, dict) and f.get("type") == "debug_terminated"
                    and "request_id" not in f), None)
        acked = self.peer.arrived[request.stopped_at + ack] if ack is not None else 0.0
        printed = re.compile(re.escape(f"@@{request.rid}@@ tick ") + r"(\d+(?:\.\d+)?)")
        ticks = sum(1 for f in raw if isinstance(f, dict) and f.get("request_id") == request.rid
                    for when in printed.findall(str(f.get("content"))) if float(when) > acked)
        if ack is None:
            self.violations.add("a stopped debug run ends at its next line", request,
                                f"the stop was never acknowledged; {ticks} lines printed after the peer sent it")
        elif ticks > 4:
            self.violations.add("a stopped debug run ends at its next line", request,
                                f"{ticks} lines printed after the stop was acknowledged")

    def check_counts(self, frames):
        v = self.violations
        for f in frames:
            if any("hidden" in text and "@@" in text for text in texts_of(f)):
                v.add("redirected output goes where user code sent it", None, repr(f)[:600])
            if f.get("type") == "error":
                v.add("a well-formed request never gets the kernel's error notice", None, repr(f)[:600])
            if any("CHECK FAILED" in text for text in texts_of(f)):
                v.add("the streams answer what a text stream answers, and standard input never waits", None,
                      repr(f)[:600])
        counted = {"get_object_registry": "object_registry_response", "update_module": "module_updated",
                   "delete_module": "module_deleted"}
        for asked, reply in counted.items():
            got = sum(1 for f in frames if f.get("type") == reply)
            expected = self.asked[asked] + (SLOW_MODULES + 2 if asked == "update_module" else 0)
            if got != expected:
                v.add("every request is answered exactly once", None, f"{self.asked[asked]} {asked}: {got} {reply}")


@pytest.fixture
def test_process_heap_frozen():
    """The answer-time bound is measured by the peer in this process: a full
    collection here, over everything the session's earlier tests left alive,
    would delay the peer's reading of frames by seconds and count against the
    kernel. Those objects are left out of this test's collections."""
    gc.collect()
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


@pytest.mark.timed
@pytest.mark.timeout(240)
@pytest.mark.usefixtures("test_process_heap_frozen")
async def test_user_code_fuzz_keeps_the_protocols_promises(start_workbook_kernel, tmp_path):
    kernel = await start_workbook_kernel(env={"XDG_CACHE_HOME": str(tmp_path / "cache")})  # no parse cached yet
    rng = random.Random(SEED)
    await kernel.load("fz", DRIVER)
    for n in range(SLOW_MODULES):
        await kernel.load(f"fzmod_{n}", SLOW_MODULE.format(n=n))
    made = await kernel.request({"type": "custom_function_call", "module_name": "fz", "function_name": "runner",
                                 "request_id": "fz-runner", "workbook_id": "wb1"}, "function_execution_result")
    callable_id = made[-1]["result"]["value"]
    fuzz = Fuzz(kernel, rng)
    share = CpuShare([kernel.child.pid, os.getpid()])
    following = asyncio.create_task(share.follow())
    began = time.monotonic()
    requests = [make_request(rng, n, callable_id) for n in range(REQUESTS)]
    for number, first in enumerate(range(0, len(requests), WAVE)):
        if time.monotonic() - began > TIME_BUDGET:
            fuzz.violations.add("the fuzz ran its whole count within its time budget", None,
                                f"{len(requests) - first} requests left out")
            break
        await fuzz.wave(requests[first:first + WAVE], COLD[number] if number < len(COLD) else None)
    await fuzz.settle(list(fuzz.requests.values()), SETTLE_TIMEOUT)
    await fuzz.settle([fuzz.requests[rid] for rid in fuzz.language_order], LANGUAGE_BOUND)
    await asyncio.sleep(0.5)  # the late threads (at most 0.3 s) are done
    await fuzz.end_probes()
    await asyncio.sleep(0.3)  # anything sent after a final message is in by now
    following.cancel()
    fuzz.check(share.slowdown())
    assert kernel.child.returncode is None, kernel.child.describe()
    assert not fuzz.violations.found, fuzz.violations.report()


# Cells written as an analyst writes them: statements joined by ";" with any
# blanks after it, a function defined on lines of its own, and a statement on
# a later line that raises (or a line that does not compile).
CELLS = int(os.environ.get("QELVORA_FUZZ_CELLS", "60"))
SEPARATORS = ["; ", ";  ", ";   ", "; \t", ";\t", ";"]
STATEMENTS = ["v{n} = {k}", "print('line {n}')", "w{n} = [v0, {k}]", "v0 += {k}", "t{n} = (v0,\n      {k})"]
RAISES = ["1 / 0", "undefined_{n}", "[][{k}]", "{{}}['key {k}']", "int('x{k}')", "raise ValueError('v{k}')",
          "f0({k})", "assert v0 < 0, 'v0 is {k}'", "v{n} = (", "v{n} = 1 +"]


def split_cell(rng):
    lines = ["v0 = 1"]
    for n in range(1, rng.randint(2, 7)):
        if rng.random() < 0.2 and "def f0" not in "\n".join(lines):
            lines.append("def f0(x):\n    y = x\n    return y / 0")
            continue
        parts = [rng.choice(STATEMENTS).format(n=n, k=rng.randint(0, 9)) for _ in range(rng.randint(1, 3))]
        lines.append("".join(part + rng.choice(SEPARATORS) for part in parts[:-1]) + parts[-1])
    raised = rng.choice(RAISES).format(n=len(lines), k=rng.randint(0, 9))
    if "f0(" in raised and "def f0" not in "\n".join(lines):
        lines.insert(rng.randint(1, len(lines)), "def f0(x):\n    return x / 0")
    if rng.random() < 0.5:  # after other statements on its line
        raised = rng.choice(STATEMENTS).format(n=len(lines), k=1) + rng.choice(SEPARATORS) + raised
    lines.append(raised)
    if rng.random() < 0.3:
        lines.append("print('never')")
    return "\n".join(lines)


def as_plain_python(code):
    """The error type, the line of each frame of the code (outermost first)
    and the printed text of ``code`` run by plain Python as a file."""
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed):
            exec(compile(code, "<string>", "exec"), {})
    except SyntaxError as e:
        return type(e).__name__, [e.lineno], printed.getvalue()
    except Exception as e:  # noqa: BLE001 - the cell's own error
        return type(e).__name__, [fs.lineno for fs in traceback.extract_tb(e.__traceback__)[1:]], printed.getvalue()
    return None, [], printed.getvalue()


FRAME_LINE = re.compile(r'File "<(?:string|kernel)>", line (\d+)')


@pytest.mark.timeout(120)
async def test_split_cells_report_what_plain_python_reports(workbook_kernel):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    rng = random.Random(SEED)
    wrong = []
    for n in range(CELLS):
        code = split_cell(rng)
        rid = f"cell-{n}"
        start = len(peer.frames)
        await peer.send({"type": "execution_request", "request_id": rid, "code": code})
        final = await peer.wait_for(lambda f: f.get("request_id") == rid
                                    and f.get("type") in ("execution_result", "execution_error"), start=start)
        printed = "".join(f["content"] for f in peer.frames[start:]
                          if f.get("request_id") == rid and f.get("type") == "stdout")
        if final["type"] == "execution_error":
            error = final["error"]
            got = (error["type"], [int(line) for line in FRAME_LINE.findall(error["traceback"])], printed)
        else:
            got = (None, [], printed)
        expected = as_plain_python(code)
        if got != expected:
            wrong.append(f"seed {SEED} cell {n} {code!r}:\n    kernel {got}\n    Python {expected}")
    assert not wrong, "\n".join(wrong[:8])
    await kernel.still_answers()


# Calls running at once that each write both streams, in every way user code
# writes: each call's stdout and stderr, as the peer receives them, are
# exactly the lines it wrote, each once and in order. Every call keeps its
# state in names of its own (a loop variable at a cell's top level is one
# name in the kernel's one namespace, which calls running at once share).
BOTH_ROUNDS = int(os.environ.get("QELVORA_FUZZ_BOTH_ROUNDS", "4"))
BOTH_CALLS = 6   # calls at once
BOTH_LINES = 150  # lines each call writes to each stream

BOTH_STREAMS = '''
import io
import logging
import random
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

POOL = ThreadPoolExecutor(2)
SHARED = {}


def share_handlers():
    """Handlers all calls share, made in a call (they hold the streams as
    user code sees them there)."""
    for stream_name, stream in (("out", sys.stdout), ("err", sys.stderr)):
        logger = logging.getLogger(f"both.shared.{stream_name}")
        logger.propagate = False
        logger.setLevel(logging.INFO)
        handler = logging.StreamHandler(stream)
        handler.setFormatter(logging.Formatter("%(message)s"))
        logger.handlers[:] = [handler]
        SHARED[stream_name] = logger


def write(way, stream_name, text, own):
    stream = sys.stdout if stream_name == "out" else sys.stderr
    if way == "print":
        print(text, file=None if stream_name == "out" else sys.stderr)
    elif way == "print flush":
        print(text, file=stream, flush=True)
    elif way == "print pieces":
        head, _, tail = text.rpartition(" ")
        print(head, tail, file=stream)
    elif way == "write":
        stream.write(text + "\\n")
    elif way == "write pieces":
        for piece in text.split(" "):
            stream.write(piece)
            stream.write(" " if piece != text.rsplit(" ", 1)[-1] else "\\n")
    elif way == "writelines":
        stream.writelines([text, "\\n"])
    elif way == "own handler":
        own[stream_name].info(text)
    elif way == "shared handler":
        SHARED[stream_name].warning(text)
    elif way == "thread":
        thread = threading.Thread(target=write, args=("print", stream_name, text, own))
        thread.start()
        thread.join()
    elif way == "pool":
        POOL.submit(write, "write", stream_name, text, own).result()
    elif way == "print end":
        pieces = text.split(" ")
        for piece in pieces[:-1]:
            print(piece, end=" ", file=stream)
        print(pieces[-1], end="", file=stream)
        print(file=stream)
    elif way == "partial flush":
        stream.write(text[:3])
        stream.flush()
        stream.write(text[3:] + "\\n")
    elif way == "finalizer":
        Writes(stream, text + "\\n")  # written by its __del__ at once


class Writes:
    def __init__(self, stream, text):
        self.stream, self.text = stream, text

    def __del__(self):
        self.stream.write(self.text)


WAYS = ["print", "print flush", "print pieces", "write", "write pieces", "writelines", "own handler",
        "shared handler", "thread", "pool", "print end", "partial flush", "finalizer"]


def write_both(token, seed, lines):
    rng = random.Random(seed)
    own = {}
    for stream_name in ("out", "err"):
        logger = logging.getLogger(f"both.{token}.{stream_name}")
        logger.propagate = False
        logger.setLevel(logging.INFO)
        handler = logging.StreamHandler(sys.stdout if stream_name == "out" else sys.stderr)
        handler.setFormatter(logging.Formatter("%(message)s"))
        logger.handlers[:] = [handler]
        own[stream_name] = logger
    for k in range(lines):
        order = ["out", "err"] if rng.random() < 0.5 else ["err", "out"]
        for stream_name in order:
            write(rng.choice(WAYS), stream_name, f"{token} {stream_name} {k}", own)


def stream_both(token, seed, lines):
    write_both(token, seed, lines)
    yield lines
'''


def both_request(rng, token, kind):
    seed = rng.randrange(10 ** 6)
    if kind == "execution_request":
        return {"type": kind, "request_id": token, "code": f"import both\nboth.write_both({token!r}, {seed}, {BOTH_LINES})"}
    function_name = "stream_both" if kind == "execute_streaming_function" else "write_both"
    return {"type": kind, "request_id": token, "workbook_id": "wb1", "module_name": "both",
            "function_name": function_name, "args": [string(token), int_(seed), int_(BOTH_LINES)]}


@pytest.mark.timeout(240)
async def test_calls_at_once_get_each_of_their_lines_once_in_order(workbook_kernel):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    rng = random.Random(SEED)
    await kernel.load("both", BOTH_STREAMS)
    made = await kernel.request({"type": "execution_request", "request_id": "both-setup",
                                 "code": "import both\nboth.share_handlers()"}, "execution_result")
    assert made[-1]["type"] == "execution_result", made
    wrong = []
    for round_ in range(BOTH_ROUNDS):
        start = len(peer.frames)
        calls = {f"both-{round_}-{n}": rng.choice(["execution_request", "custom_function_call", "run_module",
                                                        "event_execution", "execute_streaming_function"])
                 for n in range(BOTH_CALLS)}
        for token, kind in calls.items():
            await peer.send(both_request(rng, token, kind))
        for token, kind in calls.items():
            final = await peer.wait_for(lambda f, t=token: f.get("request_id") == t and (f.get("type") in (
                "execution_result", "execution_error", "function_execution_result", "event_execution_result")
                or f.get("type") == "streaming_function_result" and f.get("done") is True), timeout=60, start=start)
            if (final["type"] == "execution_error" or final.get("status", "success") != "success"
                    or final.get("error")):
                wrong.append(f"{token} failed: {final}")
        frames = whole_messages(peer.frames[start:])
        for token in calls:
            for stream_name, kind in (("out", "stdout"), ("err", "stderr")):
                got = "".join(f["content"] for f in frames if f.get("request_id") == token and f.get("type") == kind)
                expected = "".join(f"{token} {stream_name} {k}\n" for k in range(BOTH_LINES))
                if got != expected:
                    got_lines, expected_lines = got.splitlines(), expected.splitlines()
                    at = next((i for i, (a, b) in enumerate(zip(got_lines, expected_lines)) if a != b),
                              min(len(got_lines), len(expected_lines)))
                    wrong.append(f"seed {SEED} {token} {kind}: {len(got_lines)} lines, first wrong at {at}: "
                                 f"{got_lines[at:at + 2]} for {expected_lines[at:at + 2]}")
            strays = [f for f in frames if f.get("request_id") != token and f.get("type") in ("stdout", "stderr")
                      and f"{token} " in f.get("content", "")]
            if strays:
                wrong.append(f"{token}: written into other messages: {strays[:2]}")
    assert not wrong, "\n".join(wrong[:12])
    await kernel.still_answers(calls=BOTH_CALLS)


# Endings of every kind after cells and worksheet calls that left exit work
# behind: the `atexit` handlers they registered run (the last registered
# first), `weakref.finalize` callbacks run, the temporary folders they keep
# are removed, and the files they wrote without closing hold everything
# written, as when plain Python ends. Checked on disk once the process has
# ended, with the status each ending gives.
EXIT_WORK = {
    "atexit": ("import atexit\n"
               "def exit_{n}():\n    with open({path!r}, 'a') as f:\n        f.write('atexit {n}\\n')\n"
               "atexit.register(exit_{n})\n"),
    "open text file": "file_{n} = open({path!r}, 'w')\nfile_{n}.write('text {n}\\n' * {k})\n",
    "open binary file": "file_{n} = open({path!r}, 'wb')\nfile_{n}.write(b'bytes {n}\\n' * {k})\n",
    "temporary folder": ("import tempfile, os\ntemp_{n} = tempfile.TemporaryDirectory(dir={folder!r})\n"
                         "open(os.path.join(temp_{n}.name, 'kept'), 'w').close()\n"),
    "finalizer": ("import weakref\nclass Held_{n}:\n    pass\nheld_{n} = Held_{n}()\n"
                  "def final_{n}(path):\n    with open(path, 'w') as f:\n        f.write('finalized {n}\\n')\n"
                  "weakref.finalize(held_{n}, final_{n}, {path!r})\n"),
}

# Worksheet calls run the same code in a workbook module, which keeps what it made.
EXIT_WORK_MODULE = "KEPT = []\n\ndef leave(code):\n    scope = {}\n    exec(code, scope)\n    KEPT.append(scope)\n"


def expected_on_disk(kind, n, k, atexit_order):
    if kind == "atexit":
        return "".join(f"atexit {m}\n" for m in reversed(atexit_order))  # the last registered runs first
    return {"open text file": f"text {n}\n" * k, "open binary file": f"bytes {n}\n" * k,
            "finalizer": f"finalized {n}\n"}.get(kind)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("ending", list(ENDINGS))
async def test_every_ending_runs_the_exit_work_user_code_left(start_workbook_kernel, tmp_path, ending):
    kernel = await start_workbook_kernel()
    peer = kernel.peer
    rng = random.Random(f"{SEED} {ending}")
    await kernel.load("exit_work", EXIT_WORK_MODULE)
    temps = tmp_path / "temps"
    temps.mkdir()
    atexit_path = tmp_path / "atexit.txt"
    left, atexit_order = [], []
    kinds = [kind for kind in EXIT_WORK for _ in range(rng.randint(1, 3))]
    rng.shuffle(kinds)
    for n, kind in enumerate(kinds):
        k = rng.randint(1, 200)
        path = atexit_path if kind == "atexit" else tmp_path / f"{n}.out"
        code = EXIT_WORK[kind].format(n=n, k=k, path=str(path), folder=str(temps))
        rid = f"exit-{n}"
        if rng.random() < 0.5:
            answer = await kernel.request({"type": "execution_request", "request_id": rid, "code": code},
                                          "execution_result")
        else:
            answer = await kernel.request({"type": "custom_function_call", "request_id": rid, "workbook_id": "wb1",
                                           "module_name": "exit_work", "function_name": "leave",
                                           "args": [string(code)]}, "function_execution_result")
            assert answer[-1]["status"] == "success", answer
        if kind == "atexit":
            atexit_order.append(n)
        left.append((kind, n, k, path))
        # Other requests in between, as a session goes on.
        await kernel.request({"type": "execution_request", "request_id": f"between-{n}", "code": f"{n} * 2"},
                             "execution_result")
    await kernel.still_answers()
    assert list(temps.iterdir()), "the temporary folders are there while the kernel runs"
    status = await end_kernel(peer, kernel.child, ending)
    assert await kernel.child.wait(timeout=30) == status, kernel.child.describe()
    missing = []
    for kind, n, k, path in left:
        expected = expected_on_disk(kind, n, k, atexit_order)
        if expected is None:
            continue
        got = path.read_text() if path.exists() else None
        if got != expected:
            missing.append(f"{kind} {n}: {got!r:.80} for {expected!r:.80}")
    if list(temps.iterdir()):
        missing.append(f"temporary folders left: {sorted(p.name for p in temps.iterdir())}")
    assert not missing, f"seed {SEED}, {ending}, cells {kinds}:\n" + "\n".join(missing) + "\n" + kernel.child.describe()


HANGING_EXIT = """
import atexit, threading, time
report = open({path!r}, 'w')
report.write('written before the end\\n')
"""
# What hangs at the end: exit handlers, or a logging handler whose flush
# never returns (the logging's own exit handler, and any later shutdown of
# the logging, wait on it, holding its lock).
HANGS = {
    "exit handlers": "atexit.register(time.sleep, 3600)\natexit.register(threading.Event().wait)\n",
    "log handler's flush": ("import logging\nclass Hanging(logging.Handler):\n    def emit(self, record):\n"
                            "        pass\n    def flush(self):\n        threading.Event().wait()\n"
                            "logging.getLogger('hanging').addHandler(Hanging())\n"),
    # A lazy proxy evaluates itself when its class is asked for, and here
    # never finishes: the search for the open files must not ask.
    "lazy object's class": ("class Lazy:\n    @property\n    def __class__(self):\n"
                            "        threading.Event().wait()\nlazy = Lazy()\n"),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("hang", list(HANGS))
@pytest.mark.parametrize("ending", ["shutdown", "SIGTERM"])
async def test_an_exit_handler_that_hangs_holds_the_ending_only_for_its_bound(start_workbook_kernel, tmp_path,
                                                                               ending, hang):
    """The process still ends, with the status of its ending, and the files
    user code left open are still written."""
    kernel = await start_workbook_kernel()
    path = tmp_path / "report.txt"
    answer = await kernel.request({"type": "execution_request", "request_id": "hang",
                                   "code": HANGING_EXIT.format(path=str(path)) + HANGS[hang]}, "execution_result")
    assert answer[-1]["type"] == "execution_result", answer
    status = await end_kernel(kernel.peer, kernel.child, ending)
    assert await kernel.child.wait(timeout=60) == status, kernel.child.describe()
    assert path.read_text() == "written before the end\n"
