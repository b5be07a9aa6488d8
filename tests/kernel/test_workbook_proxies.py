"""Workbook proxies in a kernel process: Python's protocol probes stay in the
kernel, and releases go out without waiting for the add-in, from any thread."""
import asyncio
import contextlib

import pytest
import pytest_asyncio

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")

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
    empty (Null) value, a DEL never or after ``del_delay`` seconds, or, with
    ``dels_held``, all the DELs at once when that many have come."""

    def __init__(self, peer, del_delay=None, dels_held=None):
        self.peer = peer
        self.del_delay = del_delay
        self.dels_held = dels_held
        self.held = []
        self.answered_dels = 0
        self.requests = []
        self._late = set()

    def count(self, method):
        return sum(1 for r in self.requests if r["method"] == method)

    def callers(self, method):
        return sorted(r["caller"] for r in self.requests if r["method"] == method)

    async def _answer_later(self, payload):
        await asyncio.sleep(self.del_delay)
        await self._answer_del(payload)

    async def _answer_del(self, payload):
        await self.peer.send({"type": "sys_response", "payload": {"requestId": payload["requestId"], "ok": True}})
        self.answered_dels += 1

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
                    if self.dels_held is not None:
                        self.held.append(payload)
                        if len(self.held) >= self.dels_held:
                            for held in self.held:
                                await self._answer_del(held)
                            self.held = []
                    elif self.del_delay is not None:
                        task = asyncio.create_task(self._answer_later(payload))
                        self._late.add(task)
                        task.add_done_callback(self._late.discard)
                    continue
                await self.peer.send({"type": "sys_response", "payload": {
                    "requestId": payload["requestId"], "ok": True,
                    "result": {"type": "Null", "value": None, "isSpec": False}}})
            seen = len(frames)


@contextlib.asynccontextmanager
async def addins(peer):
    """``start(del_delay=None, dels_held=None)`` starts an add-in on ``peer``;
    every one started ends with the block."""
    running = []

    def start(del_delay=None, dels_held=None):
        addin = CountingAddIn(peer, del_delay, dels_held)
        running.append(asyncio.create_task(addin.run()))
        return addin
    try:
        yield start
    finally:
        for task in running:
            task.cancel()
        await asyncio.gather(*running, return_exceptions=True)


@pytest.fixture
def workbook_kernel(shared_workbook_kernel):
    """The module's kernel process, shared by its tests."""
    return shared_workbook_kernel


@pytest_asyncio.fixture(loop_scope="module")
async def addin_factory(workbook_kernel):
    async with addins(workbook_kernel.peer) as start:
        yield start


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


@pytest.mark.asyncio(loop_scope="function")
async def test_proxies_left_at_shutdown_are_released_harmlessly(start_workbook_kernel):
    workbook_kernel = await start_workbook_kernel()  # of its own: the test ends it
    async with addins(workbook_kernel.peer) as addin_factory:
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


# Answers to releases are known for what they are however many are still to
# come: three calls release 18,003 proxies, and the add-in answers them all
# at once only when it has every one.
async def test_answers_to_many_outstanding_releases_are_dropped_quietly(workbook_kernel, addin_factory):
    rows, calls = 6000, 3
    releases = calls * (rows + 1)
    addin = addin_factory(dels_held=releases)
    await workbook_kernel.load("ranges", NUMPY_SUM)
    for n in range(calls):
        answer = await call(workbook_kernel, f"many-{n}", "total", range_arg(rows, 1, first_id=100_000 * (n + 1)))
        assert answer["status"] == "success", answer
    await until(lambda: addin.answered_dels == releases, timeout=60)
    await workbook_kernel.still_answers()  # read after every answer to a release
    assert "unknown request_id" not in workbook_kernel.child.stderr, workbook_kernel.child.stderr[-2000:]
    assert len({r["requestId"] for r in addin.requests}) == releases


COPIES = """import copy, pickle
KEPT = []
MAKE = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": lambda v: pickle.loads(pickle.dumps(v))}

def plain(value):
    if type(value) in (list, dict):
        return all(plain(v) for v in (value.values() if type(value) is dict else value))
    return not isinstance(value, (list, dict))

def copied(rng, settings, how):
    rows, named = MAKE[how](rng), MAKE[how](settings)
    KEPT.append((rows, named))
    deep = how != "copy"
    return [type(rows).__name__, type(named).__name__, rows == rng, named == settings,
            plain(rows) == deep and plain(named) == deep]

def forget(*released):
    KEPT.clear()
    return len(KEPT)
"""


def dict_arg(first_id):
    """A dict from the add-in holding a value and an array, each with an id."""
    return {"type": "Dict", "id": first_id, "isSpec": False, "value": {
        "name": {"type": "String", "value": "rates", "isSpec": False},
        "cells": {"type": "Array", "id": first_id + 1, "isSpec": False, "value": [cell(1.5), cell(2.5)]}}}


def text(value):
    return {"type": "String", "value": value, "isSpec": False}


# A copy or a pickle of a range argument is plain lists and dicts of its
# values: kept after the call, it holds no add-in id. The outer proxies are
# released at the call's end; the nested ones once nothing holds them (a
# shallow copy holds them until it goes), and every proxy is released once.
@pytest.mark.parametrize("how", ["copy", "deepcopy", "pickle"])
async def test_copies_of_range_arguments_are_plain_and_each_proxy_is_released_once(
        workbook_kernel, addin_factory, how):
    addin = addin_factory(0.0)
    await workbook_kernel.load("ranges", COPIES)
    answer = await call(workbook_kernel, "copied", "copied", range_arg(3, 2, first_id=100), dict_arg(50), text(how))
    assert answer["status"] == "success", answer
    assert [item["value"] for item in answer["result"]["value"]] == ["list", "dict", True, True, True], answer
    outer, nested = [50, 100], [51, 101, 102, 103]
    await until(lambda: addin.count("DEL") >= (2 if how == "copy" else 6))
    assert addin.callers("DEL") == (outer if how == "copy" else sorted(outer + nested))
    assert (await call(workbook_kernel, "forget", "forget"))["status"] == "success"
    await until(lambda: addin.count("DEL") >= 6)
    # A release made after all the others comes after any second release of theirs.
    assert (await call(workbook_kernel, "last", "forget", range_arg(0, 0, first_id=900)))["status"] == "success"
    await until(lambda: 900 in addin.callers("DEL"))
    assert addin.callers("DEL") == sorted(outer + nested + [900])
    await workbook_kernel.still_answers()


HOLDS_THE_LOOP = """import contextlib, threading
import qelvora

@contextlib.contextmanager
def loop_held():
    # Holds the kernel's event loop, and counts what is posted to it meanwhile.
    loop = qelvora.messaging.loop
    entered, gate, posted = threading.Event(), threading.Event(), []
    loop.call_soon_threadsafe(lambda: (entered.set(), gate.wait(10)))
    assert entered.wait(10)

    def counting(callback, *args, **kwargs):
        posted.append(callback)
        return type(loop).call_soon_threadsafe(loop, callback, *args, **kwargs)
    loop.call_soon_threadsafe = counting
    try:
        yield posted
    finally:
        del loop.call_soon_threadsafe
        gate.set()

def release_rows(rng):
    rows = rng[:]
    rng.clear()
    with loop_held() as posted:
        del rows  # its last reference: every row is released here
    return len(posted)
"""


# The releases of a range's rows wake the loop once, not once each: they are
# queued together and written by one flush (the loop is held meanwhile, so
# that no flush runs between two of them).
async def test_releases_of_a_range_wake_the_loop_once(workbook_kernel, addin_factory):
    addin = addin_factory(0.0)
    await workbook_kernel.load("ranges", HOLDS_THE_LOOP)
    rows = 1000
    for n in range(2):  # the second call after the releases and answers of the first
        first = 10_000 * (n + 1)
        answer = await call(workbook_kernel, f"rows-{n}", "release_rows", range_arg(rows, 1, first_id=first))
        assert answer["status"] == "success", answer
        assert answer["result"]["value"] <= 1, answer  # the first release may find a flush already scheduled
        await until(lambda: first + rows in addin.callers("DEL") and first in addin.callers("DEL"))
        dels = [r["caller"] for r in addin.requests if r["method"] == "DEL" and first <= r["caller"] <= first + rows]
        assert sorted(dels[:rows]) == list(range(first + 1, first + 1 + rows)) and dels[rows:] == [first]
    await workbook_kernel.still_answers()
