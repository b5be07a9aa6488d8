"""Module runs from the IDE: a plain run answers as a worksheet-function call;
a debug run pauses at breakpoints, steps, evaluates and reports its outcome."""
import asyncio
import os

import pytest
import pytest_asyncio

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")

# Line numbers matter: the tests name them.
MAIN = '''\
import time
def add(a, b):
    c = a + b
    return c * 2
def calls():
    x = add(1, 2)
    raise ValueError("seven")
def gen():
    print("gen body")
    yield "a"
    yield "b"
def forty_two():
    return 42
def stepper(n):
    total = add(n, 1)
    total += 1
    return total
def loops():
    for i in range(3):
        time.sleep(0)
    return i
def no_items():
    return
    yield
'''


def int_(n):
    return {"type": "Int", "value": n, "isSpec": False}


def run(function_name, request_id="d1", debug=True, **fields):
    return {"type": "run_module", "module_name": "main", "function_name": function_name, "request_id": request_id,
            "workbook_id": "wb1", "debug": debug, **fields}


def out(content, request_id="d1"):
    return {"type": "result_output", "content": content, "request_id": request_id, "workbook_id": "wb1",
            "source": "ide"}


def terminated(request_id="d1"):
    return {"type": "debug_terminated", "request_id": request_id, "workbook_id": "wb1"}


# The dispatcher's answer to debug_stop, before the run's own end.
STOP_ACK = {"type": "debug_terminated", "workbook_id": "wb1"}


@pytest_asyncio.fixture(loop_scope="module")
async def kernel(shared_workbook_kernel):
    await shared_workbook_kernel.load("main", MAIN)
    yield shared_workbook_kernel
    await shared_workbook_kernel.still_answers()  # a crash after a test's last message shows here


@pytest.fixture
async def own_kernel(workbook_kernel):
    """A kernel process of the test's own, for a test that counts its
    threads and its CPU time."""
    await workbook_kernel.load("main", MAIN)
    yield workbook_kernel
    await workbook_kernel.still_answers()


async def paused(peer, start, line):
    message = await peer.wait_for(lambda f: f.get("type") == "debug_paused" and f.get("line") == line, start=start)
    assert message["module"] == "main" and message["file"] == "<virtual:main>"
    return message


async def test_plain_run_answers_as_a_function_call(kernel):
    got = await kernel.request(run("forty_two", debug=False), "function_execution_result")
    same = await kernel.request({"type": "custom_function_call", "module_name": "main", "function_name": "forty_two",
                                 "request_id": "d1", "workbook_id": "wb1", "source": "ide"},
                                "function_execution_result")
    assert got == same
    assert got[0] == out("Out: 42\n")
    missing = await kernel.request({"type": "run_module", "request_id": "d2"}, "function_execution_result")
    assert missing[-1]["error"]["message"] == "Missing module_name"
    assert missing[0]["workbook_id"] == "" and missing[0]["source"] == "ide"


@pytest.mark.parametrize("function_name, expected", [
    ("forty_two", [out("Out: 42\n"), terminated()]),
    ("gen", [{"type": "stdout", "content": "gen body", "request_id": "d1", "workbook_id": "wb1", "source": "ide"},
             {"type": "stdout", "content": "\n", "request_id": "d1", "workbook_id": "wb1", "source": "ide"},
             out("Yield [1]: 'a'\n"), out("Yield [2]: 'b'\n"),
             out("Out: Generator completed with 2 yields\n"), terminated()]),
])
async def test_debug_run_without_breakpoints(kernel, function_name, expected):
    got = await kernel.request(run(function_name), "debug_terminated")
    assert got == expected  # the generator's body ran once: one "gen body"


@pytest.mark.parametrize("function_name, stop_at, summary", [
    ("no_items", None, "Out: Generator completed with 0 yields\n"),
    ("gen", None, "Out: Generator completed with 2 yields\n"),
    ("gen", 10, "Out: Generator stoped before ending\n"),
], ids=["no-items", "two-items", "stopped-inside"])
async def test_the_kernel_lives_on_after_a_generator_run(kernel, function_name, stop_at, summary):
    peer = kernel.peer
    start = len(peer.frames)
    if stop_at is None:
        await peer.send(run(function_name))
    else:
        await peer.send(run(function_name, breakpoints=[{"module": "main", "line": stop_at}]))
        await paused(peer, start, stop_at)
        await peer.send({"type": "debug_stop"})
    await peer.wait_for(lambda f: f == terminated(), start=start)
    mine = [f for f in peer.frames[start:] if f.get("request_id") == "d1"]
    assert mine[-2:] == [out(summary), terminated()]
    await kernel.still_answers(calls=50)


async def test_exception_on_line_seven(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("calls"))
    await peer.wait_for(lambda f: f.get("type") == "debug_terminated", start=start)
    await asyncio.sleep(0.1)
    frames = peer.frames[start:]
    assert [f["type"] for f in frames] == ["debug_exception", "debug_terminated"]
    exc = frames[0]
    assert {k: exc[k] for k in ("workbook_id", "module", "line", "file", "exception_type", "exception_message",
                                "locals", "globals", "call_stack")} == \
        {"workbook_id": "wb1", "module": "main", "line": 7, "file": "<virtual:main>", "exception_type": "ValueError",
         "exception_message": "seven", "locals": [], "globals": [], "call_stack": []}
    assert "ValueError: seven" in exc["exception_traceback"] and "request_id" not in exc
    assert frames[1] == terminated()


@pytest.mark.parametrize("function_name, args, last_line", [
    ("missing", [], "AttributeError: Function 'missing' not found in module 'main'"),
    ("add", [5, 6], "TypeError: Argument 'wire' has incorrect type (expected dict, got int)"),
])
async def test_a_failing_worker_step_reads_as_a_traceback(kernel, function_name, args, last_line):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run(function_name, args=args))
    await peer.wait_for(lambda f: f == terminated(), start=start)
    exc = next(f for f in peer.frames[start:] if f.get("type") == "debug_exception")
    assert exc["exception_traceback"].startswith("Traceback (most recent call last):\n"
                                                 '  File "<kernel/debug_runs.cpp>", line ')
    assert exc["exception_traceback"].endswith(f"in debug_execute\n{last_line}\n")


async def test_breakpoint_steps_and_evaluation(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("stepper", args=[int_(5)], breakpoints=[{"module": "main", "line": 15}]))
    first = await paused(peer, start, 15)
    assert first["reason"] == "breakpoint" and {"name": "n", "value": "5", "value_type": "int"} in first["locals"]

    mark = len(peer.frames)
    await peer.send({"type": "debug_evaluate", "request_id": "e1", "expression": "n * 3"})
    result = await peer.wait_for_type("debug_evaluate_result", start=mark)
    assert result == {"type": "debug_evaluate_result", "workbook_id": "wb1", "request_id": "e1",
                      "expression": "n * 3", "success": True, "result": "15", "value_type": "int"}

    for command, line, function in [("debug_step_into", 3, "add"), ("debug_step_out", 16, "stepper"),
                                    ("debug_step_over", 17, "stepper")]:
        mark = len(peer.frames)
        await peer.send({"type": command})
        message = await paused(peer, mark, line)
        assert (message["function"], message["reason"]) == (function, "step")

    mark = len(peer.frames)
    await peer.send({"type": "debug_continue"})
    await peer.wait_for(lambda f: f.get("type") == "debug_terminated", start=mark)
    await asyncio.sleep(0.1)
    assert [f for f in peer.frames[mark:]] == [{"type": "debug_resumed"}, out("Out: 13\n"), terminated()]


@pytest.mark.parametrize("expression, error", [
    ("exit()", "SystemExit: None"),
    ("__import__('sys').exit(0)", "SystemExit: 0"),
    ("(_ for _ in ()).throw(KeyboardInterrupt)", "KeyboardInterrupt"),
    ("(_ for _ in ()).throw(__import__('asyncio').CancelledError('mine'))", "CancelledError: mine"),
    ("(_ for _ in ()).throw(GeneratorExit)", "GeneratorExit"),
    ("1/0", "ZeroDivisionError: division by zero"),
], ids=["exit", "sys-exit", "keyboard-interrupt", "cancelled", "generator-exit", "zero-division"])
async def test_an_evaluation_that_raises_anything_is_its_answer(kernel, expression, error):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("stepper", args=[int_(5)], breakpoints=[{"module": "main", "line": 15}]))
    await paused(peer, start, 15)
    for request_id in ("e1", "e2"):  # the debug console goes on after the failure
        mark = len(peer.frames)
        await peer.send({"type": "debug_evaluate", "request_id": request_id, "expression": expression})
        assert await peer.wait_for_type("debug_evaluate_result", start=mark) == {
            "type": "debug_evaluate_result", "workbook_id": "wb1", "request_id": request_id, "expression": expression,
            "success": False, "error": error}
    mark = len(peer.frames)
    await peer.send({"type": "debug_evaluate", "request_id": "e3", "expression": "n"})
    assert (await peer.wait_for_type("debug_evaluate_result", start=mark))["result"] == "5"
    # the paused run resumes and ends as usual
    mark = len(peer.frames)
    await peer.send({"type": "debug_continue"})
    await peer.wait_for(lambda f: f == terminated(), start=mark)
    assert out("Out: 13\n") in peer.frames[mark:]


async def test_breakpoints_updated_while_paused_and_continue(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("loops", breakpoints=[{"module": "main", "line": 20}]))
    await paused(peer, start, 20)
    await peer.send({"type": "debug_update_breakpoints", "breakpoints": [{"module": "main", "line": 21}]})
    mark = len(peer.frames)
    await peer.send({"type": "debug_continue"})
    await paused(peer, mark, 21)
    await peer.send({"type": "debug_continue"})
    await peer.wait_for(lambda f: f.get("type") == "debug_terminated" and f.get("request_id") == "d1", start=mark)
    assert out("Out: 2\n") in peer.frames[mark:]


async def test_stop_while_paused(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("stepper", args=[int_(1)], breakpoints=[{"module": "main", "line": 16}]))
    await paused(peer, start, 16)
    mark = len(peer.frames)
    await peer.send({"type": "debug_stop"})
    await peer.wait_for(lambda f: f.get("type") == "debug_terminated" and f.get("request_id") == "d1", start=mark)
    await asyncio.sleep(0.1)
    # the stop's answer, then the run's one final message; the stopped call has no result
    assert peer.frames[mark:] == [STOP_ACK, terminated()]
    # a stop with no active debugger stays silent
    mark = len(peer.frames)
    await peer.send({"type": "debug_stop"})
    await kernel.still_answers()
    assert not [f for f in peer.frames[mark:] if f.get("type") == "debug_terminated"]
    # the kernel debugs again afterwards
    assert await kernel.request(run("forty_two", request_id="d2"), "debug_terminated") == \
        [out("Out: 42\n", "d2"), terminated("d2")]


SPIN = '''\
def spin():
    n = 0
    while True: n += 1
def guarded():
    for i in range(5):
        try:
            print("side effect", i)
        except Exception as e:
            print("caught", type(e).__name__)
def swallowing():
    for i in range(5):
        try:
            print("side effect", i)
        except BaseException as e:
            print("caught", type(e).__name__)
def threads():
    import sys
    import qelvora
    spinning = 0
    for frame in sys._current_frames().values():
        while frame is not None:
            spinning += frame.f_code is spin.__code__
            frame = frame.f_back
    return [spinning, len(qelvora._kernel_instance._thread_pool._threads)]
'''


def cpu_seconds(pid):
    """The CPU time the process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.asyncio(loop_scope="function")
async def test_a_stopped_run_without_breakpoints_ends(own_kernel):
    kernel = own_kernel
    peer = kernel.peer
    await kernel.load("spin", SPIN)

    async def threads():
        """(threads inside spin, threads of the kernel's pool)"""
        done = await kernel.request(run("threads", request_id="t", module_name="spin", debug=False),
                                    "function_execution_result")
        return [item["value"] for item in done[-1]["result"]["value"]]

    for n in range(5):
        request_id = f"spin{n}"
        start = len(peer.frames)
        await peer.send(run("spin", request_id=request_id, module_name="spin"))
        await asyncio.sleep(0.3)  # spinning, in a file without breakpoints
        await peer.send({"type": "debug_stop"})
        await peer.wait_for(lambda f: f.get("type") == "debug_terminated", start=start, timeout=10)
        await asyncio.sleep(0.2)
        # the stop's answer and one final message, the run's own
        assert peer.frames[start:] == [STOP_ACK, terminated(request_id)]
        if n in (1, 2):
            # the first call's worker is the home worker; the run after it
            # starts the one for long runs
            spinning, pool = await threads()
            assert spinning == 0
    assert await threads() == [0, pool]  # no run is left behind on a thread of its own
    before = cpu_seconds(kernel.child.pid)
    await asyncio.sleep(1.0)
    assert cpu_seconds(kernel.child.pid) - before < 0.5  # and nothing spins on


@pytest.mark.parametrize("function_name, line", [("guarded", 7), ("swallowing", 13)])
async def test_a_stop_while_paused_is_not_swallowed_by_the_run(kernel, function_name, line):
    peer = kernel.peer
    await kernel.load("spin", SPIN)
    start = len(peer.frames)
    await peer.send(run(function_name, module_name="spin", breakpoints=[{"module": "spin", "line": line}]))
    await peer.wait_for(lambda f: f.get("type") == "debug_paused" and f.get("line") == line, start=start)
    mark = len(peer.frames)
    await peer.send({"type": "debug_stop"})
    await peer.wait_for(lambda f: f == terminated(), start=mark)
    await asyncio.sleep(0.3)
    after = peer.frames[mark:]
    assert after[0] == STOP_ACK and after[-1] == terminated() and after.count(terminated()) == 1
    written = "".join(f["content"] for f in after if f["type"] == "stdout")
    assert "side effect" not in written  # the paused line never ran, nor any after it
    if function_name == "guarded":  # its except Exception never saw the stop
        assert after == [STOP_ACK, terminated()]


async def test_second_session_refused_while_one_is_active(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("stepper", args=[int_(1)], breakpoints=[{"module": "main", "line": 15}]))
    await paused(peer, start, 15)
    refused = await kernel.request(run("forty_two", request_id="d2"), "execution_error")
    assert refused == [{"type": "execution_error", "success": False,
                        "error": {"type": "RuntimeError", "message": "A debug session is already active",
                                  "traceback": ""},
                        "request_id": "d2", "workbook_id": "wb1", "source": "ide"}]
    # the first session is still the one the IDE drives
    mark = len(peer.frames)
    await peer.send({"type": "debug_continue"})
    await peer.wait_for(lambda f: f.get("type") == "debug_terminated" and f.get("request_id") == "d1", start=mark)
    assert out("Out: 5\n") in peer.frames[mark:]


@pytest.mark.parametrize("fields, what", [
    ({"args": None}, "args"),
    ({"breakpoints": "x"}, "breakpoints"),
    ({"module_name": 3}, "module_name"),
])
async def test_debug_run_with_wrongly_typed_fields(kernel, fields, what):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send({**run("forty_two"), **fields})
    # nothing is sent for the run; the kernel goes on
    assert await kernel.request(run("forty_two", request_id="d2"), "debug_terminated") == \
        [out("Out: 42\n", "d2"), terminated("d2")]
    assert not [f for f in peer.frames[start:] if f.get("request_id") == "d1"]


ASYNC_MAIN = '''\
import asyncio
async def forty_two():
    await asyncio.sleep(0)
    value = 42
    return value
'''


# An async def function's body runs under the debugger, as a plain run runs it:
# its breakpoints pause it, and its value is the run's result (not a
# coroutine never awaited). A stop inside it ends the run with no result.
@pytest.mark.parametrize("then", ["debug_continue", "debug_stop"])
async def test_debug_run_of_an_async_function(kernel, then):
    await kernel.load("amain", ASYNC_MAIN)
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send({"type": "run_module", "module_name": "amain", "function_name": "forty_two", "request_id": "d1",
                     "workbook_id": "wb1", "debug": True, "breakpoints": [{"module": "amain", "line": 4}]})
    message = await peer.wait_for(lambda f: f.get("type") == "debug_paused", start=start)
    assert (message["module"], message["line"]) == ("amain", 4), message
    await peer.send({"type": "debug_continue"} if then == "debug_continue" else {"type": "debug_stop"})
    await peer.wait_for(lambda f: f == terminated(), start=start)
    mine = [f for f in peer.frames[start:] if f.get("request_id") == "d1"]
    assert mine == ([out("Out: 42\n"), terminated()] if then == "debug_continue" else [terminated()]), mine
    assert "never awaited" not in kernel.child.stderr


async def test_a_stop_sent_right_behind_its_run_stops_it(kernel):
    """The IDE's Stop pressed the moment after Debug: the stop may be read
    before the run has started on its worker; it applies to that run all the
    same, every time."""
    peer = kernel.peer
    for n in range(12):
        request_id = f"quick{n}"
        start = len(peer.frames)
        await peer.send(run("forty_two", request_id, breakpoints=[{"module": "main", "line": 13}]))
        await peer.send({"type": "debug_stop"})
        await peer.wait_for(lambda f: f == STOP_ACK, start=start)
        await peer.wait_for(lambda f: f == terminated(request_id), start=start)
        await asyncio.sleep(0.05)
        mine = [f["type"] for f in peer.frames[start:] if f.get("request_id") == request_id]
        assert mine.count("debug_terminated") == 1 and "result_output" not in mine, (n, mine)
    # and the next run, with no stop behind it, runs as usual
    start = len(peer.frames)
    await peer.send(run("forty_two", "after", breakpoints=[{"module": "main", "line": 13}]))
    await paused(peer, start, 13)
    mark = len(peer.frames)
    await peer.send({"type": "debug_continue"})
    await peer.wait_for(lambda f: f == terminated("after"), start=mark)
    assert [f for f in peer.frames[start:] if f.get("request_id") == "after"][-2:] == [
        out("Out: 42\n", "after"), terminated("after")]
