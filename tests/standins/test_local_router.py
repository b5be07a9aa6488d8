"""The local routing peer's bookkeeping of kernel connections: what it keeps
per workbook, which connection's end reaches ``receive`` and when a kernel
counts as connected."""

from __future__ import annotations

import asyncio
import json

import pytest
from websockets.asyncio.client import connect

from qelvora_master.business_layer.local_router import LocalRouter

pytestmark = pytest.mark.python_only  # the local router is Python

WB = "wb1"


@pytest.fixture
async def make_router():
    routers: list[LocalRouter] = []

    async def make(**kwargs) -> LocalRouter:
        router = await LocalRouter(**kwargs).start()
        routers.append(router)
        return router

    yield make
    for router in routers:
        await router.stop()


def kernel_url(router: LocalRouter, workbook_id: str = WB) -> str:
    return f"ws://127.0.0.1:{router.port}/ws/kernel/{workbook_id}"


async def until(check, timeout: float = 5.0) -> None:
    async def poll() -> None:
        while not check():
            await asyncio.sleep(0.005)
    await asyncio.wait_for(poll(), timeout)


def kept(router: LocalRouter) -> list[str]:
    """Workbooks the router still keeps an event or an inbox for."""
    return sorted({*router._connected, *router._inbox})


@pytest.mark.parametrize("mode", ["inbox", "by hand"])
async def test_nothing_is_kept_once_connections_end_and_their_messages_are_read(make_router, mode):
    handed: list[tuple[str, object]] = []

    async def on_message(workbook_id, message):
        handed.append((workbook_id, message))

    router = await make_router(on_message=on_message if mode == "by hand" else None)
    for n in range(60):
        workbook_id = f"wb{n % 30}"  # every workbook connects twice
        async with connect(kernel_url(router, workbook_id)) as ws:
            await ws.send(json.dumps({"n": n}))
            if mode == "by hand":
                await until(lambda: len(handed) == n + 1)
        await until(lambda: router.kernels == [])
        if mode == "inbox":
            # Unread messages are kept until they are read, end included.
            assert kept(router) == [workbook_id]
            assert await router.receive(workbook_id, timeout=5) == {"n": n}
            assert await router.receive(workbook_id, timeout=5) is None
        assert kept(router) == []
    assert handed == ([(f"wb{n % 30}", {"n": n}) for n in range(60)] if mode == "by hand" else [])
    assert (router._open, router._users) == ({}, {})


async def test_only_the_current_connections_end_reaches_receive(make_router):
    router = await make_router()
    async with connect(kernel_url(router)) as first:
        await router.wait_for_kernel(WB, timeout=5)
        async with connect(kernel_url(router)) as second:
            await second.send('{"from": "second"}')
            assert await router.receive(WB, timeout=5) == {"from": "second"}
            await first.close()
            # The router has seen the first connection end.
            await until(lambda: len(router._server.connections) == 1)
            await second.send('{"after": "first ended"}')
            assert await router.receive(WB, timeout=5) == {"after": "first ended"}
            assert router.kernels == [WB]
            await router.wait_for_kernel(WB, timeout=5)
            # The router still talks to the second kernel.
            await router.send(WB, {"type": "ping"})
            assert json.loads(await asyncio.wait_for(second.recv(), 5)) == {"type": "ping"}
        assert await router.receive(WB, timeout=5) is None
    assert router.kernels == [] and kept(router) == []


async def test_wait_for_kernel_waits_again_once_the_kernel_is_gone(make_router):
    router = await make_router()
    async with connect(kernel_url(router)):
        await router.wait_for_kernel(WB, timeout=5)
    assert await router.receive(WB, timeout=5) is None
    with pytest.raises(TimeoutError):
        await router.wait_for_kernel(WB, timeout=0.2)
    with pytest.raises(LookupError):
        await router.send(WB, {"type": "ping"})
    # A caller that waits before the next kernel connects is woken by it.
    waiter = asyncio.ensure_future(router.wait_for_kernel(WB, timeout=5))
    await asyncio.sleep(0)
    assert kept(router) == [WB] and not waiter.done()
    async with connect(kernel_url(router)) as ws:
        await waiter
        await router.send(WB, {"type": "ping"})
        assert json.loads(await asyncio.wait_for(ws.recv(), 5)) == {"type": "ping"}
    assert await router.receive(WB, timeout=5) is None
    assert kept(router) == []


async def test_end_marker_waits_for_a_replaced_connection_still_open(make_router):
    router = await make_router()
    async with connect(kernel_url(router)) as first:
        await router.wait_for_kernel(WB, timeout=5)
        await first.send('{"from": "first", "n": 0}')
        async with connect(kernel_url(router)) as second:
            await until(lambda: len(router._server.connections) == 2)
            await second.send('{"from": "second"}')
        # The current connection has ended; the one it replaced still sends.
        await until(lambda: router.kernels == [])
        for n in range(1, 4):
            await first.send(json.dumps({"from": "first", "n": n}))
    # A reader that stops at the end marker reads every message first.
    got = []
    while (message := await router.receive(WB, timeout=5)) is not None:
        got.append(message)
    assert sorted(got, key=json.dumps) == sorted(
        [{"from": "first", "n": n} for n in range(4)] + [{"from": "second"}], key=json.dumps)
    assert [m["n"] for m in got if m["from"] == "first"] == [0, 1, 2, 3]
    assert router.kernels == [] and kept(router) == []
    assert (router._open, router._users) == ({}, {})
