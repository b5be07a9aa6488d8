"""The shared timing helpers measure only their own window."""
from __future__ import annotations

import asyncio
import gc
import time

import pytest

from timing import worst_stall

pytestmark = pytest.mark.python_only  # the tests' own timing helpers


@pytest.mark.timed
async def test_worst_stall_counts_no_collection_after_its_window():
    # A collection that takes 50 ms of CPU time, due at the first allocation
    # once the collector runs again: it comes after the work and is not the
    # loop's work, so it is not counted.
    threshold = gc.get_threshold()

    def slow_collection(phase, info):
        if phase == "start" and gc.get_threshold()[0] == 1:
            gc.set_threshold(*threshold)  # once
            end = time.thread_time() + 0.05
            while time.thread_time() < end:
                pass

    async def work():
        gc.set_threshold(1)  # the collector is paused here
        await asyncio.sleep(0.02)

    gc.callbacks.append(slow_collection)
    try:
        stall = await worst_stall(work)
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(slow_collection)
    print(f"worst stall {stall * 1000:.1f} ms (bound 30 ms)")
    assert stall < 0.03, f"a collection after the window counted: {stall * 1000:.0f} ms"
