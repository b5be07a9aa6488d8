"""Fixtures of the kernel tests: an in-process kernel wired to the routing peer."""
import asyncio
import logging

import pytest
import websockets


@pytest.fixture(scope="session")
def kmod():
    from qelvora_master.python_server import kernel

    return kernel


@pytest.fixture
async def wired_kernel(kmod, routing_peer):
    """A kernel whose socket is a real connection to the peer, without the
    process-wide wiring of connect() (streams, package, batcher)."""
    kernel = kmod.PythonKernel("wb1", port=str(routing_peer.port))
    kernel.websocket = await websockets.connect(f"{routing_peer.url}/ws/kernel/wb1", max_size=None)
    kernel._socket_lock = asyncio.Lock()
    await routing_peer.wait_connected()
    yield kernel
    await kernel.websocket.close()
    kernel._thread_pool.shutdown(wait=False)


@pytest.fixture
def kernel_log(caplog):
    """Records of the kernel module's logger at every level."""
    caplog.set_level(logging.DEBUG, logger="qelvora_master.python_server.kernel")
    return lambda level=logging.DEBUG: [r.getMessage() for r in caplog.records
                                        if r.name == "qelvora_master.python_server.kernel" and r.levelno >= level]


@pytest.fixture
def bridge_restored(kmod):
    """Puts back what connect() replaces on the bridge's messaging (its request
    function, loop and loop thread), which disconnect() leaves in place, so
    that later tests of the bridge see it as they would alone."""
    messaging = kmod.qelvora.messaging
    names = ("send_request_sync", "loop", "loop_thread")
    saved = {name: vars(messaging)[name] for name in names if name in vars(messaging)}
    yield messaging
    for name in names:
        if name in saved:
            setattr(messaging, name, saved[name])
        elif name in vars(messaging):
            delattr(messaging, name)
