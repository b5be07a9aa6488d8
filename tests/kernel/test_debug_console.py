"""The debug console and what a pause shows, as a user meets them on one
kernel: the console evaluates in the paused frame as a plain debugger does
(its own names for locals(), dir() and vars()), on the paused run's own
thread, so an expression that waits holds up its run only and one that reads
workbook objects gets the add-in's answer; and a pause shows each local in a
short form that costs what is shown, whatever the local's type."""
import asyncio
import os
import signal

import pytest
import pytest_asyncio

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")

CONSOLE = '''\
import array, collections, dataclasses, queue, tracemalloc, types
from qelvora import excel
LIMIT = 3
q = queue.Queue()
calls = []
class Counted:
    def __repr__(self):
        calls.append(1)
        return "c"
@dataclasses.dataclass
class Record:
    name: str
    rows: list
Pair = collections.namedtuple("Pair", "name rows")
def frame_names():
    a = 1
    b = 2
    c = [2, 2, 2]
    return a + b + len(c)  # frame_names
def outer():
    e = 10
    def inner():
        f = e + 1
        return f  # inner
    return inner()
def large(n):
    rows = [Counted() for _ in range(n)]
    record = Record("r", rows)
    pair = Pair("p", rows)
    space = types.SimpleNamespace(name="s", rows=rows)
    items = dict.fromkeys(range(n), Counted()).items()
    values = {k: Counted() for k in range(n)}.values()
    numbers = array.array("d", range(n * 100))
    buffer = bytearray(n * 100)
    calls.clear()
    tracemalloc.start()
    shown = True  # large
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return [len(calls), peak]
def put(item):
    q.put(item)
'''


def line_of(mark):
    return next(n for n, line in enumerate(CONSOLE.splitlines(), 1) if line.endswith(f"# {mark}"))


def run(function_name, request_id, breakpoint_mark=None, args=()):
    breakpoints = [{"module": "console", "line": line_of(breakpoint_mark)}] if breakpoint_mark else []
    return {"type": "run_module", "module_name": "console", "function_name": function_name,
            "request_id": request_id, "workbook_id": "wb1", "debug": True, "breakpoints": breakpoints,
            "args": [{"type": "Int", "value": a, "isSpec": False} for a in args]}


@pytest_asyncio.fixture(loop_scope="module")
async def kernel(shared_workbook_kernel):
    await shared_workbook_kernel.load("console", CONSOLE)
    yield shared_workbook_kernel
    # a test that failed while paused leaves no session for the next
    await shared_workbook_kernel.peer.send({"type": "debug_stop"})
    await shared_workbook_kernel.still_answers()


async def paused_run(kernel, function_name, request_id, mark, args=()):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run(function_name, request_id, mark, args))
    paused = await peer.wait_for(lambda f: f.get("type") == "debug_paused", start=start)
    assert paused["line"] == line_of(mark), paused
    return start, paused


async def evaluate(peer, expression, request_id="e1"):
    start = len(peer.frames)
    await peer.send({"type": "debug_evaluate", "request_id": request_id, "expression": expression})
    answer = await peer.wait_for(lambda f: f.get("type") == "debug_evaluate_result"
                                 and f.get("request_id") == request_id, start=start)
    return answer


async def finish(peer, request_id, start):
    mark = len(peer.frames)
    await peer.send({"type": "debug_update_breakpoints", "breakpoints": []})
    await peer.send({"type": "debug_continue"})
    await peer.wait_for(lambda f: f.get("type") == "debug_terminated" and f.get("request_id") == request_id,
                        start=mark)
    return [f for f in peer.frames[start:] if f.get("request_id") == request_id]


@pytest.mark.parametrize("mark, expression, result", [
    ("frame_names", "sorted(locals())", "['a', 'b', 'c']"),
    ("frame_names", "dir()", "['a', 'b', 'c']"),
    ("frame_names", "sorted(vars())", "['a', 'b', 'c']"),
    ("frame_names", "LIMIT + a", "4"),  # a global of the module
    ("frame_names", "[a + LIMIT for _ in c]", "[4, 4, 4]"),  # nested scopes see both
    ("inner", "sorted(locals())", "['e', 'f']"),  # a name of the enclosing function, as the frame has it
    ("inner", "e + f", "21"),
])
async def test_the_console_sees_the_frames_own_names(kernel, mark, expression, result):
    function_name = "frame_names" if mark == "frame_names" else "outer"
    start, _ = await paused_run(kernel, function_name, "names", mark)
    answer = await evaluate(kernel.peer, expression)
    assert (answer.get("success"), answer.get("result")) == (True, result), answer
    mine = await finish(kernel.peer, "names", start)
    assert mine[-2]["content"] == ("Out: 6\n" if function_name == "frame_names" else "Out: 11\n")


async def test_a_walrus_in_the_console_still_writes_the_frame(kernel):
    start, _ = await paused_run(kernel, "frame_names", "walrus", "frame_names")
    answer = await evaluate(kernel.peer, "(a := 10)")
    assert (answer.get("success"), answer.get("result")) == (True, "10"), answer
    assert (await evaluate(kernel.peer, "sorted(locals())", "e2"))["result"] == "['a', 'b', 'c']"
    mine = await finish(kernel.peer, "walrus", start)
    assert mine[-2]["content"] == "Out: 15\n"


async def test_a_pause_builds_no_more_of_a_local_than_it_shows(kernel):
    """Each local of the large kind holds 20,000 items (arrays and buffers
    2,000,000): showing them reads a few hundred items and allocates little,
    whatever the type."""
    peer = kernel.peer
    start, paused = await paused_run(kernel, "large", "large", "large", args=[20_000])
    shown = {v["name"]: v["value"] for v in paused["locals"]}
    assert shown["record"].startswith("Record(name='r', rows=[c, c, ")
    assert shown["pair"].startswith("Pair(name='p', rows=[c, c, ")
    assert shown["space"].startswith("namespace(name='s', rows=[c, c, ")
    assert shown["items"].startswith("dict_items([(0, c), (1, c), ")
    assert shown["values"].startswith("dict_values([c, c, ")
    assert shown["numbers"].startswith("array('d', [0.0, 1.0, 2.0, ")
    assert shown["buffer"].startswith("bytearray(b'\\x00\\x00")
    assert all(len(text) < 250 for text in shown.values()), shown
    mine = await finish(peer, "large", start)
    calls, peak = eval(mine[-2]["content"].removeprefix("Out: "))
    # the items shown, a few hundred; the texts of all of them would be tens of megabytes
    assert calls < 1_000 and peak < 4_000_000, (calls, peak)


async def test_an_expression_that_waits_holds_up_its_own_run_only(kernel):
    peer = kernel.peer
    start, _ = await paused_run(kernel, "frame_names", "waiter", "frame_names")
    mark = len(peer.frames)
    await peer.send({"type": "debug_evaluate", "request_id": "waits", "expression": "q.get()"})
    # the kernel answers meanwhile: a cell, worksheet calls, a completion
    done = await kernel.request({"type": "execution_request", "code": "1 + 1", "request_id": "cell"},
                                "execution_result")
    assert done[-1]["result"] == "2"
    await kernel.still_answers(calls=2)
    # a stop ends the run and answers the waiting expression
    await peer.send({"type": "debug_stop"})
    answer = await peer.wait_for(lambda f: f.get("request_id") == "waits", start=mark)
    assert answer["type"] == "debug_evaluate_result" and answer["success"] is False, answer
    await peer.wait_for(lambda f: f == {"type": "debug_terminated", "workbook_id": "wb1"}, start=mark)
    # the run's thread ends once its wait returns, with one final message and no result
    await kernel.request({"type": "run_module", "module_name": "console", "function_name": "put", "args": [
        {"type": "Int", "value": 1, "isSpec": False}], "request_id": "put", "workbook_id": "wb1"},
        "function_execution_result")
    await peer.wait_for(lambda f: f.get("type") == "debug_terminated" and f.get("request_id") == "waiter",
                        start=mark)
    await asyncio.sleep(0.2)
    mine = [f["type"] for f in peer.frames[start:] if f.get("request_id") == "waiter"]
    assert mine.count("debug_terminated") == 1 and "result_output" not in mine, mine
    # and the next run pauses, evaluates and ends as usual
    start, _ = await paused_run(kernel, "frame_names", "after", "frame_names")
    assert (await evaluate(peer, "a + b", "e3"))["result"] == "3"
    assert (await finish(peer, "after", start))[-2]["content"] == "Out: 6\n"


async def test_the_console_reads_workbook_objects(kernel):
    peer = kernel.peer
    start, _ = await paused_run(kernel, "frame_names", "workbook", "frame_names")
    mark = len(peer.frames)
    await peer.send({"type": "debug_evaluate", "request_id": "version", "expression": "excel.Version"})
    request = await peer.wait_for(lambda f: f.get("type") == "sys_request", start=mark)
    assert (request["payload"]["method"], request["payload"]["name"]) == ("GET", "Version")
    await peer.send({"type": "sys_response", "payload": {"requestId": request["payload"]["requestId"], "ok": True,
                                                         "result": {"type": "String", "value": "16.0",
                                                                    "isSpec": False}}})
    answer = await peer.wait_for(lambda f: f.get("request_id") == "version", start=mark)
    assert (answer.get("success"), answer.get("result")) == (True, "'16.0'"), answer
    assert (await finish(peer, "workbook", start))[-2]["content"] == "Out: 6\n"


@pytest.mark.asyncio(loop_scope="function")
@pytest.mark.parametrize("ending", ["shutdown", "connection closed", "SIGTERM"])
async def test_a_waiting_expression_does_not_keep_the_kernel_alive(workbook_kernel, ending):
    kernel = workbook_kernel
    peer = kernel.peer
    await kernel.load("console", CONSOLE)
    await paused_run(kernel, "frame_names", "waiter", "frame_names")
    await peer.send({"type": "debug_evaluate", "request_id": "waits", "expression": "q.get()"})
    await kernel.still_answers()
    expected = 0
    if ending == "shutdown":
        await peer.send({"type": "shutdown"})
    elif ending == "connection closed":
        await peer.close()
    else:
        os.kill(kernel.child.pid, signal.SIGTERM)
        expected = -signal.SIGTERM
    assert await kernel.child.wait(timeout=30) == expected, kernel.child.describe()


def small_values():
    import array
    import collections
    import dataclasses
    import types

    @dataclasses.dataclass
    class Point:
        x: int
        label: str = dataclasses.field(default="p", repr=False)

    Pair = collections.namedtuple("Pair", "name rows")
    counts = collections.Counter("abracadabra")
    return [Point(1), Pair("p", [1, (2,)]), types.SimpleNamespace(b=1, a=[2]), {1: 2}.items(), {1: 2}.keys(),
            {}.values(), collections.OrderedDict(a=1).items(), array.array("d", [1.5]), array.array("u", "ab"),
            array.array("i"), bytearray(b"a\x00'"), collections.defaultdict(list, a=[1]), collections.OrderedDict(a=1),
            counts, types.MappingProxyType({"k": (1,)}), collections.ChainMap({1: 2}, {}),
            collections.UserList([1]), collections.UserDict(a=1), [Point(2), {"in": Pair(1, 2)}]]


async def test_a_short_form_that_fits_reads_as_the_values_own_repr():
    from qelvora_master.python_server.debugger import _short_repr

    for value in small_values():
        assert _short_repr(value) == repr(value), value
