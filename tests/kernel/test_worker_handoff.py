"""Runs handed to the pool's workers: every outcome reaches its own request,
whether the run ends at once or after the loop has moved on."""
import asyncio
import random
import threading

import pytest

FINAL = ("execution_result", "execution_error")


def finals(peer):
    return {f["request_id"]: f for f in peer.frames if f["type"] in FINAL}


async def test_many_overlapping_short_and_long_runs_each_get_their_own_outcome(wired_kernel, routing_peer):
    rng = random.Random(7)
    cases = {}
    for i in range(120):
        kind = rng.choice(["value", "value", "sleep", "error"])
        if kind == "value":
            cases[f"r{i}"] = (f"{i} * 2", repr(i * 2))
        elif kind == "sleep":
            cases[f"r{i}"] = (f"__import__('time').sleep({rng.choice([0.0005, 0.002, 0.02])}) or {i}", repr(i))
        else:
            cases[f"r{i}"] = (f"1 / ({i} - {i})", None)
    await asyncio.gather(*(wired_kernel._execute_code_async(code, rid, "f") for rid, (code, _) in cases.items()))
    await routing_peer.wait_for(lambda f: len(finals(routing_peer)) == len(cases))
    got = finals(routing_peer)
    for rid, (_, value) in cases.items():
        if value is None:
            assert got[rid]["type"] == "execution_error" and got[rid]["error"]["type"] == "ZeroDivisionError"
        else:
            assert got[rid]["type"] == "execution_result" and repr(got[rid]["result"]) == value, rid


async def test_runs_happen_on_the_pools_own_threads(wired_kernel, routing_peer):
    for rid in ("a", "b", "c"):
        await wired_kernel._execute_code_async("__import__('threading').current_thread().name", rid, "f")
    await routing_peer.wait_for(lambda f: len(finals(routing_peer)) == 3)
    names = {f["result"] for f in finals(routing_peer).values()}
    assert all(name.startswith("ThreadPoolExecutor-") for name in names), names
    assert threading.current_thread().name not in names


async def test_a_pool_shut_down_right_after_a_run_refuses_the_next(wired_kernel, routing_peer):
    # The worker of the first run is still ready for another when the pool closes.
    await wired_kernel._execute_code_async("1", "first")
    wired_kernel._thread_pool.shutdown(wait=False)
    await wired_kernel._execute_code_async("2", "second")
    error = await routing_peer.wait_for(lambda f: f.get("request_id") == "second" and f["type"] in FINAL)
    assert error["type"] == "execution_error" and error["error"]["type"] == "RuntimeError"


async def test_a_cancelled_wait_leaves_the_run_to_finish_and_the_pool_usable(wired_kernel, routing_peer):
    flag = threading.Event()
    wired_kernel.executor.globals["flag"] = flag
    task = asyncio.ensure_future(wired_kernel._execute_code_async("__import__('time').sleep(0.05) or flag.set()", "c"))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await asyncio.to_thread(flag.wait, 5)
    await wired_kernel._execute_code_async("40 + 2", "after", "f")
    final = await routing_peer.wait_for(lambda f: f.get("request_id") == "after" and f["type"] in FINAL)
    assert final["result"] == 42
    assert "c" not in finals(routing_peer)
