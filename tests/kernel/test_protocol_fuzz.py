"""A seeded, bounded stream of hostile frames against a kernel process: every
frame is refused or answered, a well-formed request sent among them is
answered in full, and the process lives to the end."""
import json
import random
import string

import pytest

SEED = 20261214
FRAMES = 10_000
PROBE_EVERY = 50

# Every message type the kernel reads, with the fields it reads. "shutdown"
# is left out: it ends the kernel on purpose.
MESSAGE_FIELDS = {
    "execution_request": ["code", "request_id", "function_name", "source"],
    "add_path": ["path"], "remove_path": ["path"], "reset_namespace": [], "reset_path": [],
    "set_package_paths": ["old_paths", "new_paths"], "set_python_paths": ["old_paths", "new_paths"],
    "unload_and_clear_paths": ["paths"],
    "update_module": ["module_name", "code"], "delete_module": ["module_name"],
    "completion_request": ["request_id", "code", "line", "column", "path", "workbook_id", "module_name",
                           "dirty_files"],
    "signature_help_request": ["request_id", "code", "line", "column", "path", "workbook_id", "module_name",
                               "dirty_files"],
    "hover_request": ["request_id", "code", "line", "column", "path", "workbook_id", "module_name", "dirty_files"],
    "diagnostic_request": ["request_id", "code", "workbook_id", "module_name"],
    "custom_function_call": ["module_name", "function_name", "args", "request_id", "workbook_id", "source"],
    "run_module": ["module_name", "function_name", "args", "debug", "breakpoints", "request_id", "workbook_id",
                   "source"],
    "event_execution": ["module_name", "function_name", "request_id", "workbook_id", "is_com", "args",
                        "object_name", "event_type", "object_type"],
    "com_event_config_update": ["com_config"],
    "python_function_call": ["callable_id", "args", "request_id", "workbook_id"],
    "execute_streaming_function": ["request_id", "module_name", "function_name", "args", "workbook_id", "source"],
    "cancel_streaming_function": ["request_id"],
    "debug_continue": [], "debug_step_over": [], "debug_step_into": [], "debug_step_out": [], "debug_stop": [],
    "debug_evaluate": ["expression", "request_id"], "debug_update_breakpoints": ["breakpoints"],
    "sys_response": ["payload"], "get_object_registry": [], "set_hover_mode": ["mode"],
    "chunk": ["chunk_id", "chunk_index", "total_chunks", "data"],
}

# Texts that code, path and name fields may receive: harmless when run or
# looked up (no letters, no powers, nothing absolute).
SAFE_TEXT = string.digits + "()[]{}:;,.'\"\\ \n+-<>=%"


def nested(depth):
    return "[" * depth + "]" * depth


def hostile_value(rng):
    choices = [
        None, True, False, 0, -1, 2 ** 70, 1.5, float("1e308"), "", "\ud800", "a\udfffb",
        [], [None], [[1, [2, [3]]]], {}, {"type": "chunk"}, {"a": [1, {"b": None}]},
        "x" * 300, "fz" + "".join(rng.choice(SAFE_TEXT) for _ in range(rng.randint(0, 20))),
    ]
    return rng.choice(choices)


def hostile_frame(rng):
    kind = rng.randrange(8)
    if kind == 0:  # random text
        alphabet = string.printable + "é😀\u2028{}[]\":,"
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 80)))
    if kind == 1:  # truncated JSON
        whole = json.dumps({"type": rng.choice(list(MESSAGE_FIELDS)), "request_id": "t", "code": "1"})
        return whole[:rng.randint(0, len(whole) - 1)]
    if kind == 2:  # deeply nested JSON, alone or inside a field
        depth = rng.choice([50, 1000, 100_000])
        if rng.random() < 0.5:
            return nested(depth)
        return '{"type": "%s", "path": %s}' % (rng.choice(list(MESSAGE_FIELDS)), nested(depth))
    if kind == 3:  # JSON that is no object
        return json.dumps(rng.choice([[], [1, 2], 7, "text", None, True, "\ud800"]))
    if kind == 4:  # odd chunk headers
        message = {"type": "chunk", "chunk_id": rng.choice(["c1", "c2", "\ud800", 5, None, ["c"]]),
                   "chunk_index": rng.choice([0, 1, -1, 2 ** 63, 1.0, "0", None, True]),
                   "total_chunks": rng.choice([1, 2, 0, 1025, 10 ** 30, "2", None, False]),
                   "data": rng.choice(['{"type": "x"}', '{"ty', 'pe": 1}', None, 3, [], "\ud800"])}
        for field in rng.sample(list(message), rng.randint(0, 2)):
            del message[field]
        return json.dumps(message)
    # One message type with one or more fields of a wrong type (kinds 5-7).
    message_type = rng.choice(list(MESSAGE_FIELDS) + ["\ud800", "", "no_such_type"])
    message = {"type": message_type}
    fields = MESSAGE_FIELDS.get(message_type, ["request_id"])
    for field in rng.sample(fields, rng.randint(0, len(fields))):
        message[field] = hostile_value(rng)
    return json.dumps(message)


async def probe_stream_and_debug_run(peer, probe, n):
    """A good stream and a good debug run, each answered in full."""
    start = len(peer.frames)
    count = n % 7
    await peer.send({"type": "execute_streaming_function", "request_id": probe + "-s", "module_name": "probe_mod",
                     "function_name": "upto", "args": [{"type": "Int", "value": count, "isSpec": False}]})
    await peer.wait_for(lambda f: isinstance(f, dict) and f.get("request_id") == probe + "-s" and f.get("done"),
                        timeout=20, start=start)
    streamed = [f for f in peer.frames[start:] if isinstance(f, dict) and f.get("request_id") == probe + "-s"]
    assert [f.get("result", {}).get("value") for f in streamed[:-1]] == list(range(count)), (n, streamed)
    assert list(streamed[-1]) == ["type", "request_id", "done", "workbook_id"], (n, streamed)

    await peer.send({"type": "run_module", "module_name": "probe_mod", "function_name": "double", "debug": True,
                     "request_id": probe + "-g", "workbook_id": "wb1",
                     "args": [{"type": "Int", "value": n, "isSpec": False}]})
    last = await peer.wait_for(lambda f: isinstance(f, dict) and f.get("request_id") == probe + "-g"
                               and f.get("type") in ("debug_terminated", "execution_error"), timeout=20, start=start)
    ran = [f for f in peer.frames[start:] if isinstance(f, dict) and f.get("request_id") == probe + "-g"]
    if last["type"] == "execution_error":
        # a fuzzed debug run may still hold the one debugger slot
        assert ran == [last] and last["error"]["message"] == "A debug session is already active", (n, ran)
    else:
        assert [f["type"] for f in ran] == ["result_output", "debug_terminated"], (n, ran)
        assert ran[0]["content"] == f"Out: {2 * n}\n", (n, ran)


@pytest.mark.timeout(120)
async def test_hostile_frames_never_end_the_kernel(routing_peer, kernel_runner):
    child = await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    # A workbook module for the worksheet-function probe (no fuzzed name can
    # spell it: fuzzed names have no letters beyond their "fz" prefix).
    await routing_peer.send({"type": "update_module", "module_name": "probe_mod",
                             "code": "def double(x):\n    return 2 * x\n"
                                     "def upto(n):\n    for i in range(n):\n        yield i\n"})
    await routing_peer.wait_for(lambda f: isinstance(f, dict) and f.get("type") == "module_updated")
    rng = random.Random(SEED)
    for n in range(FRAMES):
        await routing_peer.send(hostile_frame(rng))
        if n % PROBE_EVERY == PROBE_EVERY - 1:
            probe = f"probe-{n}"
            start = len(routing_peer.frames)
            await routing_peer.send({"type": "execution_request", "request_id": probe, "code": f"{n} + 1"})
            final = await routing_peer.wait_for(
                lambda f: isinstance(f, dict) and f.get("request_id") == probe
                and f.get("type") in ("execution_result", "execution_error"), timeout=20, start=start)
            answer = [f for f in routing_peer.frames[start:] if isinstance(f, dict) and f.get("request_id") == probe]
            assert [f["type"] for f in answer] == ["result_output", "execution_result"], (n, final)
            assert answer[0]["content"] == f"Out: {n + 1}\n" and final["result"] == str(n + 1)
            # The request handlers answer their good requests too.
            await routing_peer.send({"type": "custom_function_call", "module_name": "probe_mod",
                                     "function_name": "double", "request_id": probe + "-f",
                                     "args": [{"type": "Int", "value": n, "isSpec": False}]})
            await routing_peer.send({"type": "diagnostic_request", "request_id": probe + "-d", "code": "x = 1\n"})
            called = await routing_peer.wait_for(
                lambda f: isinstance(f, dict) and f.get("request_id") == probe + "-f"
                and f.get("type") == "function_execution_result", timeout=20, start=start)
            assert called["status"] == "success" and called["result"]["value"] == 2 * n, (n, called)
            diagnosed = await routing_peer.wait_for(
                lambda f: isinstance(f, dict) and f.get("request_id") == probe + "-d", timeout=20, start=start)
            assert diagnosed["type"] == "diagnostic_response" and diagnosed["error"] is None, (n, diagnosed)
            await probe_stream_and_debug_run(routing_peer, probe, n)
            assert child.returncode is None, child.describe()
    assert child.returncode is None
