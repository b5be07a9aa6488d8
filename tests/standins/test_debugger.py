"""The kernel's bdb debugger: pauses, stepping, evaluation and stop, with the
worker on a pool thread and the control calls on the event loop, as the
kernel drives it."""
import asyncio
import json
import types
from concurrent.futures import ThreadPoolExecutor

import pytest

from qelvora_master.python_server.debugger import QelvoraDebugger

SOURCE = '''\
import json

def helper(x):
    y = x * 2
    return y + 1

def main(a):
    b = a + 1
    c = helper(b)
    d = json.dumps(c)
    return c + 10

def gen(n):
    for i in range(n):
        yield i * 3

def fails():
    raise ValueError("bad")
'''


def virtual_module(name="main", source=SOURCE):
    module = types.ModuleType(name)
    exec(compile(source, f"<virtual:{name}>", "exec"), module.__dict__)
    return module


class Session:
    """One debugger run on a worker thread, its messages in a queue."""

    def __init__(self, breakpoints):
        self.messages = asyncio.Queue()

        async def send_message(message):
            await self.messages.put(message)

        self.debugger = QelvoraDebugger(send_message, "wb1")
        self.debugger.loop = asyncio.get_running_loop()
        self.debugger.step_mode = None
        self.debugger.set_breakpoints(breakpoints)
        self.debugger.set_in_memory_modules(["main"])
        self.pool = ThreadPoolExecutor(1)

    def start(self, func, *args):
        self.future = asyncio.get_running_loop().run_in_executor(self.pool, self.debugger.runcall, func, *args)
        return self.future

    async def paused(self):
        message = await asyncio.wait_for(self.messages.get(), 5)
        assert message["type"] == "debug_paused" and message["workbook_id"] == "wb1"
        return message

    async def result(self):
        return await asyncio.wait_for(self.future, 5)


@pytest.fixture
async def session():
    made = []

    def make(breakpoints):
        made.append(Session(breakpoints))
        return made[-1]

    yield make
    for s in made:
        s.debugger.stop_debugging()
        s.pool.shutdown(wait=True)


async def test_breakpoint_pauses_reports_and_continues(session):
    module = virtual_module()
    s = session([{"module": "main", "line": 9}, {"module": "main", "line": 11}])
    s.start(module.main, 1)
    first = await s.paused()
    assert (first["module"], first["line"], first["file"], first["function"], first["reason"]) == \
        ("main", 9, "<virtual:main>", "main", "breakpoint")
    assert {"name": "b", "value": "2", "value_type": "int"} in first["locals"]
    assert [(f["function"], f["line"]) for f in first["call_stack"]] == [("main", 9)]
    assert s.debugger.is_paused
    s.debugger.continue_execution()
    assert (await s.paused())["line"] == 11
    s.debugger.continue_execution()
    assert await s.result() == 15
    assert s.messages.empty() and not s.debugger.is_paused


@pytest.mark.parametrize("command, where", [
    ("step_over", [("main", 10), ("main", 11)]),
    ("step_into", [("helper", 4), ("helper", 5)]),
])
async def test_steps(session, command, where):
    module = virtual_module()
    s = session([{"module": "main", "line": 9}])
    s.start(module.main, 1)
    await s.paused()
    for function, line in where:
        getattr(s.debugger, command)()
        message = await s.paused()
        assert (message["function"], message["line"], message["reason"]) == (function, line, "step")
    s.debugger.continue_execution()
    assert await s.result() == 15


async def test_step_out_returns_to_the_caller_and_skips_library_code(session):
    module = virtual_module()
    s = session([{"module": "main", "line": 4}])
    s.start(module.main, 1)
    assert [(f["function"], f["line"]) for f in (await s.paused())["call_stack"]] == [("helper", 4), ("main", 9)]
    s.debugger.step_out()
    message = await s.paused()
    assert (message["function"], message["line"]) == ("main", 10)  # the line after the call
    s.debugger.step_into()  # json.dumps is library code: no pause inside it
    message = await s.paused()
    assert (message["file"], message["line"]) == ("<virtual:main>", 11)
    s.debugger.continue_execution()
    assert await s.result() == 15


async def test_evaluate_in_the_paused_frame(session):
    module = virtual_module()
    s = session([{"module": "main", "line": 4}])
    assert s.debugger.evaluate_expression("1")["success"] is False  # not paused yet
    s.start(module.main, 1)
    await s.paused()
    assert s.debugger.evaluate_expression("x * 10 + len(json.dumps([1]))") == \
        {"success": True, "result": "23", "value_type": "int"}
    failed = s.debugger.evaluate_expression("missing + 1")
    assert failed["success"] is False and failed["error"].startswith("NameError")
    assert s.debugger.evaluate_expression("x = 1")["error"].startswith("SyntaxError")
    assert "type" not in failed  # the kernel merges it into its own message
    s.debugger.continue_execution()
    assert await s.result() == 15


async def test_stop_while_paused_ends_the_call(session):
    module = virtual_module()
    s = session([{"module": "main", "line": 9}, {"module": "main", "line": 11}])
    s.start(module.main, 1)
    await s.paused()
    s.debugger.stop_debugging()
    assert await s.result() is None
    assert s.messages.empty()
    assert s.debugger.runcall(module.main, 1) is None  # a stopped session runs nothing more


async def test_breakpoints_replaced_while_paused(session):
    module = virtual_module()
    s = session([{"module": "main", "line": 8}])
    s.start(module.main, 1)
    await s.paused()
    s.debugger.set_breakpoints([{"module": "main", "line": 5}, {"module": "main", "line": 11, "enabled": False}])
    s.debugger.continue_execution()
    message = await s.paused()
    assert (message["function"], message["line"]) == ("helper", 5)
    s.debugger.continue_execution()
    assert await s.result() == 15


async def test_generator_iterated_under_runcall_pauses_in_its_body(session):
    module = virtual_module()
    s = session([{"module": "main", "line": 15}])
    generator = module.gen(2)
    s.start(lambda: list(generator))
    for i in range(2):
        message = await s.paused()
        assert (message["function"], message["line"]) == ("gen", 15)
        assert {"name": "i", "value": str(i), "value_type": "int"} in message["locals"]
        s.debugger.continue_execution()
    assert await s.result() == [0, 3]


@pytest.mark.parametrize("breakpoints", [
    [],
    [{"line": 9}, {"module": "main"}, {"module": "main", "line": "9"}, {"module": "main", "line": True},
     {"module": "main", "line": 0}, "main:9", None, {"module": "other", "line": 9}],
])
async def test_no_usable_breakpoint_runs_through(session, breakpoints):
    module = virtual_module()
    s = session(breakpoints)
    s.start(module.main, 1)
    assert await s.result() == 15
    assert s.messages.empty()


async def test_exception_propagates_out_of_runcall(session):
    module = virtual_module()
    s = session([])
    s.start(module.fails)
    with pytest.raises(ValueError, match="bad"):
        await s.result()


def test_runcall_without_a_loop_still_runs():
    module = virtual_module()
    debugger = QelvoraDebugger(None, "wb1")
    assert debugger and debugger.runcall(module.main, 2) == 17
    assert json.dumps(debugger.evaluate_expression("1")) == \
        '{"success": false, "error": "The debugged code is not paused"}'
