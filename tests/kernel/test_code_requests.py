"""execution_request: streamed output, then the value or the error, in order."""
import asyncio
import logging

import pytest

# The tests that take the module's kernel process (shared_workbook_kernel)
# run on the module's event loop.
shares_the_kernel = pytest.mark.asyncio(loop_scope="module")

FINAL = ("execution_result", "execution_error")


@pytest.fixture
def kernel(shared_workbook_kernel):
    """The module's kernel process, shared by its tests."""
    return shared_workbook_kernel.child


@pytest.fixture
def peer(shared_workbook_kernel):
    return shared_workbook_kernel.peer


@pytest.fixture
async def own_kernel(routing_peer, kernel_runner):
    """A kernel process of the test's own, for a test that changes its
    workers' settings."""
    child = await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    return child


async def request(peer, request_id, code=None, **fields):
    """Sends one execution_request; every message of that request, in arrival
    order, once its final message is in."""
    message = {"type": "execution_request", "request_id": request_id, **fields}
    if code is not None:
        message["code"] = code
    await peer.send(message)
    await peer.wait_for(lambda f: f.get("request_id") == request_id and f["type"] in FINAL)
    return [f for f in peer.frames if f.get("request_id") == request_id]


def result(request_id, value, function_name=None, source="ide"):
    return {"type": "execution_result", "success": True, "result": value, "request_id": request_id,
            "function_name": function_name, "workbook_id": "wb1", "source": source}


def out(kind, content, request_id, source="ide"):
    return {"type": kind, "content": content, "request_id": request_id, "workbook_id": "wb1", "source": source}


def shown(value, request_id, source="ide"):
    return {"type": "result_output", "content": f"Out: {value}\n", "request_id": request_id,
            "workbook_id": "wb1", "source": source}


@shares_the_kernel
@pytest.mark.parametrize("code, fields, expected", [
    ("2 + 3", {}, [shown("5", "r"), result("r", "5")]),
    ("2 + 3", {"function_name": "f"}, [shown("5", "r"), result("r", 5, "f")]),
    ("2 + 3", {"function_name": ""}, [shown("5", "r"), result("r", "5", "")]),
    ("'abc'", {"source": "addin"}, [shown("'abc'", "r", "addin"), result("r", "'abc'", source="addin")]),
    ("[1, 'a', None]", {"function_name": "f"}, [shown("[1, 'a', None]", "r"), result("r", [1, "a", None], "f")]),
    ("x = 1", {}, [result("r", None)]),
    (None, {}, [result("r", None)]),
    ("print('hi')", {}, [out("stdout", "hi", "r"), out("stdout", "\n", "r"), result("r", None)]),
    ("import sys; sys.stderr.write('e')", {}, [out("stderr", "e", "r"), shown("1", "r"), result("r", "1")]),
], ids=["value", "function-name", "empty-function-name", "text-from-addin", "raw-list", "statement", "no-code",
        "print", "stderr"])
async def test_message_sequences(peer, kernel, code, fields, expected):
    frames = await request(peer, "r", code, **fields)
    assert frames == expected
    assert [list(f) for f in frames] == [list(e) for e in expected]  # keys in the documented order


@shares_the_kernel
async def test_error_after_output(peer, kernel):
    frames = await request(peer, "r", "print('before'); 1/0", function_name="f")
    assert frames[:2] == [out("stdout", "before", "r"), out("stdout", "\n", "r")]
    error = frames[2]
    assert len(frames) == 3
    assert list(error) == ["type", "success", "error", "request_id", "function_name", "workbook_id", "source"]
    assert error["success"] is False and error["function_name"] == "f" and error["workbook_id"] == "wb1"
    assert list(error["error"]) == ["type", "message", "traceback"]
    assert error["error"]["type"] == "ZeroDivisionError" and error["error"]["message"] == "division by zero"
    assert error["error"]["traceback"].startswith("Traceback (most recent call last):\n  File \"<kernel>\"")
    assert error["error"]["traceback"].endswith("ZeroDivisionError: division by zero\n")


@shares_the_kernel
async def test_result_that_json_cannot_encode(peer, kernel):
    frames = await request(peer, "r", "{1, 2}", function_name="f")
    assert frames[0] == shown("{1, 2}", "r")
    error = frames[1]
    assert len(frames) == 2
    # The request-failed form: no function_name, no workbook_id.
    assert list(error) == ["type", "success", "error", "request_id", "source"]
    assert error["error"]["type"] in ("JSONEncodeError", "TypeError") and error["error"]["message"]
    # The log line is written before the answer, but the pipe is read on its own schedule.
    await kernel.wait_for_output("[Kernel] Unexpected error in _execute_code_async:")


REPR_CLASSES = """
import threading
released = threading.Event()
class OnWorker:
    def __repr__(self):
        return 'main' if threading.current_thread() is threading.main_thread() else 'worker'
class Slow:
    def __repr__(self):
        released.wait(30)
        return 'slow'
class Broken:
    def __repr__(self):
        raise ValueError('no repr')
"""


@shares_the_kernel
async def test_result_repr_runs_on_the_worker(peer, kernel):
    await request(peer, "setup", REPR_CLASSES)
    assert await request(peer, "w", "OnWorker()") == [shown("worker", "w"), result("w", "worker")]

    # A slow repr holds its worker, never the loop: a message sent after the
    # request is answered while the repr still waits; the repr goes on only
    # once that answer is in.
    await peer.send({"type": "execution_request", "request_id": "s", "code": "Slow()"})
    await peer.send({"type": "set_hover_mode", "mode": "detailed"})
    await peer.wait_for_type("hover_mode_updated")
    await request(peer, "release", "released.set()")
    await peer.wait_for(lambda f: f.get("request_id") == "s" and f["type"] == "execution_result")
    types = [f["type"] for f in peer.frames if f.get("request_id") == "s" or f["type"] == "hover_mode_updated"]
    assert types == ["hover_mode_updated", "result_output", "execution_result"]

    # A repr that raises: only the request-failed error, as when it raised on the loop.
    frames = await request(peer, "b", "Broken()")
    assert [f["type"] for f in frames] == ["execution_error"]
    assert frames[0]["error"]["type"] == "ValueError" and frames[0]["error"]["message"] == "no repr"
    assert "function_name" not in frames[0]


@shares_the_kernel
async def test_requests_without_request_id_are_answered_with_null(peer, kernel):
    await peer.send({"type": "execution_request", "code": "6 * 7"})
    final = await peer.wait_for_type("execution_result")
    assert final == result(None, "42")


@shares_the_kernel
async def test_code_runs_off_the_loop_while_messages_are_served(peer, kernel):
    await request(peer, "setup", "import threading; gate = threading.Event()")
    await peer.send({"type": "execution_request", "request_id": "long", "code": "gate.wait(30) and 'done'"})
    # answered while the long request holds its worker: neither the loop nor
    # the next request waits for it
    await request(peer, "quick", "1")
    assert not [f for f in peer.frames if f.get("request_id") == "long"]
    await request(peer, "open", "gate.set()")
    final = await peer.wait_for(lambda f: f.get("request_id") == "long" and f["type"] in FINAL)
    assert final["result"] == "'done'"


@pytest.mark.parametrize("args, message", [
    ((1, "r"), "Argument 'code' has incorrect type (expected str, got int)"),
    ((type("S", (str,), {})("1"), "r"), "Argument 'code' has incorrect type (expected str, got S)"),
    (("1", 5), "Argument 'request_id' has incorrect type (expected str, got int)"),
    (("1", "r", b"f"), "Argument 'function_name' has incorrect type (expected str, got bytes)"),
    (("1", "r", None, None), "Argument 'source' has incorrect type (expected str, got NoneType)"),
])
def test_arguments_are_checked_before_a_coroutine_exists(wired_kernel, args, message):
    with pytest.raises(TypeError) as info:
        wired_kernel._execute_code_async(*args)
    assert str(info.value) == message


async def test_a_shut_down_pool_is_reported_as_a_request_failure(wired_kernel, routing_peer, kernel_log):
    wired_kernel._thread_pool.shutdown()
    await wired_kernel._execute_code_async("1", "r9", "f", "addin")
    error = await routing_peer.wait_for_type("execution_error")
    assert list(error) == ["type", "success", "error", "request_id", "source"]
    assert error["request_id"] == "r9" and error["source"] == "addin" and error["error"]["type"] == "RuntimeError"
    assert any(line.startswith("[TIMING] Execution failed: request_id=r9, elapsed=") for line in kernel_log())


async def test_a_failing_error_report_is_only_logged(wired_kernel, kernel_log):
    async def failing_send(message):
        raise OSError("socket gone")

    wired_kernel.send_message = failing_send
    wired_kernel._thread_pool.shutdown()
    await wired_kernel._execute_code_async("1", "r9")
    assert kernel_log(logging.ERROR)[-1] == "[Kernel] Failed to send error message: socket gone"


@shares_the_kernel
@pytest.mark.parametrize("code, kind, message", [
    ("exit()", "SystemExit", "None"),
    ("quit(0)", "SystemExit", "0"),
    ("import sys; sys.exit(3)", "SystemExit", "3"),
    ("raise KeyboardInterrupt", "KeyboardInterrupt", ""),
    ("exec('class Panic(BaseException): pass'); raise Panic('inner state broken')", "Panic", "inner state broken"),
])
async def test_exit_in_user_code_fails_only_its_request(peer, kernel, code, kind, message):
    frames = await request(peer, "bye", f"print('last words'); {code}")
    assert frames[:2] == [out("stdout", "last words", "bye"), out("stdout", "\n", "bye")]
    final = frames[-1]
    assert final["type"] == "execution_error" and final["function_name"] is None and final["workbook_id"] == "wb1"
    assert (final["error"]["type"], final["error"]["message"]) == (kind, message)
    # The kernel lives on and serves the next request.
    assert (await request(peer, "next", "6 * 7"))[-1] == result("next", "42")
    assert kernel.returncode is None


async def test_requests_in_a_row_keep_their_thread_settings(routing_peer, own_kernel):
    # Each request reads back what the one before it set: the decimal
    # context, a threading.local value and the thread itself.
    await request(routing_peer, "setup", "import decimal, threading\nmine = threading.local()")
    code = ("seen = (decimal.getcontext().prec, getattr(mine, 'n', None))\n"
            "decimal.getcontext().prec = {n}\nmine.n = {n}; seen")
    answers = []
    for n in range(30, 40):
        frames = await request(routing_peer, f"r{n}", code.format(n=n))
        answers.append(frames[-1]["result"])
        await asyncio.sleep(0.05)  # a pause longer than any hand-off wait
    assert answers[0] == "(28, None)" and answers[1:] == [f"({n}, {n})" for n in range(30, 39)]
