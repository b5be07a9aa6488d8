"""Fixtures of the kernel tests: an in-process kernel wired to the routing peer."""
import asyncio
import json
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


class WorkbookKernel:
    """A kernel child process and the peer it is connected to, with the
    steps the request-handler tests repeat: load a workbook module, send a
    request and collect every message of it until its last one."""

    def __init__(self, peer, child):
        self.peer = peer
        self.child = child

    async def load(self, name, code):
        start = len(self.peer.frames)
        await self.peer.send({"type": "update_module", "module_name": name, "code": code})
        await self.peer.wait_for(lambda f: f.get("type") == "module_updated" and f.get("module_name") == name,
                                 start=start)

    async def request(self, message, last, request_id=None):
        """Sends ``message``; the messages carrying its request id (all of
        them, in arrival order) once one of type ``last`` has arrived."""
        request_id = message.get("request_id") if request_id is None else request_id
        start = len(self.peer.frames)
        await self.peer.send(message)

        def is_last(f):
            if f.get("request_id") != request_id:
                return False
            if f.get("type") == "chunk":  # the last chunk of a long message
                return f.get("original_type") == last and f["chunk_index"] == f["total_chunks"] - 1
            return f.get("type") == last
        await self.peer.wait_for(is_last, start=start)
        return whole_messages(f for f in self.peer.frames[start:] if f.get("request_id") == request_id)


def whole_messages(frames):
    """Frames with every chunk series joined back into its message."""
    out, parts = [], {}
    for f in frames:
        if f.get("type") != "chunk":
            out.append(f)
            continue
        parts.setdefault(f["chunk_id"], []).append(f["data"])
        if f["chunk_index"] == f["total_chunks"] - 1:
            out.append(json.loads("".join(parts.pop(f["chunk_id"]))))
    return out


@pytest.fixture
def start_workbook_kernel(routing_peer, kernel_runner):
    """Starts a kernel in a child process with extra command-line arguments."""
    async def start(*extra):
        child = await kernel_runner.start_kernel("wb1", routing_peer.port, *extra, env=routing_peer.kernel_env)
        await routing_peer.wait_connected()
        return WorkbookKernel(routing_peer, child)
    return start


@pytest.fixture
async def workbook_kernel(start_workbook_kernel):
    """A kernel in a child process, connected to the routing peer."""
    return await start_workbook_kernel()
