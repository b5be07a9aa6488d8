"""Growth tests: does the time a reader takes grow linearly with its input?

A test times the reader at n and at GROWTH * n: a linear reader takes
GROWTH times as long, a quadratic one GROWTH ** 2 times. The bound sits at
their geometric mean, a factor of GROWTH ** 0.5 from either, so that neither
a busy machine slowing one of the two sizes more than the other nor the
constant costs of a call move a reader across it. Each time is the CPU time
of the thread under test (other processes' load is not counted), the least
of several runs taken in turns (each size meets the same machine), with the
garbage collector paused (its passes come at counts of objects, not of
work). Callers keep both sizes small enough to sit in the same cache.
"""

from __future__ import annotations

import asyncio
import gc
import os
import time
from typing import Callable

import pytest

GROWTH = 4
BOUND = GROWTH ** 1.5  # linear 4, quadratic 16
LEAST = 0.03  # seconds of CPU time a batch of calls takes at n, at least

# Under the sanitizers every allocation goes through their allocator, which
# keeps freed memory aside (more of it the larger the input): costs there are
# not the plain build's, and the margin is not kept. A growth test is skipped
# there, or, where the rest of what it checks is worth running there, it
# runs without its bound.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
plain_build_only = pytest.mark.skipif(
    SANITIZED, reason="times are measured in the plain build, not under the sanitizers' allocator")


def cpu_time(run: Callable[[], object], calls: int = 1) -> float:
    """The CPU time of this thread over `calls` calls of run(), without
    passes of the garbage collector (a full collection first would cost more
    than the timing itself once a whole test run's objects are alive)."""
    gc.disable()
    try:
        start = time.thread_time()
        for _ in range(calls):
            run()
        return time.thread_time() - start
    finally:
        gc.enable()


def least_times(runs: list[Callable[[], float]], repeats: int = 5) -> list[float]:
    """The least of `repeats` results of each timing in `runs`, taken in turns
    (under the sanitizers, where no bound holds, one: it runs the same code)."""
    best = [float("inf")] * len(runs)
    for _ in range(1 if SANITIZED else repeats):
        for i, run in enumerate(runs):
            best[i] = min(best[i], run())
    return best


def check_growth(at_n: float, at_grown: float, what: str = "") -> float:
    """Fails unless the time at GROWTH * n over the time at n stays below
    BOUND (in the plain build); the ratio otherwise. Prints the ratio
    (seen with pytest -rP)."""
    ratio = at_grown / at_n
    print(f"growth ratio {ratio:.2f} against its bound {BOUND:.1f} ({at_n * 1000:.2f} ms, "
          f"{at_grown * 1000:.2f} ms) {what}".rstrip())
    assert SANITIZED or ratio < BOUND, (f"{what}: the time grew {ratio:.2f} times from n to {GROWTH}n "
                                        f"({at_n * 1000:.2f} ms, {at_grown * 1000:.2f} ms)")
    return ratio


def growth_ratio(run: Callable[[object], object], make: Callable[[int], object], n: int,
                 repeats: int = 5) -> tuple[float, float]:
    """The CPU times of GROWTH calls of run(make(n)) and of one call of
    run(make(GROWTH * n)), each over a batch of such calls long enough to
    time, the least of `repeats`. A linear reader spends as long on either
    batch: each meets as many of the machine's interruptions (another
    process taking the core, the caches it leaves cold), and the least of
    several is as lucky for one as for the other. (The same number of calls
    of each would make the batch at GROWTH * n GROWTH times longer, so that
    a busy machine would slow it more than the one it is compared with.)"""
    small, grown = make(n), make(GROWTH * n)
    calls = 1
    while cpu_time(lambda: run(grown), calls) < LEAST:
        calls *= 2
    return tuple(least_times([lambda: cpu_time(lambda: run(small), GROWTH * calls),
                              lambda: cpu_time(lambda: run(grown), calls) * GROWTH], repeats))


def assert_linear(run: Callable[[object], object], make: Callable[[int], object], n: int,
                  what: str = "") -> float:
    """Fails unless run(text) takes time linear in the size of make(n)'s text."""
    return check_growth(*growth_ratio(run, make, n), what)


async def worst_stall(work, clock: Callable[[], float] = time.thread_time) -> float:
    """The longest time the event loop went without running a coroutine
    that asks to run every millisecond, while `work()` is awaited. By
    default in the loop thread's own CPU time between two ticks, with the
    garbage collector paused: the work done on the loop, whatever else the
    machine runs (a wall clock counts every other process's load too)."""
    worst, running = 0.0, True

    async def ticker():
        nonlocal worst
        last = clock()
        while running:
            await asyncio.sleep(0.001)
            now = clock()
            worst, last = max(worst, now - last), now

    task = asyncio.create_task(ticker())
    gc.disable()
    try:
        await asyncio.sleep(0.005)
        await work()
        await asyncio.sleep(0.005)
    finally:
        # The ticker ends before the collector runs again: the allocations
        # counted while it was paused make a collection due at once, a full
        # one now and then, over every object earlier tests left alive.
        running = False
        try:
            await task
        finally:
            gc.enable()
    return worst
