"""Worksheet-function calls and registered callables: a workbook function runs
on a worker thread, its output streams first, then its answer."""
import asyncio

import pytest
import pytest_asyncio

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")

WF = '''
import sys
def value():
    print("hi")
    return 42
def nothing():
    return None
def gen():
    yield 1
    yield 2
    yield 3
def gen_fails():
    yield 1
    raise ValueError("late")
def fails():
    print("before")
    raise ValueError("bad")
def exits():
    sys.exit(3)
def interrupted():
    raise KeyboardInterrupt
class Panic(BaseException):  # as some extension libraries raise their panics
    pass
def panics():
    raise Panic("inner state broken")
class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")
    def __str__(self):
        return "shown"
def bad_repr():
    return BadRepr()
def add(a, b):
    return a + b
CONST = 5
def make_adder(n):
    def adder(x):
        print("adding", x)
        return x + n
    return adder
def make_bad_repr():
    return lambda: BadRepr()
def make_failing():
    def failing():
        print("a", end="")
        raise ValueError("bad")
    return failing
'''

NULL = {"type": "Null", "value": None, "isSpec": False}


def wire(kind, value):
    return {"type": kind, "value": value, "isSpec": False}


def int_(n):
    return wire("Int", n)


def out(kind, content, request_id="r", source="addin"):
    return {"type": kind, "content": content, "request_id": request_id, "workbook_id": "wb1", "source": source}


def call(function_name, args=None, module_name="wf", **fields):
    message = {"type": "custom_function_call", "module_name": module_name, "function_name": function_name,
               "request_id": "r", "workbook_id": "wb1", **fields}
    if args is not None:
        message["args"] = args
    return message


@pytest_asyncio.fixture(loop_scope="module")
async def kernel(shared_workbook_kernel):
    await shared_workbook_kernel.load("wf", WF)
    return shared_workbook_kernel


def success(result, shown, logs="", function_name="f"):
    return [
        {"type": "result_output", "content": f"Out: {shown}\n", "request_id": "r", "workbook_id": "wb1",
         "source": "addin"},
        {"type": "execution_result", "success": True, "result": result, "logs": logs, "request_id": "r",
         "module_name": "wf", "function_name": function_name, "workbook_id": "wb1", "source": "addin"},
        {"type": "function_execution_result", "request_id": "r", "status": "success", "result": result,
         "logs": logs},
    ]


@pytest.mark.parametrize("function_name, args, head, result, shown", [
    ("value", None, [out("stdout", "hi"), out("stdout", "\n")], int_(42), "42"),
    ("nothing", [], [], NULL, "None"),
    ("gen", None, [], [int_(1), int_(2), int_(3)], None),
    ("add", [int_(2), int_(3)], [], int_(5), "5"),
    ("bad_repr", None, [], wire("String", "shown"), "<BadRepr object (repr failed: no repr)>"),
], ids=["value", "none", "generator", "args", "failing-repr"])
async def test_successful_calls(kernel, function_name, args, head, result, shown):
    frames = await kernel.request(call(function_name, args), "function_execution_result")
    logs = "".join(f["content"] for f in head)
    expected = head + success(result, shown, logs, function_name)
    if shown is None:  # a drained generator shows the generator object itself
        assert frames[len(head)]["content"].startswith("Out: <generator object gen at ")
        expected[len(head)]["content"] = frames[len(head)]["content"]
    assert frames == expected
    assert [list(f) for f in frames] == [list(e) for e in expected]  # keys in order


@pytest.mark.parametrize("function_name, module_name, last_line, streamed", [
    ("fails", "wf", "ValueError: bad", ["before", "\n"]),
    ("gen_fails", "wf", "ValueError: late", []),
    ("exits", "wf", "SystemExit: 3", []),
    ("interrupted", "wf", "KeyboardInterrupt", []),
    ("panics", "wf", "wf.Panic: inner state broken", []),
    ("f", "nowhere", "ModuleNotFoundError: No module named 'nowhere'", []),
    ("missing", "wf", "AttributeError: Function 'missing' not found in module 'wf'", []),
    ("CONST", "wf", "TypeError: 'int' object is not callable", []),
    ("f", "wf-x", "ValueError: Invalid module name: 'wf-x'", []),
    ("f", ".wf", "ValueError: Invalid module name: '.wf'", []),
    ("a.b", "wf", "ValueError: Invalid function name: 'a.b'", []),
], ids=["raises", "generator-raises", "sys-exit", "keyboard-interrupt", "base-exception", "no-module", "no-function",
        "not-callable", "hyphen", "leading-dot", "dotted-function"])
async def test_failed_calls(kernel, function_name, module_name, last_line, streamed):
    frames = await kernel.request(call(function_name, module_name=module_name), "function_execution_result")
    stdout = [f for f in frames if f["type"] == "stdout"]
    stderr = [f for f in frames if f["type"] == "stderr"]
    error, answer = frames[-2:]
    assert [f["content"] for f in stdout] == streamed
    assert frames == stdout + stderr + [error, answer]  # output first, then the two answers
    traceback = "".join(f["content"] for f in stderr)
    assert traceback.rstrip().endswith(last_line)
    if module_name == "wf" and function_name in ("fails", "gen_fails", "exits"):  # user code's own frames
        assert traceback.startswith("Traceback (most recent call last):\n") and 'File "<virtual:wf>"' in traceback
    logs = "".join(streamed) + traceback
    assert error == {"type": "execution_error", "success": False, "error": error["error"], "logs": logs,
                     "request_id": "r", "module_name": module_name, "function_name": function_name,
                     "workbook_id": "wb1", "source": "addin"}
    assert error["error"] == traceback  # the same traceback three ways
    assert list(answer) == ["type", "request_id", "status", "result", "logs", "error"]
    assert answer == {"type": "function_execution_result", "request_id": "r", "status": "error", "result": None,
                      "logs": logs, "error": traceback}
    # The kernel lives on and answers the next call.
    assert (await kernel.request(call("nothing"), "function_execution_result"))[-1]["status"] == "success"


@pytest.mark.parametrize("fields, message", [
    ({}, "Missing module_name"),
    ({"module_name": "", "function_name": ""}, "Missing module_name"),
    ({"module_name": "wf"}, "Missing function_name"),
    ({"module_name": "wf", "function_name": None}, "Missing function_name"),
])
async def test_missing_names(kernel, fields, message):
    frames = await kernel.request({"type": "custom_function_call", "request_id": "r", **fields},
                                  "function_execution_result")
    info = {"type": "ValidationError", "message": message, "traceback": ""}
    assert frames == [
        {"type": "execution_error", "success": False, "error": info, "request_id": "r",
         "module_name": fields.get("module_name", ""), "function_name": fields.get("function_name", ""),
         "workbook_id": None, "source": "addin"},
        {"type": "function_execution_result", "request_id": "r", "status": "error", "error": info},
    ]


@pytest.mark.parametrize("args, last_line", [
    ([5], "TypeError: Argument 'wire' has incorrect type (expected dict, got int)"),
    ({"a": 1}, "TypeError: Argument 'args' has incorrect type (expected list, got dict)"),
], ids=["bare-number", "not-a-list"])
async def test_arguments_that_are_no_wire_values(kernel, args, last_line):
    frames = await kernel.request(call("add", args), "function_execution_result")
    assert frames[-1]["status"] == "error" and frames[-1]["error"].rstrip().endswith(last_line)


async def test_module_reruns_only_after_an_update(kernel):
    await kernel.load("counted", "print('loading')\ndef f():\n    return 1\n")
    first = await kernel.request(call("f", module_name="counted"), "function_execution_result")
    assert [f["content"] for f in first if f["type"] == "stdout"] == ["loading", "\n"]
    again = await kernel.request(call("f", module_name="counted"), "function_execution_result")
    assert [f for f in again if f["type"] == "stdout"] == []
    await kernel.load("counted", "print('reloaded')\ndef f():\n    return 2\n")
    updated = await kernel.request(call("f", module_name="counted"), "function_execution_result")
    assert [f["content"] for f in updated if f["type"] == "stdout"] == ["reloaded", "\n"]
    assert updated[-1]["result"] == int_(2)


OVERLAP = '''
import threading, time
barrier = threading.Barrier(4, timeout=10)
def chatty(tag):
    barrier.wait()  # all four run at once
    for i in range(20):
        print(tag, i)
        time.sleep(0.001)
    return tag
'''


async def test_overlapping_calls_keep_their_output_apart(kernel):
    await kernel.load("overlap", OVERLAP)
    start = len(kernel.peer.frames)
    tags = [f"t{i}" for i in range(4)]
    for tag in tags:
        await kernel.peer.send({"type": "custom_function_call", "module_name": "overlap", "function_name": "chatty",
                                "args": [wire("String", tag)], "request_id": tag, "workbook_id": "wb1"})
    for tag in tags:
        await kernel.peer.wait_for(lambda f, t=tag: f.get("type") == "function_execution_result"
                                   and f.get("request_id") == t, start=start)
    frames = kernel.peer.frames[start:]
    for tag in tags:
        mine = [f for f in frames if f.get("request_id") == tag]
        printed = [f["content"] for f in mine if f["type"] == "stdout"]
        assert printed == [x for i in range(20) for x in (tag, " ", str(i), "\n")]
        answer = mine[-1]
        assert answer["type"] == "function_execution_result" and answer["result"] == wire("String", tag)
        # every output message of the call comes before its own result messages
        kinds = [f["type"] for f in mine]
        assert kinds[:len(printed)] == ["stdout"] * len(printed)
    # no output leaked to messages without a request id
    assert not [f for f in frames if f.get("type") in ("stdout", "stderr") and f.get("request_id") not in tags]
def callable_call(callable_id, args=None, request_id="c"):
    message = {"type": "python_function_call", "callable_id": callable_id, "request_id": request_id,
               "workbook_id": "wb1"}
    if args is not None:
        message["args"] = args
    return message


async def test_registered_callable_round_trip(kernel):
    made = await kernel.request(call("make_adder", [int_(10)]), "function_execution_result")
    returned = made[-1]["result"]
    assert returned["type"] == "Python_Function" and returned["isSpec"] is True
    callable_id = returned["value"]
    assert callable_id.startswith("pyfunc_")
    for _ in range(2):  # the same id can be called again
        frames = await kernel.request(callable_call(callable_id, [int_(5)]), "python_function_result", "c")
        assert frames == [
            out("stdout", "adding", "c"), out("stdout", " ", "c"), out("stdout", "5", "c"), out("stdout", "\n", "c"),
            {"type": "result_output", "content": "Out: 15\n", "request_id": "c", "workbook_id": "wb1",
             "source": "addin"},
            {"type": "python_function_result", "success": True, "result": int_(15), "logs": "adding 5\n",
             "request_id": "c", "workbook_id": "wb1"},
        ]


async def test_callable_that_raises(kernel):
    made = await kernel.request(call("make_failing"), "function_execution_result")
    frames = await kernel.request(callable_call(made[-1]["result"]["value"]), "python_function_result", "c")
    assert frames[0] == out("stdout", "a", "c")
    answer = frames[-1]
    assert [f["type"] for f in frames[1:-1]] == ["stderr"] * (len(frames) - 2)
    assert list(answer) == ["type", "success", "error", "logs", "request_id", "workbook_id"]
    assert answer["success"] is False and answer["error"].rstrip().endswith("ValueError: bad")
    assert answer["logs"] == "a" + "".join(f["content"] for f in frames[1:-1])


@pytest.mark.parametrize("callable_id, error", [
    ("pyfunc_00000000_99", "ValueError: Callable 'pyfunc_00000000_99' not found in registry"),
    (7, "TypeError: Argument 'callable_id' has incorrect type (expected str, got int)"),
], ids=["unknown", "not-a-text"])
async def test_callable_not_found(kernel, callable_id, error):
    frames = await kernel.request(callable_call(callable_id), "python_function_result", "c")
    assert frames == [{"type": "python_function_result", "success": False, "error": frames[0]["error"],
                       "logs": "", "request_id": "c", "workbook_id": "wb1"}]
    assert frames[0]["error"].rstrip().endswith(error)


@pytest.mark.parametrize("callable_id", ["", None, "absent"])
async def test_callable_id_missing(kernel, callable_id):
    message = callable_call(callable_id)
    if callable_id == "absent":
        del message["callable_id"]
    frames = await kernel.request(message, "python_function_result", "c")
    assert frames == [{"type": "python_function_result", "success": False,
                       "error": {"type": "ValidationError", "message": "Missing callable_id", "traceback": ""},
                       "request_id": "c", "workbook_id": "wb1"}]


async def test_callable_result_whose_repr_fails(kernel):
    made = await kernel.request(call("make_bad_repr"), "function_execution_result")
    frames = await kernel.request(callable_call(made[-1]["result"]["value"]), "python_function_result", "c")
    assert [f["type"] for f in frames] == ["result_output", "python_function_result"]
    assert frames[0]["content"] == "Out: <BadRepr object (repr failed: no repr)>\n"
    assert frames[1]["success"] is True and frames[1]["result"] == wire("String", "shown")


RANGE_ROWS = 200
RANGE_ARG = {"type": "Array", "id": 1, "isSpec": False, "value": [
    {"type": "Array", "id": 100 + row, "isSpec": False, "value": [{"type": "Int", "value": row, "isSpec": False}]}
    for row in range(RANGE_ROWS)]}


@pytest.mark.parametrize("kind", ["function", "event", "callable"])
async def test_a_range_argument_is_answered_before_its_releases(kernel, kind):
    """The add-in never answers a DEL here: the answer still comes when the
    function returns, and every release still sends its DEL."""
    await kernel.load("ranges", "def rows(rng):\n    return len(rng)\ndef maker():\n    return rows\n")
    message = {"type": "custom_function_call", "module_name": "ranges", "function_name": "rows",
               "args": [RANGE_ARG], "request_id": "rng", "workbook_id": "wb1"}
    last = "function_execution_result"
    if kind == "event":
        message["type"], last = "event_execution", "event_execution_result"
    elif kind == "callable":
        made = await kernel.request(call("maker", [], module_name="ranges"), "function_execution_result")
        message = callable_call(made[-1]["result"]["value"], [RANGE_ARG], "rng")
        last = "python_function_result"
    start = len(kernel.peer.frames)
    answer = await kernel.request(message, last)
    assert answer[-1].get("status", "success") == "success" and answer[-1].get("success", True), answer[-1]
    # Only the frames before the answer: the peer may have read more by the time the test looks.
    frames = kernel.peer.frames
    answered = next(i for i in range(start, len(frames))
                    if frames[i].get("type") == last and frames[i].get("request_id") == "rng")
    sent_before = [f for f in frames[start:answered] if f.get("type") == "sys_request"]
    assert len(sent_before) <= 1, sent_before  # at most the first release, waiting for its answer
    await kernel.peer.wait_for(lambda f: f.get("type") == "sys_request" and f["payload"]["method"] == "DEL",
                               start=start)
    await kernel.still_answers()


async def test_a_stream_on_a_range_argument_is_not_held_up_by_its_releases(kernel):
    """The add-in never answers a DEL: the stream's item and its end go out
    before any release, and every row's release still sends its DEL."""
    await kernel.load("ranges", "def rows(rng):\n    yield len(rng)\n")
    peer = kernel.peer
    start = len(peer.frames)
    loop = asyncio.get_running_loop()
    sent = loop.time()
    await peer.send({"type": "execute_streaming_function", "module_name": "ranges", "function_name": "rows",
                     "args": [RANGE_ARG], "request_id": "rng", "workbook_id": "wb1"})
    done = await peer.wait_for(lambda f: f.get("request_id") == "rng" and f.get("done"), start=start, timeout=20)
    assert loop.time() - sent < 5.0
    assert done == {"type": "streaming_function_result", "request_id": "rng", "done": True, "workbook_id": "wb1"}
    items = [f for f in peer.frames[start:] if f.get("request_id") == "rng"]
    assert items[0]["result"] == int_(RANGE_ROWS), items
    before_end = peer.frames[start:peer.frames.index(done, start)]
    assert not [f for f in before_end if f.get("type") == "sys_request"], "a release went out before the end"

    def dels():
        return sorted(f["payload"]["caller"] for f in peer.frames[start:]
                      if f.get("type") == "sys_request" and f["payload"]["method"] == "DEL")
    deadline = loop.time() + 10
    while len(dels()) < RANGE_ROWS + 1 and loop.time() < deadline:
        await asyncio.sleep(0.05)
    assert dels() == [1] + [100 + row for row in range(RANGE_ROWS)]
    await kernel.still_answers()
