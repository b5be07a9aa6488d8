"""Workbook proxies in a kernel process: Python's protocol probes stay in the
kernel, and releases go out without waiting for the add-in, from any thread."""
import asyncio

import pytest

NUMPY_SUM = "import numpy as np\n\ndef total(rng):\n    return float(np.array(rng).sum())\n"


def cell(value):
    return {"type": "Float", "value": value, "isSpec": False}


def range_arg(rows, columns, first_id=100):
    """A range argument as the add-in sends it: an array of row arrays, each with its own id."""
    return {"type": "Array", "id": first_id, "isSpec": False, "value": [
        {"type": "Array", "id": first_id + 1 + r, "isSpec": False,
         "value": [cell(float(r * columns + c)) for c in range(columns)]} for r in range(rows)]}


class CountingAddIn:
    """Answers the kernel's sys_requests as the add-in would: a GET with an
    empty (Null) value, a DEL never or after ``del_delay`` seconds."""

    def __init__(self, peer, del_delay=None):
        self.peer = peer
        self.del_delay = del_delay
        self.requests = []
        self._late = set()

    def count(self, method):
        return sum(1 for r in self.requests if r["method"] == method)

    def callers(self, method):
        return sorted(r["caller"] for r in self.requests if r["method"] == method)

    async def _answer_later(self, payload):
        await asyncio.sleep(self.del_delay)
        await self.peer.send({"type": "sys_response", "payload": {"requestId": payload["requestId"], "ok": True}})

    async def run(self):
        seen = 0
        while True:
            await self.peer.wait_for(lambda f: True, timeout=3600, start=seen)
            frames = self.peer.frames
            for frame in frames[seen:]:
                if not (isinstance(frame, dict) and frame.get("type") == "sys_request"):
                    continue
                payload = frame["payload"]
                self.requests.append(payload)
                if payload["method"] == "DEL":
                    if self.del_delay is not None:
                        task = asyncio.create_task(self._answer_later(payload))
                        self._late.add(task)
                        task.add_done_callback(self._late.discard)
                    continue
                await self.peer.send({"type": "sys_response", "payload": {
                    "requestId": payload["requestId"], "ok": True,
                    "result": {"type": "Null", "value": None, "isSpec": False}}})
            seen = len(frames)


@pytest.fixture
async def addin_factory(workbook_kernel):
    running = []

    def start(del_delay=None):
        addin = CountingAddIn(workbook_kernel.peer, del_delay)
        running.append(asyncio.create_task(addin.run()))
        return addin
    yield start
    for task in running:
        task.cancel()
    await asyncio.gather(*running, return_exceptions=True)


async def call(kernel, request_id, function_name, *args, timeout=20.0):
    start = len(kernel.peer.frames)
    await kernel.peer.send({"type": "custom_function_call", "module_name": "ranges", "function_name": function_name,
                            "args": list(args), "request_id": request_id, "workbook_id": "wb1"})
    return await kernel.peer.wait_for(lambda f: f.get("type") == "function_execution_result"
                                      and f.get("request_id") == request_id, timeout, start=start)


async def until(check, timeout=10.0):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not check():
        assert loop.time() < deadline, "not reached in time"
        await asyncio.sleep(0.02)


async def test_numpy_on_a_range_argument_asks_the_addin_nothing(workbook_kernel, addin_factory):
    addin = addin_factory()
    await workbook_kernel.load("ranges", NUMPY_SUM)
    answer = await call(workbook_kernel, "sum", "total", range_arg(200, 5))
    assert (answer["status"], answer["result"]["value"]) == ("success", float(sum(range(1000)))), answer
    assert addin.count("GET") == 0, addin.requests[:5]
    await workbook_kernel.still_answers()


# A release waits for nothing: with an add-in that answers releases late or
# never, a call on a 1,000-row range is answered at once and every row's DEL
# goes out (the late answers are dropped).
@pytest.mark.parametrize("del_delay", [None, 2.0], ids=["never", "late"])
async def test_releases_of_a_large_range_do_not_wait_for_the_addin(workbook_kernel, addin_factory, del_delay):
    addin = addin_factory(del_delay)
    await workbook_kernel.load("ranges", NUMPY_SUM)
    loop = asyncio.get_running_loop()
    started = loop.time()
    answer = await call(workbook_kernel, "big", "total", range_arg(1000, 1))
    assert answer["status"] == "success", answer
    await until(lambda: addin.count("DEL") >= 1001)
    assert loop.time() - started < 10.0
    assert addin.callers("DEL") == list(range(100, 1101))
    await workbook_kernel.still_answers(calls=2)
    if del_delay is not None:
        await asyncio.sleep(del_delay + 0.5)  # the late answers have come and gone
        await workbook_kernel.still_answers()


async def execute(kernel, request_id, code):
    start = len(kernel.peer.frames)
    await kernel.peer.send({"type": "execution_request", "request_id": request_id, "code": code})
    return await kernel.peer.wait_for(
        lambda f: f.get("request_id") == request_id and f["type"] in ("execution_result", "execution_error"),
        start=start)


KEEP_50 = "rngs = [qelvora.hostproxy.OfficeJsObject(5000 + i, 'Range') for i in range(50)]"


# Releases on the kernel's loop thread (a namespace reset) are sent as those
# on a worker thread (a cell that deletes them) are.
@pytest.mark.parametrize("release", ["reset_namespace", "del rngs"])
async def test_every_release_sends_its_del_on_any_thread(workbook_kernel, addin_factory, release):
    addin = addin_factory()
    assert (await execute(workbook_kernel, "keep", KEEP_50))["type"] == "execution_result"
    assert addin.count("DEL") == 0
    if release == "reset_namespace":
        await workbook_kernel.peer.send({"type": "reset_namespace"})
        await workbook_kernel.peer.wait_for_type("namespace_reset")
    else:
        assert (await execute(workbook_kernel, "drop", release))["type"] == "execution_result"
    await until(lambda: addin.count("DEL") >= 50)
    assert addin.callers("DEL") == list(range(5000, 5050))
    await workbook_kernel.still_answers()


async def test_proxies_left_at_shutdown_are_released_harmlessly(workbook_kernel, addin_factory):
    addin_factory()
    assert (await execute(workbook_kernel, "keep", KEEP_50))["type"] == "execution_result"
    await workbook_kernel.peer.send({"type": "shutdown"})
    assert await workbook_kernel.child.wait(timeout=30) == 0, workbook_kernel.child.describe()
    assert "Exception ignored" not in workbook_kernel.child.stderr, workbook_kernel.child.describe()


# The add-in answers every release: those answers are expected, and the
# kernel drops them quietly (no warning of an unknown request for each one).
async def test_answered_releases_are_dropped_quietly(workbook_kernel, addin_factory):
    addin = addin_factory(0.0)
    await workbook_kernel.load("ranges", NUMPY_SUM)
    answer = await call(workbook_kernel, "answered", "total", range_arg(20, 1))
    assert answer["status"] == "success", answer
    await until(lambda: addin.count("DEL") >= 21)
    await workbook_kernel.still_answers()  # the answers to the releases came before these
    assert "unknown request_id" not in workbook_kernel.child.stderr, workbook_kernel.child.describe()
