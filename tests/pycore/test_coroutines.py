"""C++ coroutines driven by a real asyncio event loop."""
import asyncio
import concurrent.futures
import gc

import pytest

probe = pytest.importorskip("qelvora_pycore_probe")


async def test_runs_under_create_task_gather_and_wait_for():
    task = asyncio.create_task(probe.add_after_sleep(1, 2, 0.01))
    assert await task == 3
    assert await asyncio.gather(probe.add_after_sleep(2, 3), probe.add_after_sleep(4, 5, 0.01)) == [5, 9]
    assert await asyncio.wait_for(probe.add_after_sleep(5, 6, 0.01), timeout=5) == 11
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(probe.add_after_sleep(1, 1, 10.0), timeout=0.05)


async def test_runs_under_run_coroutine_threadsafe_from_another_thread():
    loop = asyncio.get_running_loop()

    def submit():
        return asyncio.run_coroutine_threadsafe(probe.add_after_sleep(20, 22, 0.01), loop).result(timeout=5)

    assert await loop.run_in_executor(None, submit) == 42


async def test_awaits_every_kind_of_awaitable():
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    done.set_result("done")
    assert await probe.await_value(done) == "done"

    pending = loop.create_future()
    loop.call_later(0.01, pending.set_result, "later")
    assert await probe.await_value(pending) == "later"

    async def python_coroutine():
        await asyncio.sleep(0)
        return ("a", "tuple")  # a tuple result must not be unpacked on the way

    assert await probe.await_value(python_coroutine()) == ("a", "tuple")
    assert await probe.await_value(probe.add_after_sleep(1, 1, 0.0)) == 2
    # C++ awaiting C++ directly, 200 frames deep, each suspending once at the bottom.
    assert await probe.depth_sum(200) == sum(range(201))


async def test_python_exception_keeps_its_type_and_instance():
    class Boom(Exception):
        pass

    error = Boom("exact instance")

    async def fails():
        await asyncio.sleep(0)
        raise error

    with pytest.raises(Boom) as info:
        await probe.await_value(fails())
    assert info.value is error


async def test_stop_iteration_escaping_becomes_runtime_error():
    async def stops():
        raise StopIteration("nope")

    with pytest.raises(RuntimeError):
        await probe.await_value(stops())


async def test_cancel_reaches_inner_sleep_caught_and_rethrown():
    log = []
    task = asyncio.create_task(probe.sleep_catch_rethrow(30.0, log))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert log == ["caught", "rethrowing"]


async def test_cancel_can_be_swallowed():
    log = []
    task = asyncio.create_task(probe.sleep_swallow(30.0, log))
    await asyncio.sleep(0.01)
    task.cancel()
    assert await task == "swallowed"
    assert log == ["swallowed"]


async def test_close_of_suspended_coroutine_runs_cleanup_and_frees_frame():
    gc.collect()
    before = probe.live_frames()
    log = []
    coro = probe.guarded_sleep(30.0, log)
    assert probe.live_frames() == before + 1
    coro.send(None)  # suspended inside asyncio.sleep
    assert coro.cr_suspended
    coro.close()
    assert log == ["cleanup"]
    assert probe.live_frames() == before
    coro.close()  # closing twice is harmless
    with pytest.raises(RuntimeError):
        coro.send(None)


async def test_dropping_a_suspended_coroutine_frees_its_frame():
    before = probe.live_frames()
    log = []
    coro = probe.guarded_sleep(30.0, log)
    coro.send(None)
    del coro
    gc.collect()
    assert log == ["cleanup"]
    assert probe.live_frames() == before


def test_coroutine_protocol_outside_a_loop():
    coro = probe.await_value(_ready_awaitable(7))
    with pytest.raises(TypeError):
        coro.send("not None")  # just started
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == 7
    # throw() into a coroutine that never started raises at once and closes it.
    fresh = probe.await_value(_ready_awaitable(1))
    with pytest.raises(KeyError):
        fresh.throw(KeyError("k"))
    with pytest.raises(RuntimeError):
        fresh.send(None)


class _ready_awaitable:
    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value
        yield  # pragma: no cover


def test_registered_as_a_coroutine():
    import collections.abc

    coro = probe.add_after_sleep(1, 2)
    try:
        assert isinstance(coro, collections.abc.Coroutine)
        assert asyncio.iscoroutine(coro)
    finally:
        coro.close()


@pytest.mark.parametrize(
    "args, message",
    [
        ((type("MyStr", (str,), {})("x"), 1, {}), "Argument 'name' has incorrect type (expected str, got MyStr)"),
        (("x", True, {}), "Argument 'count' has incorrect type (expected int, got bool)"),
        (("x", 1, type("MyDict", (dict,), {})()), "Argument 'options' has incorrect type (expected dict, got MyDict)"),
        ((None, 1, {}), "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_wrong_argument_refused_before_a_coroutine_exists(args, message):
    before = probe.live_frames()
    with pytest.raises(TypeError) as info:
        probe.typed(*args)
    assert str(info.value) == message
    assert probe.live_frames() == before


async def test_exact_arguments_accepted():
    assert await probe.typed("x", 3, {"a": 1}) == ("x", 3, 1)


async def test_async_iteration_with_anext():
    async def numbers():
        for i in range(3):
            await asyncio.sleep(0)
            yield i

    assert await probe.collect(numbers()) == [0, 1, 2]


async def test_async_lock_guard_serialises_and_releases_on_cancel():
    lock = asyncio.Lock()
    log = []
    await asyncio.gather(probe.locked_work(lock, log, "a", 0.01), probe.locked_work(lock, log, "b", 0.01))
    assert log == ["a in", "a out", "b in", "b out"]

    task = asyncio.create_task(probe.locked_work(lock, log, "c", 30.0))
    await asyncio.sleep(0.01)
    assert lock.locked()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not lock.locked()


async def test_pool_work_runs_in_parallel_with_the_gil_released():
    # Four jobs meet at a barrier: they only all arrive if they run at once.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        assert await probe.meet_on_pool(pool, 4, 10.0) == [True, True, True, True]
        with pytest.raises(RuntimeError, match="pool failure"):
            await probe.pool_raises(pool)
