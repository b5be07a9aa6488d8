"""Whatever user code raises, BaseException included, fails only its own run:
every request kind answers it once with its own error reply, and the kernel
goes on serving."""
import asyncio
import contextlib
import logging

import pytest
import pytest_asyncio

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")

RAISERS = '''
import asyncio
import sys

import qelvora

class Panic(BaseException):  # as some extension libraries raise their panics
    pass

def cancelled_in_asyncio_run():
    async def main():
        task = asyncio.ensure_future(asyncio.sleep(10))
        await asyncio.sleep(0)
        task.cancel()
        await task
    asyncio.run(main())

def raise_(shape):
    if shape == "cancelled":
        raise asyncio.CancelledError("raised by user code")
    if shape == "asyncio_run":
        cancelled_in_asyncio_run()
    if shape == "generator_exit":
        raise GeneratorExit("raised by user code")
    if shape == "keyboard_interrupt":
        raise KeyboardInterrupt
    if shape == "system_exit":
        sys.exit(0)
    if shape == "panic":
        raise Panic("inner state broken")

def call(shape):
    print("before")
    raise_(shape)

def stream(shape):
    yield 1
    raise_(shape)

def make_callable(shape):
    return lambda: call(shape)

class Shown:
    exc = None
    def __repr__(self):
        if self.exc is None:
            return "shown"
        raise self.exc

def keep_unshowable():
    kernel = qelvora._kernel_instance
    kernel.save_object("fine", 1)
    for n, exc in enumerate([SystemExit(0), KeyboardInterrupt(), asyncio.CancelledError(), Panic("p")]):
        kernel.save_object(f"bad{n}", Shown())
        kernel.get_object(f"bad{n}").exc = exc
    return True
'''

# shape: the exception type name that the answer names
SHAPES = {"cancelled": "CancelledError", "asyncio_run": "CancelledError", "generator_exit": "GeneratorExit",
          "keyboard_interrupt": "KeyboardInterrupt", "system_exit": "SystemExit", "panic": "Panic"}


INT_1 = {"type": "Int", "value": 1, "isSpec": False}


def text(value):
    return {"type": "String", "value": value, "isSpec": False}


@pytest_asyncio.fixture(loop_scope="module")
async def kernel(shared_workbook_kernel):
    await shared_workbook_kernel.load("raisers", RAISERS)
    yield shared_workbook_kernel
    await shared_workbook_kernel.still_answers(calls=5)


def function_call(shape, request_id, function_name="call"):
    return {"type": "custom_function_call", "module_name": "raisers", "function_name": function_name,
            "args": [text(shape)], "request_id": request_id, "workbook_id": "wb1"}


def run_module(shape, request_id, debug):
    return {"type": "run_module", "module_name": "raisers", "function_name": "call", "args": [text(shape)],
            "request_id": request_id, "workbook_id": "wb1", "debug": debug}


async def callable_call(kernel, shape, request_id):
    made = await kernel.request(function_call(shape, "make-" + request_id, "make_callable"),
                                "function_execution_result")
    return {"type": "python_function_call", "callable_id": made[-1]["result"]["value"], "args": [],
            "request_id": request_id, "workbook_id": "wb1"}


def is_final(kind, frame):
    """Whether a message of the request ends it."""
    if kind == "stream":
        return frame["type"] == "streaming_function_result" and frame["done"]
    return frame["type"] == {"execution_request": "execution_error", "custom_function_call": "function_execution_result",
                             "python_function_call": "python_function_result",
                             "event_execution": "event_execution_result", "run_module": "function_execution_result",
                             "debug_run": "debug_terminated"}[kind]


def error_of(kind, final, frames):
    """The error text the answer carries."""
    if kind == "execution_request":
        return final["error"]["type"]
    if kind in ("custom_function_call", "run_module"):
        assert final["status"] == "error"
        return final["error"]
    if kind == "python_function_call":
        assert final["success"] is False
        return final["error"]
    if kind == "event_execution":
        assert final["status"] == "error"
        return final["error"]
    if kind == "stream":
        assert [f["result"] for f in frames if not f.get("done", True)] == [INT_1], frames
        return final["error"]
    return None  # a debug run's error goes out in its debug_exception


@pytest.mark.parametrize("kind", ["execution_request", "custom_function_call", "python_function_call",
                                  "event_execution", "stream", "run_module", "debug_run"])
async def test_every_exception_of_user_code_is_answered_once(kernel, kind):
    peer = kernel.peer
    for shape, type_name in SHAPES.items():
        request_id = f"{kind}-{shape}"
        if kind == "execution_request":
            message = {"type": "execution_request", "code": f"import raisers\nraisers.call({shape!r})",
                       "request_id": request_id}
        elif kind == "custom_function_call":
            message = function_call(shape, request_id)
        elif kind == "python_function_call":
            message = await callable_call(kernel, shape, request_id)
        elif kind == "event_execution":
            message = {"type": "event_execution", "module_name": "raisers", "function_name": "call",
                       "args": [text(shape)], "request_id": request_id}
        elif kind == "stream":
            message = {"type": "execute_streaming_function", "request_id": request_id, "module_name": "raisers",
                       "function_name": "stream", "args": [text(shape)]}
        else:
            message = run_module(shape, request_id, debug=kind == "debug_run")
        start = len(peer.frames)
        await peer.send(message)
        await peer.wait_for(lambda f: f.get("request_id") == request_id and is_final(kind, f), start=start,
                            timeout=10)
        await asyncio.sleep(0.1)  # nothing may follow the answer
        frames = [f for f in peer.frames[start:] if f.get("request_id") == request_id]
        finals = [f for f in frames if is_final(kind, f)]
        assert finals == [frames[-1]], (shape, frames)  # answered once, and last
        error = error_of(kind, frames[-1], frames)
        if kind == "debug_run":
            exc = [f for f in peer.frames[start:] if f.get("type") == "debug_exception"]
            assert [e["exception_type"] for e in exc] == [type_name], (shape, exc)
        elif kind == "stream":
            assert error, (shape, frames)
        else:
            assert type_name in error, (shape, error)


async def test_a_repr_that_raises_anything_shows_in_the_object_registry(kernel):
    done = await kernel.request(function_call("", "keep", "keep_unshowable") | {"args": []},
                                "function_execution_result")
    assert done[-1]["status"] == "success", done
    answer = await kernel.request({"type": "get_object_registry"}, "object_registry_response")
    shown = {entry["key"]: entry["repr"] for entry in answer[-1]["objects"]}
    assert shown == {"fine": "1", "bad0": "<Shown object (repr failed: 0)>",
                     "bad1": "<Shown object (repr failed: )>", "bad2": "<Shown object (repr failed: )>",
                     "bad3": "<Shown object (repr failed: p)>"}


@pytest.mark.asyncio(loop_scope="function")
async def test_a_cancelled_handler_task_is_logged(wired_kernel, kernel_log):
    task = wired_kernel._spawn(asyncio.sleep(10))
    await asyncio.sleep(0)
    task.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await task
    await asyncio.sleep(0)
    assert [line for line in kernel_log(logging.WARNING) if "Task cancelled" in line] == \
        [f"[Kernel] [Async Task] Task cancelled: {task!r}"]
