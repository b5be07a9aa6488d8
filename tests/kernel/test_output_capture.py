"""Output capture: the StreamCapture stream, and the output of calls running at
the same time kept apart, with the process's streams back afterwards."""
import json
import sys
import threading
import time
import types

import pytest


# StreamCapture on its own (it rewires nothing).

@pytest.fixture
def capture(kmod):
    pieces = []
    stream = kmod.StreamCapture(on_write=pieces.append)
    return stream, pieces


@pytest.mark.parametrize("text, returned, pieces", [
    ("", 0, []),
    ("héllo", 5, ["héllo"]),
    ("😀\n", 2, ["😀\n"]),
])
def test_write_returns_code_points_and_passes_each_text_on(capture, text, returned, pieces):
    stream, seen = capture
    assert stream.write(text) == returned
    assert seen == pieces and stream.getvalue() == text


def test_print_reaches_the_callback_piece_by_piece(capture):
    stream, seen = capture
    print("a", "b", file=stream)
    assert seen == ["a", " ", "b", "\n"] and stream.getvalue() == "a b\n"


@pytest.mark.parametrize("value, got", [(b"x", "bytes"), (type("T", (str,), {})("x"), "T"), (None, "NoneType")])
def test_write_takes_exactly_a_text(capture, value, got):
    stream, seen = capture
    stream.write("kept")
    with pytest.raises(TypeError, match=rf"Argument 'text' has incorrect type \(expected str, got {got}\)"):
        stream.write(value)
    assert stream.getvalue() == "kept" and seen == ["kept"]


def test_a_failing_callback_loses_nothing(kmod):
    def failing(text):
        raise ValueError("boom")

    stream = kmod.StreamCapture(failing)
    assert stream.write("x") == 1 and stream.write("y") == 1
    assert stream.getvalue() == "xy"


def test_a_callback_raising_a_base_exception_reaches_the_writer(kmod):
    def interrupting(text):
        raise KeyboardInterrupt

    stream = kmod.StreamCapture(interrupting)
    with pytest.raises(KeyboardInterrupt):
        stream.write("x")
    assert stream.getvalue() == "x"  # buffered before the callback ran


@pytest.mark.timed
@pytest.mark.timeout(30)
@pytest.mark.parametrize("released", [True, False], ids=["writer lands", "writer stuck"])
def test_a_runs_end_waits_for_its_threads_writes_under_way_but_not_forever(kmod, monkeypatch, released):
    """A run's end waits for a write its thread began while the run ran (its
    message queued before the run's final one), but gives up on one that
    does not progress."""
    probe = types.ModuleType("end_probe")
    probe.entered, probe.gate, probe.landed = threading.Event(), threading.Event(), []
    monkeypatch.setitem(sys.modules, "end_probe", probe)

    def on_stdout(text):
        if "thread line" in text:
            probe.entered.set()
            probe.gate.wait(20)
            probe.landed.append(text)

    code = ("import threading, end_probe\n"
            "threading.Thread(target=print, args=('thread line',), daemon=True).start()\n"
            "end_probe.entered.wait(5)\n")
    if released:
        threading.Timer(0.3, probe.gate.set).start()
    result = {}

    def run():  # on a thread of its own, as a kernel's worker runs it: a loop's thread never waits for a write
        began = time.monotonic()
        result["outcome"] = kmod.CodeExecutor().execute(code, stdout_callback=on_stdout)
        result["took"] = time.monotonic() - began

    runner = threading.Thread(target=run)
    runner.start()
    runner.join(25)
    probe.gate.set()
    outcome, took = result["outcome"], result["took"]
    assert outcome["success"] and probe.entered.is_set(), outcome
    if released:
        assert probe.landed == ["thread line"]  # done before the run's end returned
    else:
        assert probe.landed == [] and took < 10, took  # the end gave up on it


def test_stream_surface(kmod):
    import io

    stream = kmod.StreamCapture()
    assert isinstance(stream, io.TextIOBase)
    assert stream.write("only buffered") == 13 and stream.getvalue() == "only buffered"
    assert (stream.readable(), stream.writable(), stream.flush()) == (False, True, None)
    stream.close()
    assert stream.write("!") == 1 and stream.getvalue() == "only buffered!"  # closed state is not looked at


# Calls running at the same time, in a child process: it rewires its own
# standard streams (stand-ins for the kernel's hooks) and reports as JSON on
# the real standard output.

ROUTING_SCRIPT = r'''
import asyncio, io, json, sys, threading
from concurrent.futures import ThreadPoolExecutor
from qelvora_master.python_server import kernel

sent = []
console = io.StringIO()
sys.stdout = sys.stderr = console
hooks = (kernel.KernelStreamHook("stdout", lambda t, c: sent.append([t, c])),
         kernel.KernelStreamHook("stderr", lambda t, c: sent.append([t, c])))
sys.stdout, sys.stderr = hooks
report = {}
ex = kernel.CodeExecutor()

# Ten runs on ten threads, all inside their loops at once. The runs share
# the executor's one namespace, so each names its own loop variable: with a
# shared one, a run would print another run's counter and look mixed up.
ex.execute("import sys, threading\ngate = threading.Barrier(10)")
CODE = """
gate.wait(30)
for line_K in range(1000):
    print('runK line', line_K)
    if line_K % 100 == 0:
        print('runK error', line_K, file=sys.stderr)
"""
def run(k):
    out, err = [], []
    outcome = ex.execute(CODE.replace("K", str(k)), out.append, err.append)
    return {"success": outcome["success"], "error": outcome["error"],
            "stdout": outcome["stdout"], "stderr": outcome["stderr"],
            "streamed_out": "".join(out), "streamed_err": "".join(err), "pieces": len(out)}
with ThreadPoolExecutor(10) as pool:
    report["runs"] = list(pool.map(run, range(10)))
report["hooks_back"] = [sys.stdout is hooks[0], sys.stderr is hooks[1]]
report["sent_during_runs"] = list(sent)

# Writes from threads that no run started (nor handed a task) go to the
# hooks, never into a run that happens to be active.
def stray(text):
    t = threading.Thread(target=print, args=(text,))
    t.start()
    t.join()
events = {name: threading.Event() for name in ("a_started", "b_started", "release_a", "release_b")}
ex.globals.update(events)
outcomes = {}
def start(name, code):
    t = threading.Thread(target=lambda: outcomes.__setitem__(name, ex.execute(code)["stdout"]))
    t.start()
    return t
ta = start("a", "print('A1'); a_started.set(); release_a.wait(10); print('A2')")
events["a_started"].wait(10)
stray("to A")
tb = start("b", "b_started.set(); release_b.wait(10)")
events["b_started"].wait(10)
stray("to B")
print("main to B")
events["release_b"].set(); tb.join()
stray("to A again")
events["release_a"].set(); ta.join()
stray("to the hooks")
report["stray"] = outcomes
report["sent_after_runs"] = sent[len(report["sent_during_runs"]):]

# A run inside a run on the same thread: the inner one gets its own output.
ex.globals["inner_executor"] = kernel.CodeExecutor()
outer = ex.execute("inner = inner_executor.execute(\"print('inner')\"); print('outer')")
report["nested"] = [outer["stdout"], ex.globals["inner"]["stdout"]]

# An assignment to sys.stdout during a run is undone at its end, as after a
# plain redirection.
ex.execute("import io; sys.stdout = io.StringIO(); print('hidden')")
report["assignment_undone"] = sys.stdout is hooks[0]

# Disconnect while a run is active: the run ends with the kernel's original
# streams back, not the hooks of a closed connection.
k = kernel.PythonKernel("wb1")
original = (io.StringIO(), io.StringIO())
k._original_stdout, k._original_stderr = original
release = threading.Event()
ex.globals["release"] = release
t = threading.Thread(target=ex.execute, args=("release.wait(10); print('late')",))
t.start()
while sys.stdout is hooks[0]:
    threading.Event().wait(0.01)
asyncio.run(k.disconnect())
release.set(); t.join()
report["after_disconnect"] = [sys.stdout is original[0], sys.stderr is original[1]]
report["console"] = console.getvalue()
sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
sys.__stdout__.write(json.dumps(report))
sys.__stdout__.flush()
'''


@pytest.fixture(scope="module")
def routing_report(tmp_path_factory):
    import subprocess

    done = subprocess.run([sys.executable, "-c", ROUTING_SCRIPT], capture_output=True, text=True, timeout=120,
                          cwd=tmp_path_factory.mktemp("routing"))
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout)


def expected_lines(k):
    stdout = "".join(f"run{k} line {i}\n" for i in range(1000))
    stderr = "".join(f"run{k} error {i}\n" for i in range(0, 1000, 100))
    return stdout, stderr


def test_overlapping_runs_each_capture_exactly_their_own_output(routing_report):
    runs = routing_report["runs"]
    assert len(runs) == 10
    for k, run in enumerate(runs):
        stdout, stderr = expected_lines(k)
        assert run["success"], run["error"]
        assert run["stdout"] == stdout and run["streamed_out"] == stdout, f"run {k}"
        assert run["stderr"] == stderr and run["streamed_err"] == stderr, f"run {k}"
        assert run["pieces"] == 4000  # one callback per write, as print makes them
    assert routing_report["sent_during_runs"] == []  # nothing leaked to the hooks
    assert routing_report["hooks_back"] == [True, True]


def test_writes_that_no_run_caused_go_to_the_hooks(routing_report):
    assert routing_report["stray"] == {"a": "A1\nA2\n", "b": ""}
    assert routing_report["sent_after_runs"] == [["stdout", text] for line in
                                                 ("to A", "to B", "main to B", "to A again", "to the hooks")
                                                 for text in (line, "\n")]


def test_nesting_assignment_and_disconnect(routing_report):
    assert routing_report["nested"] == ["outer\n", "inner\n"]
    assert routing_report["assignment_undone"] is True
    assert routing_report["after_disconnect"] == [True, True]
    # The console saw only what went through the hooks outside any run.
    assert routing_report["console"] == "to A\nto B\nmain to B\nto A again\nto the hooks\n"


# The same through the kernel process and the loopback peer.

async def test_overlapping_requests_stream_only_their_own_lines(routing_peer, kernel_runner):
    child = await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    await routing_peer.send({"type": "execution_request", "request_id": "setup",
                             "code": "import threading\ngate = threading.Barrier(10)"})
    await routing_peer.wait_for(lambda f: f.get("request_id") == "setup" and f["type"] == "execution_result")
    for k in range(10):
        code = f"gate.wait(30)\nfor line_{k} in range(1000):\n    print('run{k} line', line_{k})"
        await routing_peer.send({"type": "execution_request", "request_id": f"r{k}", "code": code})
    for k in range(10):
        final = await routing_peer.wait_for(
            lambda f: f.get("request_id") == f"r{k}" and f["type"] in ("execution_result", "execution_error"),
            timeout=60)
        assert final["type"] == "execution_result", final

    # Afterwards the kernel's hooks are back: a thread's print outside any run
    # leaves as a stdout message without a request id.
    await routing_peer.send({"type": "execution_request", "request_id": "later",
                             "code": "threading.Timer(0.3, print, ['after the runs']).start()"})
    await routing_peer.wait_for(lambda f: f.get("type") == "stdout" and f["content"] == "after the runs")

    await routing_peer.wait_for(lambda f: f.get("type") == "stdout" and f["content"] == "\n" and "request_id" not in f)
    frames = routing_peer.frames
    for k in range(10):
        streamed = "".join(f["content"] for f in frames if f.get("request_id") == f"r{k}" and f["type"] == "stdout")
        assert streamed == expected_lines(k)[0], f"request r{k}"
    stray = [f for f in frames if f["type"] in ("stdout", "stderr") and "request_id" not in f]
    assert stray == [{"type": "stdout", "content": "after the runs", "workbook_id": "wb1"},
                     {"type": "stdout", "content": "\n", "workbook_id": "wb1"}]
    await child.wait_for_output("after the runs", stream="stdout")
    assert "run0 line" not in child.stdout  # captured output is not echoed to the console


# A workbook module that configures the root logger (its handler then writes
# to whatever sys.stderr is at that moment: the routing pair of the call that
# imports the module). One call prints, logs and has the loop print while
# many silent calls overlap it; the kernel logs all the while (a line per
# message sent, the printing call's captured output).
LOGGING_MODULE = """
import logging, threading
import qelvora
logging.basicConfig()
gate = threading.Event()
def loud():
    print("from A")
    logging.getLogger("user").warning("A's own record")
    qelvora.messaging.loop.call_soon_threadsafe(print, "from the loop")
    gate.wait(30)
    return 1
def silent():
    return 2
def release():
    gate.set()
    return 3
"""


def function_call(function_name, request_id):
    return {"type": "custom_function_call", "module_name": "logs_module", "function_name": function_name,
            "args": [], "request_id": request_id, "workbook_id": "wb1"}


async def test_a_users_logging_setup_gets_no_kernel_lines_into_calls(workbook_kernel):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    await kernel.load("logs_module", LOGGING_MODULE)
    start = len(peer.frames)
    await peer.send(function_call("silent", "first"))  # imports the module: basicConfig runs inside a call
    await peer.wait_for(lambda f: f.get("type") == "function_execution_result" and f["request_id"] == "first",
                        start=start)
    await peer.send(function_call("loud", "A"))
    await peer.wait_for(lambda f: f.get("type") == "stdout" and f.get("content") == "from the loop", start=start)
    silent = [f"B{i}" for i in range(20)]
    for request_id in silent:
        await peer.send(function_call("silent", request_id))
    for request_id in silent:
        await peer.wait_for(lambda f, r=request_id: f.get("type") == "function_execution_result"
                            and f["request_id"] == r, start=start)
    await peer.send(function_call("release", "C"))
    for request_id in ("A", "C"):
        await peer.wait_for(lambda f, r=request_id: f.get("type") == "function_execution_result"
                            and f["request_id"] == r, start=start)
    frames = peer.frames[start:]
    results = {f["request_id"]: f for f in frames if f["type"] == "function_execution_result"}
    assert results["A"]["logs"] == "from A\nWARNING:user:A's own record\n"
    for request_id in ["first", "C", *silent]:
        assert results[request_id]["logs"] == "", (request_id, results[request_id]["logs"][:2000])
        assert not [f for f in frames if f.get("request_id") == request_id and f["type"] in ("stdout", "stderr")]
    # The loop's print is the kernel's own output, sent without a request id.
    stray = [f for f in frames if f["type"] in ("stdout", "stderr") and "request_id" not in f]
    assert stray == [{"type": "stdout", "content": "from the loop", "workbook_id": "wb1"},
                     {"type": "stdout", "content": "\n", "workbook_id": "wb1"}]
    # The kernel's log lines, the printing call's output among them, went to its own standard error only.
    await kernel.child.wait_for_output("[Kernel] Function logs:\nfrom A\n", stream="stderr")
    await kernel.still_answers()


# A user's thread enters redirect_stdout during a call (saving the routing
# pair as the stream to restore) and leaves it after the call has ended,
# which puts the pair back into sys.stdout with no call running.
LATE_REDIRECT = """
import contextlib, io, sys, threading, time
entered = threading.Event()
def late():
    with contextlib.redirect_stdout(io.StringIO()):
        entered.set()
        time.sleep(0.5)
    sys.__stdout__.write("left the redirection\\n")
    sys.__stdout__.flush()
threading.Thread(target=late).start()
entered.wait(10)
"""

BACKGROUND_PRINT = """
def background():
    print(f"background {type(sys.stdout).__name__} {type(sys.stderr).__name__}")
threading.Timer(0.3, background).start()
"""


async def background_output_reaches_the_hooks(kernel, peer):
    """A call, then a thread's print once no call runs: it reaches the peer
    without a request id, and the standard streams are the kernel's hooks."""
    start = len(peer.frames)
    frames = await kernel.request({"type": "execution_request", "request_id": "next", "code": BACKGROUND_PRINT},
                                  "execution_result")
    assert frames[-1]["success"] is True, frames
    printed = await peer.wait_for(lambda f: f.get("type") == "stdout" and "background" in f["content"], start=start)
    assert printed == {"type": "stdout", "content": "background KernelStreamHook KernelStreamHook",
                       "workbook_id": "wb1"}
    await kernel.still_answers()


async def test_routing_never_points_at_itself_after_a_late_redirect(workbook_kernel):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    await kernel.request({"type": "execution_request", "request_id": "late", "code": LATE_REDIRECT},
                         "execution_result")
    await kernel.child.wait_for_output("left the redirection", stream="stdout")
    # The first call after it, then a thread's print once no call runs.
    await background_output_reaches_the_hooks(kernel, peer)


# Threads that a call starts write into that call while it runs, also when a
# later call is the newest one; once their call has ended they write to the
# kernel's streams, never into another call's output.
THREADS_OF_A = """
def during():
    ev["go_during"].wait(10)
    print("A's thread while B runs")
    ev["done_during"].set()
def late():
    ev["go_late"].wait(10)
    print("A's thread after A")
    ev["done_late"].set()
threading.Thread(target=during).start()
threading.Thread(target=late, daemon=True).start()
ev["a_may_end"].wait(10)
"""
CALL_B = 'ev["go_during"].set(); ev["done_during"].wait(10); ev["a_may_end"].set(); ev["b_may_end"].wait(10)'
CALL_C = 'ev["go_late"].set(); ev["done_late"].wait(10); ev["b_may_end"].set()'


async def test_a_calls_threads_write_into_that_call_and_never_into_another(workbook_kernel):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    setup = ('import threading\nev = {k: threading.Event() for k in '
             '("go_during", "done_during", "go_late", "done_late", "a_may_end", "b_may_end")}')
    await kernel.request({"type": "execution_request", "request_id": "setup", "code": setup}, "execution_result")
    start = len(peer.frames)
    await peer.send({"type": "execution_request", "request_id": "A", "code": THREADS_OF_A})
    await peer.send({"type": "execution_request", "request_id": "B", "code": CALL_B})
    await peer.wait_for(lambda f: f.get("type") == "execution_result" and f.get("request_id") == "A", start=start)
    frames = await kernel.request({"type": "execution_request", "request_id": "C", "code": CALL_C},
                                  "execution_result")
    await peer.wait_for(lambda f: f.get("type") == "execution_result" and f.get("request_id") == "B", start=start)
    printed = {}
    for f in peer.frames[start:]:
        if f.get("type") == "stdout" and f["content"].startswith("A's thread"):
            printed[f["content"]] = f.get("request_id")
    assert printed == {"A's thread while B runs": "A", "A's thread after A": None}, printed
    assert all(r["success"] for r in frames if r["type"] == "execution_result")
    await kernel.still_answers()


# A user's thread enters redirect_stdout while no call runs (so the next call
# finds the user's stream in sys.stdout) and leaves it during that call.
REDIRECT_BETWEEN_CALLS = """
import contextlib, io, sys, threading, time
leave = threading.Event()
def between():
    while type(sys.stdout).__name__ != "KernelStreamHook":
        time.sleep(0.01)
    with contextlib.redirect_stdout(io.StringIO()):
        sys.__stdout__.write("entered between calls\\n")
        sys.__stdout__.flush()
        leave.wait(10)
threading.Thread(target=between, daemon=True).start()
"""


async def test_the_kernels_streams_come_back_after_a_redirect_entered_between_calls(workbook_kernel):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    await kernel.request({"type": "execution_request", "request_id": "enter", "code": REDIRECT_BETWEEN_CALLS},
                         "execution_result")
    await kernel.child.wait_for_output("entered between calls", stream="stdout")
    await kernel.request({"type": "execution_request", "request_id": "leave",
                          "code": "leave.set(); time.sleep(0.3)"}, "execution_result")
    await background_output_reaches_the_hooks(kernel, peer)


# Starting a running thread again fails, and leaves its output where it went.
TICKER = """
stop_ticks = threading.Event()
ticked = threading.Event()
def ticker():
    while not stop_ticks.is_set():
        print("tick")
        ticked.set()
        time.sleep(0.02)
ticking = threading.Thread(target=ticker, daemon=True)
ticking.start()
ticked.wait(30)  # a tick printed while this call runs
"""
RESTART = """
try:
    ticking.start()
except RuntimeError:
    print("refused")
time.sleep(0.2)
"""


async def test_starting_a_running_thread_again_leaves_its_output_where_it_went(workbook_kernel):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    await kernel.request({"type": "execution_request", "request_id": "setup", "code": "import threading, time"},
                         "execution_result")
    start = len(peer.frames)
    await kernel.request({"type": "execution_request", "request_id": "A", "code": TICKER}, "execution_result")
    frames = await kernel.request({"type": "execution_request", "request_id": "B", "code": RESTART},
                                  "execution_result")
    await kernel.request({"type": "execution_request", "request_id": "stop", "code": "stop_ticks.set()"},
                         "execution_result")
    assert [f["content"] for f in frames if f["type"] == "stdout"] == ["refused", "\n"], frames
    ticks = {f.get("request_id") for f in peer.frames[start:] if f.get("type") == "stdout" and f["content"] == "tick"}
    assert ticks <= {"A", None} and "A" in ticks, ticks
    await kernel.still_answers()


# A module-level pool that two overlapping calls share: its thread was started
# by the first call, and a task the second call hands over writes into the
# second call, by submit, map and run_in_executor alike.
POOL_OF_A = """
pool_ab = ThreadPoolExecutor(1)
pool_ab.submit(print, "A warms the pool").result()
pool_ev["b_may_start"].set()
pool_ev["a_may_end"].wait(10)
"""
CALL_B_ON_THE_POOL = """
pool_ab.submit(print, "B by submit").result()
list(pool_ab.map(print, ["B by map"]))
async def by_loop():
    await asyncio.get_running_loop().run_in_executor(pool_ab, print, "B by run_in_executor")
asyncio.run(by_loop())
pool_ev["a_may_end"].set()
"""


async def test_work_a_call_hands_to_a_shared_pool_writes_into_that_call(workbook_kernel):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    setup = ("import asyncio, threading\nfrom concurrent.futures import ThreadPoolExecutor\n"
             "pool_ev = {k: threading.Event() for k in ('b_may_start', 'a_may_end')}")
    await kernel.request({"type": "execution_request", "request_id": "setup", "code": setup}, "execution_result")
    start = len(peer.frames)
    await peer.send({"type": "execution_request", "request_id": "A", "code": POOL_OF_A})
    await peer.wait_for(lambda f: f.get("content") == "A warms the pool", start=start)
    await kernel.request({"type": "execution_request", "request_id": "B", "code": CALL_B_ON_THE_POOL},
                         "execution_result")
    await peer.wait_for(lambda f: f.get("type") == "execution_result" and f.get("request_id") == "A", start=start)
    printed = {f["content"]: f.get("request_id") for f in peer.frames[start:]
               if f.get("type") == "stdout" and f["content"].startswith(("A ", "B "))}
    assert printed == {"A warms the pool": "A", "B by submit": "B", "B by map": "B",
                       "B by run_in_executor": "B"}, printed
    await kernel.still_answers()


# A pool shared by the calls, its threads started by a call that still runs:
# each task writes into the call that handed it over, however it was handed
# (by a thread pool of the standard library, by its result callbacks, to
# another thread's event loop, to a library's pool that runs work in a copy
# of the caller's context), also once the call that started the pool's
# threads has ended.
POOL_KINDS = {
    "ThreadPool.apply": ("from multiprocessing.pool import ThreadPool\nPOOL = ThreadPool(2)",
                         "POOL.apply(print, ({tag!r},))"),
    "ThreadPool.map": ("from multiprocessing.pool import ThreadPool\nPOOL = ThreadPool(2)",
                       "POOL.map(print, [{tag!r}])"),
    "ThreadPool.imap_unordered": ("from multiprocessing.pool import ThreadPool\nPOOL = ThreadPool(2)",
                                  "list(POOL.imap_unordered(print, [{tag!r}]))"),
    "ThreadPool callback": ("from multiprocessing.pool import ThreadPool\nPOOL = ThreadPool(2)",
                            "POOL.apply_async(str, ({tag!r},), callback=print).get(10)"),
    # a process pool's callbacks run on a thread of its own in the kernel's process
    "process Pool callback": ("import multiprocessing\nPOOL = multiprocessing.get_context('fork').Pool(2)",
                              "POOL.apply_async(str, ({tag!r},), callback=print).get(10)"),
    "multiprocessing.dummy": ("import multiprocessing.dummy\nPOOL = multiprocessing.dummy.Pool(2)",
                              "POOL.starmap(print, [({tag!r},)])"),
    "ThreadPoolExecutor": ("from concurrent.futures import ThreadPoolExecutor\nPOOL = ThreadPoolExecutor(2)",
                           "POOL.submit(print, {tag!r}).result(10)"),
    # the future's done callback runs on the pool's thread once the task has returned
    "ThreadPoolExecutor callback": (
        "from concurrent.futures import ThreadPoolExecutor\nPOOL = ThreadPoolExecutor(2)\n"
        "def POOL_CALLBACK(text):\n    go, done = threading.Event(), threading.Event()\n"
        "    future = POOL.submit(lambda: go.wait(10) and text)\n"
        "    future.add_done_callback(lambda f: (print(f.result()), done.set()))\n"
        "    go.set()\n    done.wait(10)",
        "POOL_CALLBACK({tag!r})"),
    "another thread's loop": (
        "import asyncio\nPOOL = asyncio.new_event_loop()\n"
        "threading.Thread(target=POOL.run_forever, daemon=True).start()\n"
        "async def say(text):\n    print(text)",
        "asyncio.run_coroutine_threadsafe(say({tag!r}), POOL).result(10)"),
    "a pool that copies the context": (
        "import contextvars, queue\nTASKS = queue.SimpleQueue()\n"
        "def serve():\n    while True:\n        ctx, fn, arg, done = TASKS.get()\n        ctx.run(fn, arg)\n"
        "        done.set()\n"
        "threading.Thread(target=serve, daemon=True).start()\n"
        "def POOL(fn, arg):\n    done = threading.Event()\n"
        "    TASKS.put((contextvars.copy_context(), fn, arg, done))\n    done.wait(10)",
        "POOL(print, {tag!r})"),
}


@pytest.mark.parametrize("kind", list(POOL_KINDS))
async def test_work_handed_to_a_pool_writes_into_the_call_that_handed_it_over(workbook_kernel, kind):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    make, hand = POOL_KINDS[kind]
    await kernel.request({"type": "execution_request", "request_id": "setup",
                          "code": "import threading\nboth = threading.Barrier(2)\na_may_end = threading.Event()"},
                         "execution_result")
    start = len(peer.frames)
    await peer.send({"type": "execution_request", "request_id": "A",
                     "code": f"{make}\n{hand.format(tag='A warms')}\na_may_end.wait(10)"})
    await peer.wait_for(lambda f: f.get("content") == "A warms", start=start)
    for rid in "BC":  # overlapping, while A runs
        await peer.send({"type": "execution_request", "request_id": rid,
                         "code": f"both.wait(10)\n{hand.format(tag=rid)}\nboth.wait(10)"})
    for rid in "BC":
        await peer.wait_for(lambda f, r=rid: f.get("type") in ("execution_result", "execution_error")
                            and f.get("request_id") == r, start=start)
    await kernel.request({"type": "execution_request", "request_id": "end A", "code": "a_may_end.set()"},
                         "execution_result")
    await peer.wait_for(lambda f: f.get("type") == "execution_result" and f.get("request_id") == "A", start=start)
    await kernel.request({"type": "execution_request", "request_id": "D", "code": hand.format(tag="D")},
                         "execution_result")
    printed = {f["content"]: f.get("request_id") for f in peer.frames[start:]
               if f.get("type") == "stdout" and f["content"] in ("A warms", "B", "C", "D")}
    assert printed == {"A warms": "A", "B": "B", "C": "C", "D": "D"}, printed
    finals = [f for f in peer.frames[start:] if f.get("type") in ("execution_result", "execution_error")]
    assert all(f["type"] == "execution_result" for f in finals), finals
    await kernel.still_answers()


# Callbacks that keep what holds them (a bound method of the object that keeps
# the future or the pool's result): once dropped, the cycle is the
# collector's to free, as in plain Python. The pool is shut down and waited
# for before the check: its threads hold the task until they are done with it.
SELF_KEEPING_CALLBACKS = {
    "a future's done callback": (
        "from concurrent.futures import ThreadPoolExecutor\nPOOL = ThreadPoolExecutor(1)",
        "        go = threading.Event()\n        self.future = POOL.submit(go.wait, 10)\n"
        "        self.future.add_done_callback(self.done)\n        go.set()\n",
        "POOL.shutdown(wait=True)"),
    "a thread pool's result callback": (
        "from multiprocessing.pool import ThreadPool\nPOOL = ThreadPool(1)",
        "        self.result = POOL.apply_async(abs, (-1,), callback=self.done, error_callback=self.done)\n",
        "POOL.close()\nPOOL.join()"),
    "a process pool's result callback": (
        "import multiprocessing\nPOOL = multiprocessing.get_context('fork').Pool(1)",
        "        self.result = POOL.map_async(abs, [-1], callback=self.done, error_callback=self.done)\n",
        "POOL.close()\nPOOL.join()"),
}


@pytest.mark.parametrize("kind", list(SELF_KEEPING_CALLBACKS))
async def test_a_callback_that_keeps_its_holder_is_collected_with_it(workbook_kernel, kind):
    pool, init, finish = SELF_KEEPING_CALLBACKS[kind]
    setup = (f"import gc, threading, weakref\n{pool}\n"
             f"class Job:\n    def __init__(self):\n{init}    def done(self, value):\n        pass\n"
             "job = Job()\nGONE = weakref.ref(job)\ndel job")
    for rid, cell in (("setup", setup), ("finish", finish), ("collect", "gc.collect()"), ("gone", "GONE() is None")):
        frames = await workbook_kernel.request({"type": "execution_request", "request_id": rid, "code": cell},
                                               "execution_result")
        assert frames[-1]["success"], frames
    assert frames[-1]["result"] == "True", frames
