"""The editor's four language requests, answered from the kernel's language
services; every request gets exactly one answer, also with fields of the
wrong type."""
import asyncio
import os
import statistics
import subprocess
import sys
import threading
import time

import pytest

from ..conftest import SANITIZED
from .conftest import WorkbookKernel, whole_messages

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop. They come first: while a test on a loop of
# its own runs (a cold completion takes tens of seconds), the module's loop
# stands still, and the shared kernel's keep-alive drops its connection.
pytestmark = pytest.mark.asyncio(loop_scope="module")

RESULT_FIELDS = {
    "completion": {"completions": []},
    "signature_help": {"signatures": [], "activeSignature": 0, "activeParameter": 0},
    "hover": {"contents": None},
    "diagnostic": {"diagnostics": []},
}


@pytest.fixture
def workbook_kernel(shared_workbook_kernel):
    """The module's kernel process, shared by its tests."""
    return shared_workbook_kernel


async def ask(kernel, kind, request_id="q", **fields):
    # A first parse of a package can take many seconds under the sanitizers: these tests are not about time.
    frames = await kernel.request({"type": f"{kind}_request", "request_id": request_id, **fields},
                                  f"{kind}_response", request_id, timeout=60.0)
    assert len(frames) == 1
    response = frames[0]
    assert list(response) == ["type", *RESULT_FIELDS[kind], "error", "request_id", "workbook_id", "module_name"]
    return response


async def test_answers_from_the_language_services(workbook_kernel):
    await workbook_kernel.load("helpers", "def scale(value, factor=2):\n    return value * factor\n")
    ids = {"workbook_id": "wb1", "module_name": "m"}
    done = await ask(workbook_kernel, "completion", code="import helpers\nhelpers.sc", line=2, column=10, **ids)
    assert done["error"] is None and "scale" in [c["label"] for c in done["completions"]]
    assert done["request_id"] == "q" and done["workbook_id"] == "wb1" and done["module_name"] == "m"
    code = "import helpers\nhelpers.scale(1, "
    signature = await ask(workbook_kernel, "signature_help", code=code, line=2, column=17, **ids)
    assert signature["error"] is None and signature["signatures"] and signature["activeParameter"] == 1
    hover = await ask(workbook_kernel, "hover", code="import helpers\nhelpers.scale", line=2, column=10, **ids)
    assert hover["error"] is None and hover["contents"] is not None
    everything = await ask(workbook_kernel, "completion", code="zzz")  # no position: line 1, column 0
    assert everything["error"] is None and "abs" in [c["label"] for c in everything["completions"]]
    # unsaved editor texts take part
    dirty = await ask(workbook_kernel, "completion", code="import draft\ndraft.unsa", line=2, column=10,
                      dirty_files={"draft": "def unsaved_thing():\n    pass\n"})
    assert "unsaved_thing" in [c["label"] for c in dirty["completions"]]
    diagnostics = await ask(workbook_kernel, "diagnostic", code="import os\nx = (", line=99, **ids)
    assert diagnostics["error"] is None and diagnostics["diagnostics"]


@pytest.mark.parametrize("kind, fields, expected", [
    ("completion", {"code": "x = 1", "line": 0}, {"error": "line must be a positive integer (1-based)"}),
    ("signature_help", {"code": "x = 1", "line": 1, "column": 3}, {"signatures": [], "activeSignature": 0,
                                                                    "activeParameter": 0, "error": None}),
    ("hover", {"code": "\n\n", "line": 2, "column": 0}, {"contents": None, "error": None}),
], ids=["line-zero", "outside-a-call", "nothing-to-show"])
async def test_defaults_and_query_errors(workbook_kernel, kind, fields, expected):
    """(Without a position a completion is asked at line 1, column 0: every name.)"""
    response = await ask(workbook_kernel, kind, **fields)
    assert {k: response[k] for k in expected} == expected
    assert response["workbook_id"] is None and response["module_name"] is None


@pytest.mark.parametrize("kind, fields", [
    ("completion", {"code": None}),
    ("completion", {"code": "x", "line": "1"}),
    ("completion", {"code": "x", "dirty_files": 3}),
    ("signature_help", {"code": 5}),
    ("hover", {"code": "x", "path": 7}),
    ("diagnostic", {"code": None}),
    ("diagnostic", {"code": "x", "module_name": 5}),
], ids=["null-code", "line-text", "dirty-files-number", "code-number", "path-number", "diagnostic-null-code",
        "module-name-number"])
async def test_wrong_types_are_answered(workbook_kernel, kind, fields):
    response = await ask(workbook_kernel, kind, **fields)
    assert {k: response[k] for k in RESULT_FIELDS[kind]} == RESULT_FIELDS[kind]
    assert isinstance(response["error"], str) and response["error"]
    # the kernel lives and answers the next request
    assert (await ask(workbook_kernel, kind, "next", code="x = 1"))["error"] is None


async def test_a_file_name_that_is_not_utf8_is_completed_and_answered_once(workbook_kernel, tmp_path):
    # The name decodes to a lone surrogate, which goes out escaped.
    folder = tmp_path / "files"
    folder.mkdir()
    (folder / os.fsdecode(b"bad\xffname.txt")).write_text("")
    (folder / "good.txt").write_text("")
    code = f'open("{folder}/'
    response = await ask(workbook_kernel, "completion", request_id="paths", code=code, line=1, column=len(code))
    labels = [c["label"] for c in response["completions"]]
    assert response["error"] is None, response
    assert any("good.txt" in label for label in labels) and any("bad\udcffname" in label for label in labels), labels
    await workbook_kernel.still_answers()
    assert [f["type"] for f in workbook_kernel.peer.frames if f.get("request_id") == "paths"] == [
        "completion_response"]
    assert [f for f in workbook_kernel.peer.frames if f.get("type") == "error"] == []


class UnencodableResults:
    """Language services whose results hold what JSON cannot carry (the real
    ones never do): the response goes out in its error shape."""

    def get_completions(self, code, line, column, path, modules, dirty_files):
        return {"completions": [{"label": object()}], "error": None}

    def get_hover(self, code, line, column, path, modules, dirty_files):
        return {"contents": {1j}, "error": None}


# Calls of the collector's threshold functions and of the switch interval's
# that gc and sys themselves refuse: each failure's type and text.
REFUSED = """
import gc, sys
def refusals():
    out = []
    for fn, args, kwargs in [(gc.get_threshold, (1,), {}), (gc.get_threshold, (), {"generation": 0}),
                             (gc.set_threshold, (), {}), (gc.set_threshold, (1,), {"threshold1": 2}),
                             (gc.set_threshold, (1, 2, 3, 4), {}), (gc.set_threshold, ("x",), {}),
                             (gc.set_threshold, (2 ** 70,), {}), (sys.getswitchinterval, (1,), {}),
                             (sys.setswitchinterval, (), {}), (sys.setswitchinterval, (-1.0,), {}),
                             (sys.setswitchinterval, (0.0,), {}), (sys.setswitchinterval, ("x",), {}),
                             (sys.setswitchinterval, (0.01,), {"interval": 1})]:
        try:
            fn(*args, **kwargs)
            out.append("accepted")
        except Exception as e:
            out.append(f"{type(e).__name__}: {e}")
    return out
"""


# What user code may rely on of the same functions: each is found by its
# name (pickle, a pool of processes started by spawn), with the module, name,
# signature and documentation of its own.
INTROSPECTED = """
import gc, inspect, multiprocessing, pickle, sys
def introspected():
    out = []
    for fn in (gc.get_threshold, gc.set_threshold, sys.getswitchinterval, sys.setswitchinterval):
        try:
            found = pickle.loads(pickle.dumps(fn)) is fn
        except Exception as e:
            found = f"{type(e).__name__}: {e}"
        try:
            signature = str(inspect.signature(fn))
        except ValueError as e:
            signature = f"ValueError: {e}"
        out.append((fn.__module__, fn.__qualname__, type(fn.__self__).__name__, found, signature, fn.__doc__))
    try:
        spawn = multiprocessing.get_context("spawn")
        with spawn.Pool(1, initializer=gc.set_threshold, initargs=(500, 5)) as pool:
            out.append(pool.apply(gc.get_threshold)[:2])
    except Exception as e:
        out.append(f"{type(e).__name__}: {e}")
    return out
"""


@pytest.mark.parametrize("source, name", [(REFUSED, "refusals"), (INTROSPECTED, "introspected")])
async def test_the_wrapped_settings_functions_answer_as_gc_and_sys_do(workbook_kernel, source, name):
    """What the code reads is what the plain interpreter reads."""
    # On a thread: the module's loop keeps serving the shared kernel (its keep-alive) meanwhile.
    plain = (await asyncio.to_thread(subprocess.run, [sys.executable, "-c", f"{source}print({name}())"],
                                     capture_output=True, text=True, timeout=60, check=True)).stdout.strip()
    await workbook_kernel.request({"type": "execution_request", "request_id": f"{name}-def", "code": source},
                                  "execution_result")
    frames = await workbook_kernel.request({"type": "execution_request", "request_id": name, "code": f"{name}()"},
                                           "execution_result", timeout=60.0)
    assert frames[-1]["result"] == plain, frames


@pytest.mark.asyncio(loop_scope="function")
@pytest.mark.parametrize("kind, fields", [("completion", {"completions": []}), ("hover", {"contents": None})])
async def test_a_result_that_cannot_be_encoded_is_answered_in_the_error_shape(wired_kernel, routing_peer, kind,
                                                                             fields):
    wired_kernel._codesense = UnencodableResults()
    await wired_kernel.handle_message({"type": f"{kind}_request", "request_id": "u", "code": "x", "line": 1,
                                       "column": 1})
    response = await routing_peer.wait_for_type(f"{kind}_response")
    assert {k: response[k] for k in fields} == fields and response["request_id"] == "u"
    assert response["error"].startswith("The response could not be encoded: "), response
    await wired_kernel.send_message({"type": "after"})
    await routing_peer.wait_for_type("after")
    assert [f["type"] for f in routing_peer.frames] == [f"{kind}_response", "after"]


class RaisingServices:
    """Language services that raise what no query should: the request is
    still answered, in the error shape, and the next one too."""

    def get_completions(self, code, line, column, path, modules, dirty_files):
        raise KeyboardInterrupt("interrupted inside the language services")

    def get_hover(self, code, line, column, path, modules, dirty_files):
        return {"contents": "fine", "error": None}


@pytest.mark.asyncio(loop_scope="function")
async def test_a_base_exception_of_the_language_services_is_the_answer(wired_kernel, routing_peer):
    wired_kernel._codesense = RaisingServices()
    for kind in ("completion", "hover"):
        await wired_kernel.handle_message({"type": f"{kind}_request", "request_id": kind, "code": "x"})
    await routing_peer.wait_for_type("hover_response")
    assert [(f["type"], f["error"]) for f in routing_peer.frames] == [
        ("completion_response", "interrupted inside the language services"), ("hover_response", None)]


def call_double(rid, n):
    return {"type": "custom_function_call", "request_id": rid, "workbook_id": "wb1", "module_name": "helpers",
            "function_name": "double", "args": [{"type": "Int", "value": n, "isSpec": False}]}


# Counts the collector's full collections on the language services' thread
# and sets thresholds of its own, which the kernel must find in place after.
FULL_COLLECTIONS = """
import gc, threading
FULL = []
def count_full(phase, info):
    if phase == "start" and info["generation"] == 2 and threading.current_thread().name.startswith("language"):
        FULL.append(gc.get_threshold())
gc.callbacks.append(count_full)
gc.set_threshold(701, 11, 12)
"""


@pytest.mark.asyncio(loop_scope="function")
async def test_a_cold_completion_holds_up_no_other_request(start_workbook_kernel):
    """A large package's first completion works for seconds on the language
    services' thread: the kernel reads and answers its other requests (a
    cell, worksheet calls, a module update) meanwhile, and the editor's
    answers go out in the order it asked, each once. The million objects
    the language services keep are not the kernel's: no full collection over
    them, which would stop every thread while it finds nothing to free, runs
    on the language thread meanwhile (a dozen did, one after another). The
    collector's thresholds are those in place before."""
    kernel = await start_workbook_kernel()  # of its own: its language services are cold
    peer = kernel.peer
    await kernel.load("helpers", "def double(n):\n    return 2 * n\n")
    await kernel.still_answers()
    await kernel.request({"type": "execution_request", "request_id": "count", "code": FULL_COLLECTIONS},
                         "execution_result")
    start = len(peer.frames)
    editor = [("cold", "completion", {"code": "import numpy as np\nnp.", "line": 2, "column": 3}),
              ("hover", "hover", {"code": "import helpers\nhelpers.double", "line": 2, "column": 10}),
              ("diagnostic", "diagnostic", {"code": "import os\n"}),
              ("warm", "completion", {"code": "import helpers\nhelpers.do", "line": 2, "column": 10})]
    for rid, kind, fields in editor:
        await peer.send({"type": f"{kind}_request", "request_id": rid, **fields})
    await peer.send({"type": "execution_request", "request_id": "cell", "code": "1+1"})
    await peer.send(call_double("call", 21))
    await peer.send({"type": "update_module", "module_name": "later", "code": "X = 1\n"})
    await peer.wait_for(lambda f: f.get("type") == "module_updated", start=start)
    await peer.send(call_double("call-after-update", 4))
    await peer.wait_for(lambda f: f.get("request_id") == "warm", start=start, timeout=180)
    frames = whole_messages(peer.frames[start:])  # the cold answer is long: it comes in chunks
    finals = {"cell": "execution_result", "call": "function_execution_result",
              "call-after-update": "function_execution_result", None: "module_updated"}
    answered = [f.get("request_id") or f["type"] for f in frames
                if f["type"] == finals.get(f.get("request_id")) or f["type"].endswith("_response")]
    editor_ids = [rid for rid, _, _ in editor]
    assert [a for a in answered if a in editor_ids] == editor_ids, answered
    assert answered.index("cold") > max(answered.index(other) for other in
                                        ("cell", "call", "module_updated", "call-after-update")), answered
    cold = next(f for f in frames if f.get("request_id") == "cold")
    assert cold["error"] is None and "array" in [c["label"] for c in cold["completions"]]
    assert next(f for f in frames if f.get("request_id") == "call-after-update"
                and f["type"] == "function_execution_result")["result"]["value"] == 8
    counted = await kernel.request({"type": "execution_request", "request_id": "counted",
                                    "code": "(FULL, gc.get_threshold())"}, "execution_result")
    assert counted[-1]["result"] in ("([], (701, 11, 12))", "([(701, 11, 12)], (701, 11, 12))"), counted[-1]
    await kernel.still_answers()


# Sets a switch interval of its own and watches, from a thread of its own,
# the one user code reads while the language services work; two threads
# print a line each millisecond meanwhile.
SWITCH_WATCH = """
import sys, threading
sys.setswitchinterval(0.004)
SEEN, WATCHING = set(), threading.Event()
def watch():
    while not WATCHING.wait(0.01):
        SEEN.add(sys.getswitchinterval())
def tick():
    while not WATCHING.wait(0.001):
        print("tick")
for target in (watch, tick, tick):
    threading.Thread(target=target, daemon=True).start()
"""


async def cell_answer_time(kernel, request_id, code="1+1"):
    sent = time.monotonic()
    await kernel.request({"type": "execution_request", "request_id": request_id, "code": code}, "execution_result")
    return time.monotonic() - sent


@pytest.mark.timed
@pytest.mark.skipif(SANITIZED, reason="a cold completion takes minutes there; the plain run has it")
@pytest.mark.asyncio(loop_scope="function")
async def test_a_cold_completion_leaves_the_interpreter_to_the_kernels_answers(start_workbook_kernel, tmp_path):
    """A large package's first completion runs Python for many seconds on the
    language services' thread. The loop and threads that print give the
    interpreter lock up at each system call and get it back at once all the
    same: a cell sent meanwhile is answered about as fast as before the
    completion (with the lock kept for whole switch intervals it took 60 ms
    more with two threads printing, and seconds with threads printing flat
    out). User code reads the switch interval it set, during the work and
    after it."""
    kernel = await start_workbook_kernel(env={"XDG_CACHE_HOME": str(tmp_path / "cache")})  # nothing parsed yet
    await kernel.request({"type": "execution_request", "request_id": "watch", "code": SWITCH_WATCH},
                         "execution_result")
    idle = [await cell_answer_time(kernel, f"idle-{n}") for n in range(30)]
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send({"type": "completion_request", "request_id": "cold", "code": "import numpy as np\nnp.",
                     "line": 2, "column": 3})
    during = []
    while not any(f.get("request_id") == "cold" for f in peer.frames[start:]):
        during.append(await cell_answer_time(kernel, f"during-{len(during)}"))
        await asyncio.sleep(0.05)
    extra = statistics.median(during) - statistics.median(idle)
    worst = max(during) - max(idle)
    print(f"median answer time {statistics.median(idle) * 1e3:.1f} ms idle, {extra * 1e3:+.1f} ms during the completion ({len(during)} cells) against "
          f"idle, bound +25 ms; the worst {worst * 1e3:+.1f} ms against idle's worst, bound +250 ms")
    assert len(during) >= 10 and extra < 0.025, (sorted(idle), sorted(during))
    # A collection over the parser's million objects paused the kernel for about a second.
    assert worst < 0.25, (sorted(idle), sorted(during))
    seen = await kernel.request({"type": "execution_request", "request_id": "seen",
                                 "code": "WATCHING.set(); (sorted(SEEN), sys.getswitchinterval())"},
                                "execution_result")
    assert seen[-1]["result"] == "([0.004], 0.004)", seen[-1]
    await kernel.still_answers()


# A cell that logs its progress: a line every `every` seconds until STOP
# is set (flat out for 0), giving how many lines it printed in how long.
PRINTER = """
import threading, time
STOP = threading.Event()
def printing(every, seconds=600.0):
    STOP.clear()
    n, began = 0, time.monotonic()
    while not STOP.is_set() and time.monotonic() < began + seconds:
        n += 1
        print(f"line {n} of a cell that logs its progress")
        if every:
            time.sleep(every)
    return n / (time.monotonic() - began)
"""


def last_of(request_id):
    return lambda f: f.get("request_id") == request_id and (
        f.get("type") == "completion_response"
        or f.get("type") == "chunk" and f["chunk_index"] == f["total_chunks"] - 1)


def completes_numpy(frames):
    answer = whole_messages(f for f in frames if f.get("request_id") == "cold")
    return len(answer) == 1 and answer[0]["error"] is None and "ndarray" in [
        c["label"] for c in answer[0]["completions"]]


@pytest.mark.timed
@pytest.mark.skipif(SANITIZED, reason="a cold completion takes minutes there; the plain run has it")
@pytest.mark.asyncio(loop_scope="function")
async def test_a_call_that_logs_its_progress_keeps_its_pace_beside_a_cold_completion(start_workbook_kernel,
                                                                                      tmp_path):
    """While a large package's first completion works on the language
    services' thread, a call that prints a line every 2 ms gets the
    interpreter lock back at each line within a fraction of a millisecond:
    it prints more than half as many lines a second as with nothing else at
    work (with the lock kept for whole switch intervals it waited ~20 ms at
    each line, a tenth of the pace). The completion is answered all the same."""
    kernel = await start_workbook_kernel(env={"XDG_CACHE_HOME": str(tmp_path / "cache")})  # nothing parsed yet
    await kernel.request({"type": "execution_request", "request_id": "printer", "code": PRINTER},
                         "execution_result")

    async def pace(request_id):
        done = await kernel.request({"type": "execution_request", "request_id": request_id,
                                     "code": "printing(0.002, 1.0)"}, "execution_result")
        return float(done[-1]["result"])

    alone = [await pace(f"alone-{n}") for n in range(3)]
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send({"type": "completion_request", "request_id": "cold", "code": "import pandas as pd\npd.",
                     "line": 2, "column": 3})
    await asyncio.sleep(0.5)  # under way
    beside = [await pace(f"beside-{n}") for n in range(3)]
    assert not any(f.get("request_id") == "cold" for f in peer.frames[start:]), "the completion ended too soon"
    print(f"a call printing every 2 ms printed {statistics.median(alone):.0f} lines a second alone, "
          f"{statistics.median(beside):.0f} beside a cold completion, bound 0.5 times")
    assert statistics.median(beside) > 0.5 * statistics.median(alone), (alone, beside)
    await peer.wait_for(last_of("cold"), start=start, timeout=180)
    answer = whole_messages(f for f in peer.frames[start:] if f.get("request_id") == "cold")
    assert len(answer) == 1 and answer[0]["error"] is None and "DataFrame" in [
        c["label"] for c in answer[0]["completions"]], answer
    await kernel.still_answers()


@pytest.mark.timed
@pytest.mark.skipif(SANITIZED, reason="completions of pandas' frames take far too long there; the plain run has it")
@pytest.mark.asyncio(loop_scope="function")
@pytest.mark.parametrize("every", [0.005, 0], ids=["every-5-ms", "flat-out"])
async def test_a_cell_that_logs_its_progress_holds_the_editor_up_little(start_workbook_kernel, every):
    """A warm completion while a cell prints a line every 5 ms, or prints as
    fast as it can, takes at most half as long again as with nothing else at
    work (the language thread slept after each line the cell wrote, and took
    three to five times as long; sharing the interpreter lock with a cell
    printing flat out, two to three times). The rounds alternate, so that
    both see the same machine."""
    kernel = await start_workbook_kernel()
    await kernel.request({"type": "execution_request", "request_id": "printer", "code": PRINTER},
                         "execution_result")
    code = EDITOR_TEXT + "df."

    async def completion(request_id):
        sent = time.monotonic()
        answer = await kernel.request({"type": "completion_request", "request_id": request_id, "code": code,
                                       "line": 4, "column": 3}, "completion_response", timeout=120.0)
        assert answer[-1]["error"] is None and "groupby" in [c["label"] for c in answer[-1]["completions"]]
        return time.monotonic() - sent

    for n in range(3):
        await completion(f"warm-{n}")
    peer = kernel.peer
    alone, beside = [], []
    for n in range(5):
        alone.append(await completion(f"alone-{n}"))
        start = len(peer.frames)
        await peer.send({"type": "execution_request", "request_id": f"printing-{n}", "code": f"printing({every})"})
        await peer.wait_for(lambda f, r=f"printing-{n}": f.get("request_id") == r, start=start)
        beside.append(await completion(f"beside-{n}"))
        await kernel.request({"type": "execution_request", "request_id": f"stop-{n}", "code": "STOP.set()"},
                             "execution_result")
        await peer.wait_for(lambda f, r=f"printing-{n}": f.get("request_id") == r and f["type"] == "execution_result",
                            start=start)
    ratio = statistics.median(beside) / statistics.median(alone)
    print(f"a warm completion took {statistics.median(alone) * 1e3:.0f} ms alone, "
          f"{statistics.median(beside) * 1e3:.0f} ms while a cell printed ({every=}) ({ratio:.2f} times), "
          f"bound 1.5 times")
    assert ratio < 1.5, (alone, beside)
    await kernel.still_answers()


@pytest.mark.timed
@pytest.mark.skipif(SANITIZED, reason="a cold completion takes minutes there; the plain run has it")
@pytest.mark.asyncio(loop_scope="function")
async def test_a_call_that_sleeps_leaves_a_cold_completion_its_pace(make_routing_peer, kernel_runner, tmp_path):
    """A call that only sleeps competes for nothing: a large package's first
    completion beside it takes about as long as the same completion in a
    kernel with nothing else at work, measured just before (it took about five
    times as long while the language thread stepped aside for any call at
    work)."""
    async def cold_numpy(sleeper):
        peer = await make_routing_peer()
        child = await kernel_runner.start_kernel("wb1", peer.port, env={
            **peer.kernel_env, "XDG_CACHE_HOME": str(tmp_path / f"cache-{sleeper}")})  # nothing parsed yet
        await peer.wait_connected()
        kernel = WorkbookKernel(peer, child)
        if sleeper:
            await kernel.request({"type": "execution_request", "request_id": "sleeper",
                                  "code": "import threading\nWOKEN = threading.Event()"},
                                 "execution_result")
            await peer.send({"type": "execution_request", "request_id": "sleeping", "code": "WOKEN.wait(600)"})
            await asyncio.sleep(0.2)  # the call is at work
        start, began = len(peer.frames), time.monotonic()
        await peer.send({"type": "completion_request", "request_id": "cold", "code": "import numpy as np\nnp.",
                         "line": 2, "column": 3})
        await peer.wait_for(last_of("cold"), start=start, timeout=180)
        took = time.monotonic() - began
        assert completes_numpy(peer.frames[start:])
        if sleeper:
            assert not any(f.get("request_id") == "sleeping" for f in peer.frames[start:]), "the call ended too soon"
            await kernel.request({"type": "execution_request", "request_id": "wake", "code": "WOKEN.set()"},
                                 "execution_result")
        return took

    alone = await cold_numpy(sleeper=False)
    beside = await cold_numpy(sleeper=True)
    print(f"a cold numpy completion took {alone:.1f} s alone, {beside:.1f} s beside a sleeping call "
          f"({beside / alone:.2f} times), bound 1.3 times")
    assert beside < 1.3 * alone, (alone, beside)


@pytest.mark.asyncio(loop_scope="function")
async def test_no_workbook_module_is_left_in_the_users_cache_folder(routing_peer, kernel_runner, tmp_path):
    """jedi's parser pickles the files it parses into the user's cache folder
    and keeps them for weeks: the language services' copies of the workbook's
    modules stay out of it (their text, whatever it holds, would outlive the
    session there), while the packages they read keep it."""
    cache_home = tmp_path / "cache"
    child = await kernel_runner.start_kernel("wb1", routing_peer.port,
                                             env={**routing_peer.kernel_env, "XDG_CACHE_HOME": str(cache_home)})
    await routing_peer.wait_connected()
    kernel = WorkbookKernel(routing_peer, child)
    await kernel.load("vault", "API_KEY = 'sk-live-0000'\ndef fetch(n):\n    return n\n")
    await kernel.load("uses_vault", "from vault import fetch\nTOTAL = fetch(2)\n")
    for rid, code in [("module", "import vault\nvault."), ("package", "import json\njson."),
                      ("through", "import uses_vault\nuses_vault."), ("again", "import vault\nvault.")]:
        response = await ask(kernel, "completion", rid, code=code, line=2, column=len(code.split("\n")[1]))
        assert response["error"] is None and response["completions"], response
    hover = await ask(kernel, "hover", "hover", code="import vault\nvault.fetch", line=2, column=8)
    assert hover["contents"], hover
    pickles = list(cache_home.rglob("*.pkl"))
    assert [p.name for p in pickles if b"sk-live-0000" in p.read_bytes() or b"TOTAL" in p.read_bytes()] == []
    assert pickles, "the packages' parses are no longer kept"
    await kernel.still_answers()


@pytest.mark.asyncio(loop_scope="function")
async def test_a_hover_mode_change_applies_to_the_hovers_asked_after_it(wired_kernel, routing_peer):
    """The editor's hovers are answered in turn on the language services'
    thread: one asked before a mode change is answered in the mode it was
    asked in, however long the work queued ahead of it takes, and one asked
    after it in the new mode."""
    hover = {"type": "hover_request", "code": "import os\nos.getcwd", "line": 2, "column": 5}
    busy = threading.Event()
    wired_kernel._language_thread.submit(busy.wait, 30)  # earlier language work still running
    try:
        await wired_kernel.handle_message({**hover, "request_id": "before"})
        await wired_kernel.handle_message({"type": "set_hover_mode", "mode": "detailed"})
        await wired_kernel.handle_message({**hover, "request_id": "after"})
        await routing_peer.wait_for_type("hover_mode_updated")
    finally:
        busy.set()
    await routing_peer.wait_for(lambda f: f.get("request_id") == "after")
    contents = {f["request_id"]: str(f["contents"]) for f in routing_peer.frames if f["type"] == "hover_response"}
    assert "(function) getcwd" in contents["before"], contents
    assert "(function)" not in contents["after"] and "os.getcwd" in contents["after"], contents


# Watches every collection as user code would: the thresholds it reads
# there, whatever thread the collection runs on.
GC_WATCH = """
import gc
SEEN = set()
def gc_watch(phase, info):
    if phase == "start":
        SEEN.add(gc.get_threshold())
gc.callbacks.append(gc_watch)
gc.set_threshold(50, 10, 10)
"""


@pytest.mark.asyncio(loop_scope="function")
async def test_user_code_sees_and_keeps_its_own_collector_thresholds_while_the_language_services_work(
        start_workbook_kernel):
    """Whatever the language services do, user code reads the collector's
    thresholds it set, during their work and after it, and a change it makes
    meanwhile stays."""
    kernel = await start_workbook_kernel()  # of its own: the test sets its thresholds

    async def run(rid, code):
        frames = await kernel.request({"type": "execution_request", "request_id": rid, "code": code},
                                      "execution_result")
        return frames[-1]

    await run("gc-watch", GC_WATCH)
    for n in range(3):
        done = await ask(kernel, "completion", f"c{n}", code="import os\nos.pa", line=2, column=5)
        assert done["error"] is None
        await run(f"alloc-{n}", "len([[n] for n in range(3000)])")
    await run("gc-set", "gc.set_threshold(60)")
    done = await ask(kernel, "completion", "after-set", code="import os\nos.pa", line=2, column=5)
    assert done["error"] is None
    await run("alloc", "len([[n] for n in range(3000)])")
    await run("gc-unwatch", "gc.callbacks.remove(gc_watch)")
    seen = await run("gc-seen", "(sorted(SEEN), gc.get_threshold())")
    assert seen["result"] == "([(50, 10, 10), (60, 10, 10)], (60, 10, 10))", seen
    await kernel.still_answers()


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024


def child_pids(pid):
    """The processes a process started (the kernel's language services among them)."""
    found = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as children:
            found.update(int(c) for c in children.read().split())
    return sorted(found)


def resident_with_children_mb(pid):
    return resident_mb(pid) + sum(resident_mb(c) for c in child_pids(pid))


# The editor's text: a module that names a pandas frame, and a standard
# module's attributes; the completions of `df.` and `os.pa` leave megabytes
# of the parser's garbage each.
# A cell that makes a few thousand objects: enough for the collector to start a collection.
ALLOCATING_CELL = "len([[n] for n in range(3000)])"
EDITOR_TEXT = "import os\nimport pandas as pd\ndf = pd.DataFrame({'a': [1, 2]})\n"


@pytest.mark.timed
@pytest.mark.skipif(SANITIZED, reason="hundreds of completions take far too long there; the plain run has it")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the kernel's resident memory from /proc")
@pytest.mark.asyncio(loop_scope="function")
async def test_an_editor_only_session_leaves_the_kernels_memory_bounded(start_workbook_kernel):
    """However long only the editor works, the memory of the kernel and of
    its language services together stays bounded (with the collector's full
    collections held back during their work, it grew by megabytes a
    completion, to gigabytes), and a cell after such a session is answered
    at once (it took seconds, walking the million objects that had piled up)."""
    kernel = await start_workbook_kernel()
    idle = [await cell_answer_time(kernel, f"idle-{n}", ALLOCATING_CELL) for n in range(5)]
    pid = kernel.child.pid
    resident = []
    for n in range(160):
        where = ("df.", 4) if n % 2 == 0 else ("os.pa", 4)
        code = EDITOR_TEXT + where[0]
        answer = await kernel.request({"type": "completion_request", "request_id": f"c{n}", "code": code,
                                       "line": where[1], "column": len(where[0])}, "completion_response",
                                      timeout=120.0)
        assert answer[-1]["error"] is None and answer[-1]["completions"], answer[-1]
        if n % 80 == 79:
            resident.append(resident_with_children_mb(pid))
    after = await cell_answer_time(kernel, "after", ALLOCATING_CELL)
    print(f"resident memory (kernel and language services) after 80 and 160 completions: "
          f"{', '.join(f'{r:.0f}' for r in resident)} MB; "
          f"a cell after them answered in {after * 1e3:.0f} ms (idle {statistics.median(idle) * 1e3:.0f} ms)")
    assert resident[-1] - resident[0] < 50, resident
    assert after < statistics.median(idle) + 0.1, (idle, after)
    await kernel.still_answers()
