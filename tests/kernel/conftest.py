"""Fixtures of the kernel tests: an in-process kernel wired to the routing peer."""
import asyncio
import json
import logging
import os
import signal
import sys

import pytest
import pytest_asyncio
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
    services = kernel._codesense
    kernel.websocket = await websockets.connect(f"{routing_peer.url}/ws/kernel/wb1", max_size=None)
    kernel._socket_lock = asyncio.Lock()
    await routing_peer.wait_connected()
    yield kernel
    await kernel.websocket.close()
    kernel._thread_pool.shutdown(wait=False)
    # The language work a test left queued ends with it: nothing of it runs
    # beside the next test.
    kernel._language_thread.shutdown(wait=True, cancel_futures=True)
    services.cleanup()  # the language services' process, whatever a test put in its place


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
    names = ("send_request_sync", "send_request_nowait", "loop", "loop_thread")
    saved = {name: vars(messaging)[name] for name in names if name in vars(messaging)}
    yield messaging
    for name in names:
        if name in saved:
            setattr(messaging, name, saved[name])
        elif name in vars(messaging):
            delattr(messaging, name)


# Seconds still_answers() waits for each answer: after a test's flood of
# output, the answers come behind what the peer has not yet read (up to a few
# megabytes, which a peer on a busy machine reads in several seconds); a
# kernel process that has ended fails it at once.
ANSWER_WAIT = 30.0


class WorkbookKernel:
    """A kernel child process and the peer it is connected to, with the
    steps the request-handler tests repeat: load a workbook module, send a
    request and collect every message of it until its last one."""

    def __init__(self, peer, child):
        self.peer = peer
        self.child = child
        self._probe_loaded = False
        self._probes = 0

    async def load(self, name, code):
        start = len(self.peer.frames)
        await self.peer.send({"type": "update_module", "module_name": name, "code": code})
        await self.peer.wait_for(lambda f: f.get("type") == "module_updated" and f.get("module_name") == name,
                                 start=start)

    async def request(self, message, last, request_id=None, timeout=10.0):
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
        await self.peer.wait_for(is_last, timeout, start=start)
        return whole_messages(f for f in self.peer.frames[start:] if f.get("request_id") == request_id)

    async def while_alive(self, waiting):
        """What `waiting` returns; fails at once when the kernel process
        ends first (nothing it would have answered can come any more)."""
        waiter = asyncio.ensure_future(waiting)
        ended = asyncio.ensure_future(self.child.exited())
        try:
            done, _ = await asyncio.wait([waiter, ended], return_when=asyncio.FIRST_COMPLETED)
        finally:
            for task in (waiter, ended):
                task.cancel()
            await asyncio.gather(waiter, ended, return_exceptions=True)
        if waiter not in done:
            raise AssertionError(f"the kernel process ended while the peer waited for its answer\n"
                                 f"{self.child.describe()}")
        return waiter.result()

    async def still_answers(self, calls=1):
        """Checks that the kernel process lives on and answers: ``calls``
        worksheet-function calls sent at once and a completion request, each
        answered, and the process still running afterwards. A kernel whose
        memory a finished request corrupted dies on one of these."""
        if not self._probe_loaded:
            await self.load("kernel_alive_probe", "def echo(n):\n    return n\n")
            self._probe_loaded = True
        start = len(self.peer.frames)
        ids = [f"alive-{self._probes + i}" for i in range(calls)]
        self._probes += calls
        for n, request_id in enumerate(ids):
            await self.peer.send({"type": "custom_function_call", "module_name": "kernel_alive_probe",
                                  "function_name": "echo", "args": [{"type": "Int", "value": n, "isSpec": False}],
                                  "request_id": request_id, "workbook_id": "wb1"})
        for n, request_id in enumerate(ids):
            answer = await self.while_alive(self.peer.wait_for(
                lambda f, r=request_id: f.get("type") == "function_execution_result" and f.get("request_id") == r,
                ANSWER_WAIT, start=start))
            assert (answer["status"], answer["result"]["value"]) == ("success", n), answer
        completion = await self.while_alive(self.request(
            {"type": "completion_request", "request_id": "alive-completion",
             "code": "import kernel_alive_probe\nkernel_alive_probe.ec", "line": 2, "column": 21},
            "completion_response", timeout=ANSWER_WAIT))
        assert "echo" in [c["label"] for c in completion[-1]["completions"]], completion
        assert self.child.returncode is None, self.child.describe()


def whole_messages(frames):
    """Frames with every chunk series joined back into its message. A series
    whose first chunk is not among them (the frames are a slice of the
    stream, and another call's long message was on its way when the slice
    began) is left out."""
    out, parts = [], {}
    for f in frames:
        if f.get("type") != "chunk":
            out.append(f)
            continue
        if f["chunk_id"] not in parts and f["chunk_index"] != 0:
            continue
        parts.setdefault(f["chunk_id"], []).append(f["data"])
        if f["chunk_index"] == f["total_chunks"] - 1:
            out.append(json.loads("".join(parts.pop(f["chunk_id"]))))
    return out


# The ways a kernel process ends, each with the exit status it gives: the
# add-in's shutdown, the routing server closing the connection or vanishing
# (no closing handshake), and the stop signals.
ENDINGS = {"shutdown": 0, "connection closed": 0, "connection dropped": 0, "SIGTERM": -signal.SIGTERM,
           "SIGHUP": -signal.SIGHUP}


async def end_kernel(peer, child, ending):
    """Ends the kernel process ``child`` the ``ending`` way (a key of
    ENDINGS); the exit status the process must give."""
    if ending == "shutdown":
        await peer.send({"type": "shutdown"})
    elif ending == "connection closed":
        await peer.close()
    elif ending == "connection dropped":
        peer.drop()
    else:
        os.kill(child.pid, getattr(signal, ending))
    return ENDINGS[ending]


@pytest.fixture
def start_workbook_kernel(routing_peer, kernel_runner):
    """Starts a kernel in a child process with extra command-line arguments
    (and environment variables)."""
    async def start(*extra, stdin=asyncio.subprocess.DEVNULL, env=None):
        child = await kernel_runner.start_kernel("wb1", routing_peer.port, *extra,
                                                 env={**routing_peer.kernel_env, **(env or {})}, stdin=stdin)
        await routing_peer.wait_connected()
        return WorkbookKernel(routing_peer, child)
    return start


# The kernel's entry with its keep-alive's interval and timeout set first
# (the first two arguments; the rest are the entry's own).
PINGING_KERNEL = """
import os, sys
from qelvora_master.python_server import kernel, run_kernel
kernel.PythonKernel.PING_INTERVAL = float(sys.argv[1])
kernel.PythonKernel.PING_TIMEOUT = float(sys.argv[2])
code = run_kernel.main(sys.argv[3:])
sys.__stderr__.flush()
os._exit(code)
"""


@pytest.fixture
def start_pinging_kernel(routing_peer, kernel_runner):
    """Starts a kernel child whose keep-alive pings every ``interval`` seconds
    and gives up after ``timeout`` seconds without a pong."""
    async def start(interval, timeout):
        argv = [sys.executable, "-c", PINGING_KERNEL, str(interval), str(timeout),
                "--workbook-id", "wb1", "--port", str(routing_peer.port)]
        child = await kernel_runner.start(argv, env=routing_peer.kernel_env)
        await routing_peer.wait_connected()
        return WorkbookKernel(routing_peer, child)
    return start


@pytest.fixture
async def workbook_kernel(start_workbook_kernel):
    """A kernel in a child process, connected to the routing peer."""
    return await start_workbook_kernel()


@pytest_asyncio.fixture(scope="module", loop_scope="module")
async def module_workbook_kernel(module_routing_peer, module_kernel_runner):
    """One kernel child process for all the tests of a module. Its keep-alive
    waits an hour: the peer answers pings only while a test runs on the
    module's event loop, and between two such tests the loop may stand still
    for longer than the keep-alive's usual 40 s (a long test on a loop of its
    own, or a wait for a test marked ``timed`` that another worker runs); the
    keep-alive's own tests start kernels of their own."""
    argv = [sys.executable, "-c", PINGING_KERNEL, "3600", "3600",
            "--workbook-id", "wb1", "--port", str(module_routing_peer.port)]
    child = await module_kernel_runner.start(argv, env=module_routing_peer.kernel_env)
    await module_routing_peer.wait_connected()
    return WorkbookKernel(module_routing_peer, child)


@pytest_asyncio.fixture(loop_scope="module")
async def shared_workbook_kernel(module_workbook_kernel):
    """The module's kernel process, handed on from test to test, as a user's
    kernel serves request after request; the tests that take it run on the
    module's event loop (``pytest.mark.asyncio(loop_scope="module")``). Each
    test sees only the frames and the output of its own time. A test that
    ends the process, changes process-wide state or counts threads or
    descriptors starts a kernel of its own instead. After each test the
    kernel must still answer: a test that broke it fails there, not the
    tests after it."""
    kernel = module_workbook_kernel
    if kernel.child.returncode is not None or kernel.peer.connections[-1].closed:
        pytest.fail("the module's kernel ended in an earlier test\n" + kernel.child.describe())
    kernel.peer.forget()
    kernel.peer.read_delay = 0.0
    kernel.peer.reading.set()
    kernel.child.forget_output()
    yield kernel
    await kernel.still_answers()
