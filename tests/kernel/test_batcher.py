"""The message batcher."""
import asyncio

import pytest


@pytest.fixture
async def batcher(kmod, wired_kernel):
    b = kmod.MessageBatcher(wired_kernel)
    yield b
    await b.stop()


async def test_messages_of_one_interval_leave_as_one_batch(batcher, routing_peer):
    await batcher.start()
    for i in range(3):
        await batcher.enqueue({"type": "m", "i": i})
    assert await routing_peer.wait_for_type("batch") == {
        "type": "batch", "messages": [{"type": "m", "i": 0}, {"type": "m", "i": 1}, {"type": "m", "i": 2}]}
    await batcher.enqueue({"type": "alone"})
    assert await routing_peer.wait_for_type("alone") == {"type": "alone"}
    await asyncio.sleep(3 * batcher.FLUSH_INTERVAL)
    assert len(routing_peer.frames) == 2  # an empty interval sends nothing


async def test_stop_flushes_even_without_start_and_twice(batcher, routing_peer):
    await batcher.enqueue({"type": "late"})
    await batcher.stop()
    assert await routing_peer.wait_for_type("late") == {"type": "late"}
    await batcher.start()
    await batcher.stop()
    await batcher.stop()
    assert batcher._running is False and batcher._flush_task.cancelled()


@pytest.mark.parametrize("bad", [None, type("D", (dict,), {})()])
def test_enqueue_refuses_non_dicts(kmod, bad):
    b = kmod.MessageBatcher(None)
    with pytest.raises(TypeError, match="Argument 'message' has incorrect type"):
        b.enqueue(bad)
