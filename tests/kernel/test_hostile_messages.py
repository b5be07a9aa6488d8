"""Messages a misbehaving peer may send a kernel process: each is refused or
answered, nothing else is lost, and the kernel serves the next request."""
import json

import pytest


@pytest.fixture
async def kernel(routing_peer, kernel_runner):
    child = await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    return child


async def run(peer, request_id, code, timeout=30):
    """The final message of one execution_request."""
    await peer.send({"type": "execution_request", "request_id": request_id, "code": code})
    return await peer.wait_for(lambda f: f.get("request_id") == request_id
                               and f["type"] in ("execution_result", "execution_error"), timeout)


def chunks_of(text, chunk_id, size):
    total = (len(text) + size - 1) // size
    return [{"type": "chunk", "chunk_id": chunk_id, "chunk_index": i, "total_chunks": total,
             "data": text[i * size:(i + 1) * size]} for i in range(total)]


async def test_a_null_chunk_data_does_not_spoil_its_series(routing_peer, kernel):
    parts = chunks_of(json.dumps({"type": "execution_request", "request_id": "whole", "code": "'ok' * 2"}), "s1", 10)
    await routing_peer.send(dict(parts[2], data=None))  # refused; the real chunk 2 comes later
    for part in parts:
        await routing_peer.send(part)
    final = await routing_peer.wait_for(lambda f: f.get("request_id") == "whole" and f["type"] == "execution_result")
    assert final["result"] == "'okok'"
    await kernel.wait_for_output("[Kernel] Invalid chunk message: data must be a string, got NoneType")


async def test_delete_module_unloads_only_workbook_modules(routing_peer, kernel):
    await run(routing_peer, "keep", "import json; kept = json")
    await routing_peer.send({"type": "delete_module", "module_name": "json"})
    assert await routing_peer.wait_for_type("module_deleted") == {"type": "module_deleted", "module_name": "json"}
    final = await run(routing_peer, "check", "import sys; sys.modules['json'] is kept")
    assert final["result"] == "True"
    await kernel.wait_for_output("[InMemoryModuleLoader] 'json' is not a workbook module: nothing deleted")


@pytest.mark.parametrize("frame, log", [
    ('{"type": "\\ud800"}', None),
    ('{"type": "execution_request", "request_id": "\\udfff", "code": "1"}', None),
    ({"type": "cancel_streaming_function", "request_id": []},
     "[Kernel] Ignored cancel_streaming_function: request_id must be a text of at most 256 characters"),
    ({"type": "cancel_streaming_function", "request_id": "x" * 257},
     "[Kernel] Ignored cancel_streaming_function: request_id must be a text of at most 256 characters"),
    ({"type": "execute_streaming_function", "module_name": "\ud800"}, "[Kernel] Error handling message type"),
    ({"type": "\ud800", "request_id": "\ud800"}, None),
])
async def test_frames_that_once_ended_the_kernel(routing_peer, kernel, frame, log):
    await routing_peer.send(frame)
    assert (await run(routing_peer, "after", "1 + 1"))["result"] == "2"
    if log:
        await kernel.wait_for_output(log)
    assert kernel.returncode is None


async def test_a_message_that_cannot_be_handled_gets_the_error_reply(routing_peer, kernel):
    await routing_peer.send({"type": "execute_streaming_function", "request_id": "\ud800"})
    reply = await routing_peer.wait_for_type("error")
    assert reply["message"].startswith("Error handling execute_streaming_function: ")
    assert (await run(routing_peer, "after", "1 + 1"))["result"] == "2"


async def test_the_cancel_set_keeps_the_newest_thousand(routing_peer, kernel):
    for n in range(1005):
        await routing_peer.send({"type": "cancel_streaming_function", "request_id": f"c{n}"})
    await run(routing_peer, "find", "import qelvora\nids = qelvora._kernel_instance._canceled_streaming_requests")
    final = await run(routing_peer, "look", "len(ids), min(ids, key=lambda i: int(i[1:]))")
    assert final.get("result") == "(1000, 'c5')", final


async def test_open_chunk_series_hold_at_most_256_mib(routing_peer, kernel):
    # 65 chunks of four-byte characters, each frame under the size limit, hold
    # about 260 MiB: the series is dropped once it passes the bound.
    data = "😀" * 1_040_000
    for i in range(65):
        await routing_peer.send(json.dumps({"type": "chunk", "chunk_id": "huge", "chunk_index": i, "total_chunks": 100,
                                            "data": data}, ensure_ascii=False))
    await kernel.wait_for_output("dropped chunk series huge", timeout=60)
    assert (await run(routing_peer, "after", "1 + 1"))["result"] == "2"
