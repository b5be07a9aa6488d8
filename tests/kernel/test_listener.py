"""The receive loop and the dispatcher."""
import json
import logging

import pytest


@pytest.fixture
async def running_kernel(routing_peer, kernel_runner):
    child = await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    return child


def padded(length):
    """A reset_namespace message whose text is exactly `length` characters."""
    base = json.dumps({"type": "reset_namespace", "pad": ""})
    return json.dumps({"type": "reset_namespace", "pad": "p" * (length - len(base))})


async def test_size_limit_is_ours_and_the_loop_goes_on(routing_peer, running_kernel):
    await routing_peer.send(padded(1048576))
    await routing_peer.wait_for_type("namespace_reset")
    await routing_peer.send(padded(1048577))
    assert await routing_peer.wait_for_type("error") == {"type": "error", "message": "Message too large"}
    start = len(routing_peer.frames)
    await routing_peer.send({"type": "reset_namespace"})
    await routing_peer.wait_for(lambda f: f["type"] == "namespace_reset", start=start)
    await running_kernel.wait_for_output("Message too large: 1048577 bytes")


@pytest.mark.parametrize("text, answer", [
    ("{not json", "Invalid JSON received"),
    ("[1, 2]", "Error handling unknown: a message must be a JSON object, not list"),
    (json.dumps({"type": "execute_streaming_function", "module_name": "m", "function_name": "f"}),
     "Error handling execute_streaming_function: Argument 'request_id' has incorrect type (expected str, got NoneType)"),
])
async def test_a_bad_message_is_answered_and_the_next_one_still_served(routing_peer, running_kernel, text, answer):
    await routing_peer.send(text)
    assert await routing_peer.wait_for_type("error") == {"type": "error", "message": answer}
    await routing_peer.send({"type": "reset_namespace"})
    await routing_peer.wait_for_type("namespace_reset")
    if not answer.startswith("Invalid JSON"):
        # The exception follows the log line; the pipe is read on its own schedule.
        await running_kernel.wait_for_output(lambda text: "[Kernel] Error handling message type" in text
                                             and "\nTypeError: " in text)


DEBUGGER_THAT_EXITS = """
import qelvora
class Exits:
    def __bool__(self):
        return True
    def continue_execution(self):
        raise SystemExit(4)
    def step_over(self):
        raise KeyboardInterrupt
qelvora._kernel_instance._debugger = Exits()
"""


async def test_an_exit_out_of_a_handler_on_the_loop_is_answered(routing_peer, running_kernel):
    await routing_peer.send({"type": "execution_request", "code": DEBUGGER_THAT_EXITS, "request_id": "x"})
    await routing_peer.wait_for(lambda f: f.get("type") == "execution_result")
    for kind, answer in [("debug_continue", "Error handling debug_continue: 4"),
                         ("debug_step_over", "Error handling debug_step_over: ")]:
        start = len(routing_peer.frames)
        await routing_peer.send({"type": kind})
        assert await routing_peer.wait_for(lambda f: f["type"] == "error", start=start) == \
            {"type": "error", "message": answer}
    start = len(routing_peer.frames)
    await routing_peer.send({"type": "reset_namespace"})
    await routing_peer.wait_for(lambda f: f["type"] == "namespace_reset", start=start)
    assert running_kernel.returncode is None


async def test_shutdown_ends_the_process(routing_peer, running_kernel):
    await routing_peer.send({"type": "shutdown"})
    assert await running_kernel.wait() == 0
    assert [f for f in routing_peer.frames] == []


class Debugger:
    """A debugger with exactly the calls the dispatcher may make on one."""
    CALLS = ("continue_execution", "step_over", "step_into", "step_out", "stop_debugging", "set_breakpoints")

    def __init__(self, result=None):
        self.calls = []
        self.result = result if result is not None else {"value": "42"}

    def __getattr__(self, name):
        if name not in self.CALLS:
            raise AttributeError(name)
        return lambda *args: self.calls.append((name, *args))

    def evaluate_expression(self, expression):
        self.calls.append(("evaluate_expression", expression))
        return self.result


@pytest.mark.parametrize("message, replies, calls", [
    ({"type": "debug_continue"}, [{"type": "debug_resumed"}], [("continue_execution",)]),
    ({"type": "debug_step_over"}, [], [("step_over",)]),
    ({"type": "debug_step_into"}, [], [("step_into",)]),
    ({"type": "debug_step_out"}, [], [("step_out",)]),
    # answered at once, and the slot is free: the stopped run ends itself, with its own debugger
    ({"type": "debug_stop"}, [{"type": "debug_terminated", "workbook_id": "wb1"}], [("stop_debugging",)]),
    ({"type": "debug_evaluate", "expression": "x", "request_id": "r1"},
     [{"type": "debug_evaluate_result", "workbook_id": "wb1", "request_id": "r1", "expression": "x", "value": "42"}],
     [("evaluate_expression", "x")]),
    ({"type": "debug_update_breakpoints", "breakpoints": [{"line": 3}]}, [], [("set_breakpoints", [{"line": 3}])]),
    ({"type": "debug_update_breakpoints", "breakpoints": {"line": 3}}, [], []),
])
async def test_debugger_rows_with_an_active_debugger(wired_kernel, routing_peer, message, replies, calls):
    debugger = wired_kernel._debugger = Debugger()
    await wired_kernel.handle_message(message)
    for reply in replies:  # an evaluation is answered once it has run off the loop
        await routing_peer.wait_for_type(reply["type"])
    await wired_kernel.send_message({"type": "marker"})
    await routing_peer.wait_for_type("marker")
    assert routing_peer.frames[:-1] == replies
    assert debugger.calls == calls
    assert wired_kernel.has_active_debugger is (message["type"] != "debug_stop")


async def test_debugger_rows_without_a_debugger(wired_kernel, routing_peer, kernel_log):
    for kind in ("debug_continue", "debug_step_over", "debug_step_into", "debug_step_out", "debug_stop"):
        await wired_kernel.handle_message({"type": kind})
    await wired_kernel.handle_message({"type": "debug_update_breakpoints", "breakpoints": []})
    await wired_kernel.handle_message({"type": "debug_evaluate", "request_id": "r2"})
    assert await routing_peer.wait_for_type("debug_evaluate_result") == {
        "type": "debug_evaluate_result", "workbook_id": "wb1", "request_id": "r2", "expression": "",
        "error": "No active debug session"}
    assert len(routing_peer.frames) == 1
    assert kernel_log(logging.WARNING) == ["[Kernel] Received debug_update_breakpoints but no active debugger"]


async def test_invalid_breakpoints_and_evaluation_results(wired_kernel, routing_peer, kernel_log):
    wired_kernel._debugger = Debugger(result={"expression": "theirs", "ok": True})
    await wired_kernel.handle_message({"type": "debug_update_breakpoints", "breakpoints": {"a": 1}})
    assert "[Kernel] Invalid breakpoints data type: <class 'dict'>" in kernel_log(logging.WARNING)
    await wired_kernel.handle_message({"type": "debug_evaluate", "expression": "mine"})
    assert (await routing_peer.wait_for_type("debug_evaluate_result"))["expression"] == "theirs"
    wired_kernel._debugger = Debugger(result=[])
    await wired_kernel.handle_message({"type": "debug_evaluate", "expression": "x"})
    assert await routing_peer.wait_for_type("error") == {
        "type": "error", "message": "Error handling debug_evaluate: argument after ** must be a mapping, not list"}


async def test_hover_registry_cancel_and_unknown_rows(wired_kernel, routing_peer, kernel_log):
    await wired_kernel.handle_message({"type": "set_hover_mode", "mode": "sideways"})
    assert await routing_peer.wait_for_type("hover_mode_updated") == {
        "type": "hover_mode_updated", "mode": "sideways", "workbook_id": "wb1"}
    await wired_kernel.handle_message({"type": "hover_request", "request_id": "h", "code": "x"})
    await routing_peer.wait_for_type("hover_response")  # the mode's change came before it
    assert wired_kernel._codesense._state()["hover_mode"] == "compact"

    wired_kernel._object_keeper["k"] = [1, 2]
    await wired_kernel.handle_message({"type": "get_object_registry", "request_id": "r"})
    assert await routing_peer.wait_for_type("object_registry_response") == {
        "type": "object_registry_response", "objects": [{"key": "k", "type": "list", "repr": "[1, 2]"}],
        "workbook_id": "wb1"}

    await wired_kernel.handle_message({"type": "cancel_streaming_function", "request_id": "s1"})
    await wired_kernel.handle_message({"type": "cancel_streaming_function"})
    assert wired_kernel._canceled_streaming_requests == {"s1"}

    before = len(routing_peer.frames)
    await wired_kernel.handle_message({"type": "no_such_type"})
    await wired_kernel.handle_message({})
    await wired_kernel.handle_message({"type": "com_event_config_update"})
    await wired_kernel.send_message({"type": "marker"})
    await routing_peer.wait_for_type("marker")
    assert len(routing_peer.frames) == before + 1
    assert "[Kernel] com_event_config_update received but registrar not active" in kernel_log()

    wired_kernel._codesense = None
    await wired_kernel.handle_message({"type": "set_hover_mode"})
    assert "[Kernel] CodeSense not available for hover mode change" in kernel_log(logging.WARNING)


async def test_task_rows_keep_their_tasks_and_log_failures(wired_kernel, kernel_log):
    import asyncio

    async def failing(message):
        raise ValueError("handler blew up")

    wired_kernel._handle_custom_function_call = failing
    await wired_kernel.handle_message({"type": "custom_function_call"})
    assert len(wired_kernel._tasks) == 1
    await asyncio.gather(*wired_kernel._tasks, return_exceptions=True)
    await asyncio.sleep(0)
    assert wired_kernel._tasks == set()
    assert any("[Kernel] [Async Task] Task failed: handler blew up" in line for line in kernel_log(logging.ERROR))


def test_handle_message_refuses_non_dicts_at_the_call(kmod):
    kernel = kmod.PythonKernel("wb1")
    try:
        for bad in ([], "text", None, type("D", (dict,), {})()):
            with pytest.raises(TypeError, match="Argument 'message'"):
                kernel.handle_message(bad)
    finally:
        kernel._thread_pool.shutdown(wait=False)
