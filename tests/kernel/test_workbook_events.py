"""Workbook events: the handler runs on a worker thread, its output streams,
event_execution_result answers, and a COM event's outcome reaches the COM
event registrar exactly once."""
import ast

import pytest

EV = '''
import sys
import qelvora
def on_change(a, b):
    print("changed", a, b)
    sys.stderr.write("warned")
    return 42
def fails():
    print("x")
    raise ValueError("bad")
def quiet():
    pass
def responses():
    return repr(qelvora._kernel_instance._com_event_registrar.responses)
def break_registrar():
    registrar = qelvora._kernel_instance._com_event_registrar
    calls = []
    def deliver(request_id, response):
        calls.append((request_id, response))
        if len(calls) == 1:
            raise RuntimeError("registrar down")
        registrar.responses[request_id] = response
    registrar.deliver_com_response = deliver
'''


def int_(n):
    return {"type": "Int", "value": n, "isSpec": False}


def event(function_name, request_id="e", **fields):
    return {"type": "event_execution", "module_name": "ev", "function_name": function_name,
            "request_id": request_id, **fields}


def answer(status, logs, error, request_id="e", function_name="on_change", workbook_id="wb1"):
    return {"type": "event_execution_result", "status": status, "logs": logs, "error": error,
            "request_id": request_id, "module_name": "ev", "function_name": function_name,
            "workbook_id": workbook_id}


@pytest.fixture
async def kernel(start_workbook_kernel):
    kernel = await start_workbook_kernel("--platform", "win32")
    await kernel.load("ev", EV)
    # Off Windows the COM tools are missing: the kernel's registrar is there
    # all the same, unstarted, and records the responses it is given.
    return kernel


async def recorded(kernel):
    """What the COM event registrar has received, read by workbook code."""
    frames = await kernel.request({"type": "custom_function_call", "module_name": "ev", "function_name": "responses",
                                   "request_id": "probe"}, "function_execution_result")
    return ast.literal_eval(frames[-1]["result"]["value"])


async def test_event_runs_and_streams(kernel):
    frames = await kernel.request(event("on_change", args=[int_(1), int_(2)], workbook_id="other"),
                                  "event_execution_result")
    def out(kind, content):
        return {"type": kind, "content": content, "request_id": "e", "workbook_id": "other", "source": "addin"}
    assert frames == [out("stdout", "changed"), out("stdout", " "), out("stdout", "1"), out("stdout", " "),
                      out("stdout", "2"), out("stdout", "\n"), out("stderr", "warned"),
                      answer("success", "changed 1 2\nwarned", None, workbook_id="other")]
    assert list(frames[-1]) == list(answer("success", "", None))


async def test_failing_handler(kernel):
    frames = await kernel.request(event("fails"), "event_execution_result")
    result = frames[-1]
    traceback = "".join(f["content"] for f in frames if f["type"] == "stderr")
    assert result == answer("error", "x\n" + traceback, result["error"], function_name="fails")
    assert result["error"] == traceback and traceback.rstrip().endswith("ValueError: bad")


@pytest.mark.parametrize("function_name, fields, last_line", [
    ("missing", {}, "AttributeError: Function 'missing' not found in module 'ev'"),
    ("quiet", {"args": None}, "TypeError: Argument 'args' has incorrect type (expected list, got NoneType)"),
    ("quiet", {"args": {"a": 1}}, "TypeError: Argument 'args' has incorrect type (expected list, got dict)"),
    ("quiet", {"args": [int_(1)]}, "TypeError: quiet() takes 0 positional arguments but 1 was given"),
])
async def test_event_failures(kernel, function_name, fields, last_line):
    frames = await kernel.request(event(function_name, **fields), "event_execution_result")
    assert frames[-1]["status"] == "error"
    # Raised by the worker's own step: the traceback names that step.
    header, frame, last = frames[-1]["error"].splitlines()
    assert header == "Traceback (most recent call last):" and last == last_line
    assert frame.startswith('  File "<kernel/event_calls.cpp>", line ') and frame.endswith(", in execute_event")


async def test_com_events_are_answered_once(kernel):
    await kernel.request(event("on_change", "ok", is_com=True, args=[int_(1), int_(2)]), "event_execution_result")
    await kernel.request(event("fails", "bad", is_com=True), "event_execution_result")
    plain = await kernel.request(event("quiet", "plain"), "event_execution_result")
    assert plain[-1]["status"] == "success"
    # Without names: no result message, but the COM event gets "nok".
    start = len(kernel.peer.frames)
    await kernel.peer.send({"type": "event_execution", "module_name": "", "function_name": "quiet",
                            "request_id": "nameless", "is_com": True})
    await kernel.peer.send({"type": "event_execution", "function_name": "quiet", "request_id": "silent"})
    assert await recorded(kernel) == {"ok": {"status": "ok", "return_value": 42}, "bad": {"status": "nok"},
                                      "nameless": {"status": "nok"}}
    assert not [f for f in kernel.peer.frames[start:] if f.get("request_id") in ("nameless", "silent")]


async def test_registrar_that_raises_gets_one_nok(kernel):
    await kernel.request({"type": "custom_function_call", "module_name": "ev", "function_name": "break_registrar",
                          "request_id": "b"}, "function_execution_result")
    frames = await kernel.request(event("quiet", "q", is_com=True), "event_execution_result")
    assert frames[-1]["status"] == "success"
    assert (await recorded(kernel))["q"] == {"status": "nok"}
    await kernel.child.wait_for_output("[Kernel] Error delivering COM event response: registrar down")


async def test_registrar_made_although_the_com_tools_are_missing(kernel):
    await kernel.child.wait_for_output("Could not start Win32 COM watcher")
    assert await recorded(kernel) == {}


async def test_com_flag_without_registrar(workbook_kernel):
    await workbook_kernel.load("ev", EV)
    frames = await workbook_kernel.request(event("quiet", is_com=True), "event_execution_result")
    assert frames == [answer("success", "", None, function_name="quiet")]
