"""Debug runs on a kernel process as a user drives them from the IDE: steps
and breakpoints across modules, breakpoints changed during the run, the debug
console's expressions, breakpoint(), a stop inside a retrying loop (whatever
its handlers) and modules imported through a symlinked folder."""
import asyncio
import os

import pytest
import pytest_asyncio

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")

# Line numbers matter: the tests name them.
QH = '''\
def twice(x):
    y = x * 2
    return y
'''

QM = '''\
import time
import qh
def outer():
    b = qh.twice(1)
    c = b + 1
    return c
def slow_loop():
    total = print("looping") or 0
    for i in range(300):
        time.sleep(0.01)
        total += i
    return total
def scope(limit):
    data = [1, 5, 9]
    x = 10
    return x
def built_in():
    x = 1
    breakpoint()
    y = x + 1
    print("y", y)
    return y
def work(n):
    return n / 0
def retrying():
    n = 0
    count = 0
    while True:
        try:
            n += 1
            work(n)
        except:
            count += 1
            print("retrying", n)
def retraced():
    import sys
    sys.settrace(sys.gettrace())
    return qh.twice(1)
'''

# Loops whose handlers swallow anything and call nothing: after a stop only the
# handler that caught it may run; ``seen`` counts the rounds and the handlers.
LOOPS = '''\
seen = {"rounds": 0, "handled": 0}
def work(n):
    return n / 0
def bare_except():
    while True:
        try:
            seen["rounds"] += 1
            work(seen["rounds"])
        except:
            seen["handled"] += 1
def base_exception():
    while True:
        try:
            seen["rounds"] += 1
            seen["last"] = seen["rounds"] / 0
        except BaseException:
            pass
def finally_continue():
    while True:
        try:
            seen["rounds"] += 1
            seen["last"] = seen["rounds"] / 0
        finally:
            seen["handled"] += 1
            continue
def nested():
    while True:
        try:
            while True:
                try:
                    seen["rounds"] += 1
                    seen["last"] = seen["rounds"] / 0
                except:
                    seen["handled"] += 1
        except BaseException:
            seen["handled"] += 10
def with_suppress():
    import contextlib
    while True:
        with contextlib.suppress(BaseException):
            seen["rounds"] += 1
            seen["last"] = seen["rounds"] / 0
def counts():
    return [seen["rounds"], seen["handled"]]
'''


def run(function_name, request_id="d1", module_name="qm", **fields):
    return {"type": "run_module", "module_name": module_name, "function_name": function_name,
            "request_id": request_id, "workbook_id": "wb1", "debug": True, **fields}


def bp(module, line):
    return {"module": module, "line": line}


def final(request_id="d1"):
    return lambda f: f.get("type") == "debug_terminated" and f.get("request_id") == request_id


@pytest_asyncio.fixture(loop_scope="module")
async def kernel(shared_workbook_kernel):
    await shared_workbook_kernel.load("qh", QH)
    await shared_workbook_kernel.load("qm", QM)
    yield shared_workbook_kernel
    await shared_workbook_kernel.still_answers()


@pytest.fixture
async def own_kernel(workbook_kernel):
    """A kernel process of the test's own, for a test that adds to its
    import path and imports a module from disk."""
    await workbook_kernel.load("qh", QH)
    await workbook_kernel.load("qm", QM)
    yield workbook_kernel
    await workbook_kernel.still_answers()


async def pause(peer, start, line=None, timeout=10):
    return await peer.wait_for(lambda f: f.get("type") == "debug_paused" and (line is None or f["line"] == line),
                               start=start, timeout=timeout)


async def command(peer, message, line=None):
    """Sends a debugger command; the next pause (at ``line``, when given)."""
    mark = len(peer.frames)
    await peer.send(message)
    return await pause(peer, mark, line)


async def evaluate(peer, expression):
    mark = len(peer.frames)
    await peer.send({"type": "debug_evaluate", "request_id": "e", "expression": expression})
    return await peer.wait_for_type("debug_evaluate_result", start=mark)


async def finish(peer, start, request_id="d1"):
    """Continues to the run's end; the run's messages since ``start``, after
    checking that it ended with exactly one final message."""
    mark = len(peer.frames)
    await peer.send({"type": "debug_continue"})
    await peer.wait_for(final(request_id), start=mark)
    await asyncio.sleep(0.1)
    mine = [f for f in peer.frames[start:] if f.get("request_id") == request_id]
    assert [f["type"] for f in mine].count("debug_terminated") == 1 and final(request_id)(mine[-1])
    return mine


@pytest.mark.parametrize("steps", [
    ["debug_step_out"],
    ["debug_step_over", "debug_step_over"],
    ["debug_step_into", "debug_step_into"],
], ids=["out", "over-return-line", "into-return-line"])
async def test_a_step_reaches_the_caller_in_another_module(kernel, steps):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("outer", breakpoints=[bp("qh", 2)]))
    await pause(peer, start, 2)
    for step in steps:
        message = await command(peer, {"type": step})
    assert (message["module"], message["function"], message["line"], message["reason"]) == \
        ("qm", "outer", 5, "step")
    assert {"name": "b", "value": "2", "value_type": "int"} in message["locals"]
    assert (await evaluate(peer, "b"))["result"] == "2"
    mine = await finish(peer, start)
    assert mine[-2]["content"] == "Out: 3\n"


async def test_a_breakpoint_added_while_running_in_a_module_without_one(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("slow_loop", breakpoints=[bp("qh", 1)]))
    # the loop runs, its frame traced by nothing
    await peer.wait_for(lambda f: f.get("type") == "stdout" and f.get("content") == "looping", start=start)
    await peer.send({"type": "debug_update_breakpoints", "breakpoints": [bp("qm", 11)]})
    message = await pause(peer, start)
    assert (message["line"], message["reason"]) == (11, "breakpoint")
    i = int((await evaluate(peer, "i"))["result"])
    assert 0 <= i < 250
    # taken out again: the run goes on to its end
    await peer.send({"type": "debug_update_breakpoints", "breakpoints": []})
    mine = await finish(peer, start)
    assert mine[-2]["content"] == f"Out: {sum(range(300))}\n"


async def test_a_breakpoint_added_while_paused_in_the_calling_function(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("outer", breakpoints=[bp("qh", 2)]))
    await pause(peer, start, 2)
    await peer.send({"type": "debug_update_breakpoints", "breakpoints": [bp("qh", 2), bp("qm", 6)]})
    message = await command(peer, {"type": "debug_continue"})
    assert (message["function"], message["line"], message["reason"]) == ("outer", 6, "breakpoint")
    await finish(peer, start)


@pytest.mark.parametrize("expression, result", [
    ("[v for v in data if v > limit]", "[5, 9]"),
    ("sum(v for v in data if v > limit)", "14"),
    ("{v: x for v in data}", "{1: 10, 5: 10, 9: 10}"),
    ("(lambda: x + limit)()", "14"),
    ("[[x for _ in range(w)] for w in (limit, 1)]", "[[10, 10, 10, 10], [10]]"),
    ("time.sleep.__name__", "'sleep'"),  # the module's names too
])
async def test_evaluation_sees_the_frames_names_in_nested_scopes(kernel, expression, result):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("scope", args=[{"type": "Int", "value": 4, "isSpec": False}], breakpoints=[bp("qm", 16)]))
    await pause(peer, start, 16)
    got = await evaluate(peer, expression)
    assert (got["success"], got.get("result"), got.get("error")) == (True, result, None)
    await finish(peer, start)


@pytest.mark.parametrize("expression, value", [
    ("(x := 42)", 42),
    ("[x := v * 7 for v in data][-1]", 63),  # bound in the frame, as in its own code
])
async def test_an_assignment_in_the_console_stays_in_the_frame(kernel, expression, value):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("scope", args=[{"type": "Int", "value": 4, "isSpec": False}], breakpoints=[bp("qm", 16)]))
    first = await pause(peer, start, 16)
    assert {"name": "x", "value": "10", "value_type": "int"} in first["locals"]
    assert (await evaluate(peer, expression))["result"] == str(value)
    assert (await evaluate(peer, "x"))["result"] == str(value)  # a later read does not undo it
    assert (await evaluate(peer, "[x for _ in 'a']"))["result"] == f"[{value}]"
    mine = await finish(peer, start)
    assert mine[-2]["content"] == f"Out: {value}\n"  # and the function goes on with it


async def test_builtin_breakpoint_pauses_a_debug_run_and_does_nothing_elsewhere(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("built_in"))
    message = await pause(peer, start)
    assert (message["function"], message["line"], message["reason"]) == ("built_in", 19, "breakpoint")
    assert (await evaluate(peer, "x + 41"))["result"] == "42"
    message = await command(peer, {"type": "debug_step_over"})
    assert message["line"] == 20
    mine = await finish(peer, start)
    printed = "".join(f["content"] for f in mine if f["type"] == "stdout")
    assert printed == "y 2\n" and mine[-2]["content"] == "Out: 2\n"
    # outside a debug run: no prompt, the call goes on
    done = await kernel.request({"type": "custom_function_call", "module_name": "qm", "function_name": "built_in",
                                 "request_id": "c1", "workbook_id": "wb1", "source": "ide"},
                                "function_execution_result")
    assert done[-1]["status"] == "success" and done[-1]["result"]["value"] == 2
    printed = "".join(f.get("content", "") for f in done if f["type"] in ("stdout", "stderr"))
    assert "Pdb" not in printed and "y 2" in printed


async def test_a_trace_function_put_back_by_the_run_still_pauses(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("retraced", breakpoints=[bp("qh", 2)]))
    message = await pause(peer, start)
    assert (message["module"], message["line"], message["reason"]) == ("qh", 2, "breakpoint")
    mine = await finish(peer, start)
    assert mine[-2]["content"] == "Out: 2\n"


async def test_a_stop_in_a_retrying_loop_runs_no_further_round(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("retrying", breakpoints=[bp("qm", 24)]))
    await pause(peer, start, 24)
    mark = len(peer.frames)
    await peer.send({"type": "debug_stop"})
    await peer.wait_for(final(), start=mark)
    await asyncio.sleep(0.3)
    after = [f for f in peer.frames[mark:] if f.get("request_id") == "d1"]
    printed = "".join(f["content"] for f in after if f["type"] == "stdout")
    assert printed in ("", "retrying 1\n")  # at most the handler that caught the stop
    assert [f["type"] for f in after].count("debug_terminated") == 1


@pytest.mark.parametrize("function_name, line", [
    ("bare_except", 3),  # paused in the function the loop calls
    ("bare_except", 8),  # paused in the loop's own frame
    ("base_exception", 15),  # no call at all in the loop
    ("finally_continue", 22),
    ("nested", 32),
    ("with_suppress", 42),  # a with block's exit swallows it
])
async def test_a_stop_ends_a_loop_whose_handler_swallows_it_and_calls_nothing(kernel, function_name, line):
    peer = kernel.peer
    await kernel.load("loops", LOOPS)
    start = len(peer.frames)
    await peer.send(run(function_name, module_name="loops", breakpoints=[bp("loops", line)]))
    await pause(peer, start, line)  # in the first round, before its division
    mark = len(peer.frames)
    await peer.send({"type": "debug_stop"})
    await peer.wait_for(final(), start=mark, timeout=10)
    await asyncio.sleep(0.3)
    after = [f for f in peer.frames[mark:] if f.get("request_id") == "d1"]
    assert [f["type"] for f in after] == ["debug_terminated"]  # nothing printed, one final message
    done = await kernel.request(run("counts", request_id="c", module_name="loops", debug=False),
                                "function_execution_result")
    rounds, handled = [item["value"] for item in done[-1]["result"]["value"]]
    assert rounds == 1 and handled <= 1  # no further round; at most the handler that caught the stop


@pytest.mark.asyncio(loop_scope="function")
@pytest.mark.parametrize("which", ["link", "target"])
async def test_a_breakpoint_in_a_module_under_a_symlinked_folder(own_kernel, tmp_path, which):
    kernel = own_kernel
    peer = kernel.peer
    target = tmp_path / "real"
    target.mkdir()
    (target / "ondisk.py").write_text("def f(a):\n    b = a + 1\n    return b\n")
    link = tmp_path / "link"
    os.symlink(target, link)
    mark = len(peer.frames)
    await peer.send({"type": "add_path", "path": str(link)})
    await peer.wait_for_type("path_added", start=mark)
    start = len(peer.frames)
    folder = link if which == "link" else target
    await peer.send(run("f", module_name="ondisk", args=[{"type": "Int", "value": 1, "isSpec": False}],
                        breakpoints=[{"file": str(folder / "ondisk.py"), "line": 2}]))
    message = await pause(peer, start)
    assert (message["function"], message["line"], message["reason"]) == ("f", 2, "breakpoint")
    mine = await finish(peer, start)
    assert mine[-2]["content"] == "Out: 2\n"


QG = '''\
counter = 0
def bump():
    global counter
    counter += 1
    return counter
def paused_here():
    x = 1
    x += 1
    return x
'''


# An expression that calls code changing a module global leaves the frame's
# names alone: the global reads as it now is, and no stale copy of it becomes
# a local of the paused function.
async def test_a_global_changed_by_an_evaluated_call_is_not_copied_into_the_frame(kernel):
    await kernel.load("qg", QG)
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("paused_here", module_name="qg", breakpoints=[bp("qg", 8)]))
    await pause(peer, start, 8)
    assert (await evaluate(peer, "bump()"))["result"] == "1"
    assert (await evaluate(peer, "counter"))["result"] == "1"
    assert (await evaluate(peer, "(y := bump() * 10)"))["result"] == "20"
    assert [(await evaluate(peer, name))["result"] for name in ("counter", "y")] == ["2", "20"]
    step = await command(peer, {"type": "debug_step_over"}, 9)
    assert "counter" not in {v["name"] for v in step["locals"]}, step["locals"]
    mine = await finish(peer, start)
    assert mine[-2]["content"] == "Out: 2\n"


# Line numbers matter: the tests name them.
QV = '''\
import sys
class Key:
    compared = 0
    shown = 0
    def __init__(self, n):
        self.n = n
    def __lt__(self, other):
        Key.compared += 1
        return self.n < other.n
    def __repr__(self):
        Key.shown += 1
        return f"K{self.n}"
def values():
    data = list(range(10))
    d = {'b': 1, 'a': 2}
    big = 2**200
    text = "x" * 299 + "y"
    keyed = dict.fromkeys(Key(n) for n in range(100_000, 0, -1))
    many = set(range(1_000_000))
    return len(d)
def counts():
    return [Key.compared, Key.shown]
'''


async def test_the_console_and_the_locals_show_the_values_as_the_program_has_them(kernel):
    peer = kernel.peer
    await kernel.load("qv", QV)
    start = len(peer.frames)
    await peer.send(run("values", module_name="qv", breakpoints=[bp("qv", 20)]))
    paused = await pause(peer, start, 20, timeout=30)
    shown = {v["name"]: v["value"] for v in paused["locals"]}
    # the locals keep the object's own order; a large one is cut, reading only what is shown
    assert {name: shown[name] for name in ("data", "d", "big")} == \
        {"data": repr(list(range(10))), "d": "{'b': 1, 'a': 2}", "big": repr(2**200)}
    assert shown["keyed"].startswith("{K100000: None, K99999: None, ") and shown["keyed"].endswith("...")
    assert shown["many"].startswith("{0, 1, 2, 3, ") and len(shown["many"]) < 300
    assert shown["text"].startswith("'xxx") and shown["text"].endswith("...")
    # the console answers with the value's own repr
    for expression, value in [("data", list(range(10))), ("d", {'b': 1, 'a': 2}), ("big", 2**200),
                              ("text", "x" * 299 + "y"), ("(1, 'a', None)", (1, 'a', None))]:
        answer = await evaluate(peer, expression)
        assert (answer["success"], answer["result"]) == (True, repr(value)), answer
    # a very long one is cut far out, with a mark
    answer = (await kernel.request({"type": "debug_evaluate", "request_id": "long", "expression": "'z' * 300_000"},
                                    "debug_evaluate_result"))[-1]  # in chunks
    assert answer["result"].startswith("'zzz") and answer["result"].endswith("... (200002 more characters)")
    assert len(answer["result"]) < 100_100
    mark = len(peer.frames)
    await peer.send({"type": "debug_step_over"})
    await peer.wait_for(lambda f: f.get("type") == "debug_terminated" or f.get("type") == "debug_paused", start=mark)
    done = await kernel.request(run("counts", request_id="c", module_name="qv", debug=False) | {"debug": False},
                                "function_execution_result")
    compared, reprs = [item["value"] for item in done[-1]["result"]["value"]]
    assert compared == 0 and reprs < 100, (compared, reprs)  # no sorting, only the keys shown


@pytest.mark.parametrize("expression, stream, text", [
    ("print('hi')", "stdout", "hi\n"),
    ("print('oops', file=__import__('sys').stderr)", "stderr", "oops\n"),
])
async def test_what_an_evaluation_prints_is_its_own_output(kernel, expression, stream, text):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("scope", args=[{"type": "Int", "value": 3, "isSpec": False}], breakpoints=[bp("qm", 15)]))
    await pause(peer, start, 15)
    for request_id in ("e1", "e2"):
        mark = len(peer.frames)
        await peer.send({"type": "debug_evaluate", "request_id": request_id, "expression": expression})
        answer = await peer.wait_for_type("debug_evaluate_result", start=mark)
        assert answer["result"] == "None"
        await asyncio.sleep(0.1)
        written = [f for f in peer.frames[mark:] if f.get("type") in ("stdout", "stderr")]
        assert "".join(f["content"] for f in written) == text
        assert {(f["type"], f["request_id"], f["workbook_id"]) for f in written} == {(stream, request_id, "wb1")}
        assert peer.frames.index(written[-1]) < peer.frames.index(answer)  # before its answer
    await finish(peer, start)


@pytest.mark.asyncio(loop_scope="function")
async def test_step_into_passes_over_a_package_installed_for_the_workbook(own_kernel, tmp_path):
    """A package in the workbook's package folders is stepped over like any
    installed package; a step lands on the caller's next line."""
    kernel = own_kernel
    peer = kernel.peer
    package = tmp_path / "packages" / "helperpkg"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("def double(x):\n    y = x * 2\n    return y\n")
    mark = len(peer.frames)
    await peer.send({"type": "set_package_paths", "old_paths": [], "new_paths": [str(tmp_path / "packages")]})
    await peer.wait_for_type("package_paths_updated", start=mark)
    await kernel.load("usespkg", "import helperpkg\ndef run():\n    a = helperpkg.double(2)\n    b = a + 1\n"
                                 "    return b\n")
    start = len(peer.frames)
    await peer.send(run("run", module_name="usespkg", breakpoints=[bp("usespkg", 3)]))
    await pause(peer, start, 3)
    stepped = await command(peer, {"type": "debug_step_into"})
    assert (stepped["module"], stepped["function"], stepped["line"]) == ("usespkg", "run", 4), stepped
    assert [(f["function"], f["line"]) for f in stepped["call_stack"]] == [("run", 4)]
    mine = await finish(peer, start)
    assert mine[-2]["content"] == "Out: 5\n"
