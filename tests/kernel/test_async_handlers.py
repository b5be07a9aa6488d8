"""An `async def` worksheet function, event handler or registered callable:
its coroutine runs to its end on the call's worker, its value is the call's
result, and whatever it raises fails only its own call."""
import pytest
import pytest_asyncio

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")

AS = '''
import asyncio, threading
async def work(n):
    print("in", n)
    await asyncio.sleep(0.01)
    return n * 2
async def raises(kind):
    print("before")
    await asyncio.sleep(0)
    import builtins
    raise getattr(asyncio, kind, None) or getattr(builtins, kind)("mine")
def give():
    return work
async def main_thread():
    return threading.current_thread() is threading.main_thread()
'''


def int_(n):
    return {"type": "Int", "value": n, "isSpec": False}


def str_(s):
    return {"type": "String", "value": s, "isSpec": False}


@pytest_asyncio.fixture(loop_scope="module")
async def kernel(shared_workbook_kernel):
    await shared_workbook_kernel.load("am", AS)
    return shared_workbook_kernel


async def run(kernel, kind, function_name, args):
    """(success, result or error, logs) of one call of the given kind."""
    if kind == "worksheet":
        frames = await kernel.request({"type": "custom_function_call", "module_name": "am",
                                       "function_name": function_name, "args": args, "request_id": "w"},
                                      "function_execution_result", "w")
        last = frames[-1]
        return last["status"] == "success", last.get("result") or last.get("error"), last["logs"]
    if kind == "event":
        frames = await kernel.request({"type": "event_execution", "module_name": "am", "function_name": function_name,
                                       "args": args, "request_id": "e"}, "event_execution_result", "e")
        last = frames[-1]
        return last["status"] == "success", last["error"], last["logs"]
    assert function_name == "work"
    given = await kernel.request({"type": "custom_function_call", "module_name": "am", "function_name": "give",
                                  "args": [], "request_id": "g"}, "function_execution_result", "g")
    frames = await kernel.request({"type": "python_function_call", "callable_id": given[-1]["result"]["value"],
                                   "args": args, "request_id": "c", "workbook_id": "wb1"},
                                  "python_function_result", "c")
    last = frames[-1]
    return last["success"], last.get("result") or last.get("error"), last["logs"]


@pytest.mark.parametrize("kind", ["worksheet", "event", "callable"])
async def test_a_coroutine_runs_to_its_end_and_gives_the_result(kernel, kind):
    ok, result, logs = await run(kernel, kind, "work", [int_(21)])
    assert ok is True and logs == "in 21\n"
    if kind != "event":
        assert result == int_(42)
    # It ran on the worker, not on the kernel's loop (the main thread).
    ok, result, _ = await run(kernel, "worksheet", "main_thread", [])
    assert ok and result == {"type": "Bool", "value": False, "isSpec": False}


@pytest.mark.parametrize("raised", ["ValueError", "KeyboardInterrupt", "SystemExit", "CancelledError",
                                    "GeneratorExit"])
@pytest.mark.parametrize("kind", ["worksheet", "event"])
async def test_whatever_a_coroutine_raises_fails_only_its_call(kernel, kind, raised):
    ok, error, logs = await run(kernel, kind, "raises", [str_(raised)])
    assert ok is False
    text = error if isinstance(error, str) else error["traceback"]
    assert raised in text and "mine" in text
    assert logs.startswith("before\n")
    # the kernel still answers, and still runs coroutines
    ok, result, _ = await run(kernel, "worksheet", "work", [int_(1)])
    assert ok and result == int_(2)
