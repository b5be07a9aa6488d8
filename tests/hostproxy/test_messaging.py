"""Messaging: requests over a send handler, replies through on_message, the
messaging context and the registry of Python callables."""

from __future__ import annotations

import concurrent.futures
import queue
import re
import threading
import time

import pytest

from qelvora_master.python_server.qelvora import hostproxy

HEX32 = re.compile(r"[0-9a-f]{32}")
WAIT = 5.0  # upper bound of every wait in these tests


class Wire:
    """A send handler that hands each request to a queue, like a transport."""

    def __init__(self) -> None:
        self.sent: queue.Queue[dict] = queue.Queue()

    def __call__(self, request: dict) -> None:
        self.sent.put(request)

    def next(self) -> dict:
        return self.sent.get(timeout=WAIT)


@pytest.fixture
def messaging():
    return hostproxy.Messaging()


@pytest.fixture
def wire(messaging):
    handler = Wire()
    messaging.set_send_handler(handler)
    return handler


def in_thread(fn, *args, **kwargs) -> concurrent.futures.Future:
    future: concurrent.futures.Future = concurrent.futures.Future()

    def run():
        try:
            future.set_result(fn(*args, **kwargs))
        except BaseException as e:  # handed to the test
            future.set_exception(e)

    threading.Thread(target=run, daemon=True).start()
    return future


def test_state_after_construction(messaging):
    assert HEX32.fullmatch(messaging._guid)
    assert messaging._send_handler is None and messaging.loop is None and messaging.loop_thread is None
    assert messaging.waiters == {} and messaging._callable_registry == {} and messaging._next_callable_id == 1
    assert hostproxy.Messaging()._guid != messaging._guid


def test_concurrent_requests_each_get_their_own_reply(messaging, wire):
    callers = [in_thread(messaging.send_request_sync, {"n": n}, timeout=WAIT) for n in range(8)]
    requests = [wire.next() for _ in callers]
    assert len({r["requestId"] for r in requests}) == 8
    for request in reversed(requests):  # answered in another order than sent
        messaging.on_message({"requestId": request["requestId"], "ok": True, "result": request["n"] * 10})
    for n, caller in enumerate(callers):
        reply = caller.result(timeout=WAIT)
        assert reply["result"] == n * 10 and reply["ok"] is True
    assert messaging.waiters == {}


def test_request_is_a_copy_with_a_fresh_id(messaging, wire):
    req = {"method": "GET", "requestId": "mine", "kind": "other", "name": "a"}
    caller = in_thread(messaging.send_request_sync, req, WAIT)
    sent = wire.next()
    assert list(sent) == ["method", "requestId", "kind", "name"]
    assert HEX32.fullmatch(sent["requestId"]) and sent["kind"] == "request"
    assert req == {"method": "GET", "requestId": "mine", "kind": "other", "name": "a"}
    assert list(messaging.waiters) == [sent["requestId"]]
    messaging.on_message({"requestId": sent["requestId"], "ok": 1, "extra": [1]})
    assert caller.result(timeout=WAIT) == {"requestId": sent["requestId"], "ok": 1, "extra": [1]}


@pytest.mark.parametrize("reply, text", [
    ({"ok": False, "error": {"message": "x"}}, "x"),
    ({"ok": False, "error": {"message": ""}}, ""),
    ({"ok": False, "error": {}}, "Remote error"),
    ({"ok": False}, "Remote error"),
    ({}, "Remote error"),  # a missing ok counts as failure
])
def test_failed_replies_raise_their_message(messaging, wire, reply, text):
    caller = in_thread(messaging.send_request_sync, {}, WAIT)
    messaging.on_message({"requestId": wire.next()["requestId"], **reply})
    with pytest.raises(RuntimeError) as raised:
        caller.result(timeout=WAIT)
    assert str(raised.value) == text
    assert messaging.waiters == {}


@pytest.mark.timed
def test_time_out_and_a_late_reply(messaging, wire):
    started = time.monotonic()
    with pytest.raises(TimeoutError, match="^Timed out waiting for Office.js response$") as raised:
        messaging.send_request_sync({}, timeout=0.2)
    assert 0.15 <= time.monotonic() - started < WAIT
    assert isinstance(raised.value.__context__, TimeoutError)
    assert messaging.waiters == {}
    late = wire.next()
    assert messaging.on_message({"requestId": late["requestId"], "ok": True}) is None
    assert messaging.waiters == {}


@pytest.mark.parametrize("timeout", [threading.TIMEOUT_MAX, 9.2e9, 1e9, 3e7])
def test_a_huge_time_out_waits_for_the_reply(messaging, wire, timeout):
    caller = in_thread(messaging.send_request_sync, {}, timeout=timeout)
    sent = wire.next()
    # The caller is still waiting: a deadline that overflowed the clock ends
    # the wait at once.
    time.sleep(0.2)
    assert not caller.done(), caller.exception()
    messaging.on_message({"requestId": sent["requestId"], "ok": True, "result": 7})
    assert caller.result(timeout=WAIT)["result"] == 7
    assert messaging.waiters == {}


def test_zero_time_out_takes_an_answer_already_given(messaging):
    messaging.set_send_handler(lambda req: messaging.on_message({"requestId": req["requestId"], "ok": True}))
    assert messaging.send_request_sync({}, timeout=0)["ok"] is True
    messaging.set_send_handler(lambda req: None)
    with pytest.raises(TimeoutError):
        messaging.send_request_sync({}, timeout=0)


@pytest.mark.parametrize("raised, expected, text", [
    (ValueError("transport down"), ValueError, "transport down"),
    (TimeoutError("socket"), TimeoutError, "Timed out waiting for Office.js response"),
    (KeyboardInterrupt(), KeyboardInterrupt, ""),
])
def test_handler_failures(messaging, raised, expected, text):
    def handler(req):
        raise raised

    messaging.set_send_handler(handler)
    with pytest.raises(expected) as caught:
        messaging.send_request_sync({}, timeout=WAIT)
    assert str(caught.value) == text
    if expected is ValueError:
        assert caught.value is raised
    if expected is TimeoutError:
        assert caught.value.__context__ is raised
    assert messaging.waiters == {}


def test_no_send_handler(messaging):
    messaging.set_send_handler(None)
    with pytest.raises(RuntimeError, match="^No send handler registered$"):
        messaging.send_request_sync({})
    assert messaging.waiters == {}


def test_a_request_sent_without_waiting_registers_nothing_and_its_reply_is_dropped(messaging, wire):
    req = {"method": "DEL", "name": "__del__", "caller": 3, "requestId": "mine"}
    assert messaging.send_request_nowait(req) is None
    sent = wire.next()
    assert sent == {"method": "DEL", "name": "__del__", "caller": 3, "requestId": sent["requestId"], "kind": "request"}
    assert HEX32.fullmatch(sent["requestId"]) and req["requestId"] == "mine"
    assert messaging.waiters == {}
    messaging.on_message({"requestId": sent["requestId"], "ok": False, "error": {"message": "x"}})  # dropped
    messaging.set_send_handler(None)
    with pytest.raises(RuntimeError, match="^No send handler registered$"):
        messaging.send_request_nowait({})
    with pytest.raises(TypeError, match="'req'"):
        messaging.send_request_nowait(None)


@pytest.mark.timed
def test_a_release_with_the_bridges_own_transport_does_not_wait(bridge, monkeypatch):
    sent = []
    monkeypatch.setattr(bridge.messaging, "_send_handler", sent.append)
    started = time.monotonic()
    for n in range(1000):
        hostproxy.OfficeJsObject(n, "Range")  # released at once; nobody answers
    assert time.monotonic() - started < WAIT
    assert [r["caller"] for r in sent] == list(range(1000)) and bridge.messaging.waiters == {}
    bridge.messaging.reset()
    sent.clear()
    hostproxy.OfficeJsObject(7, "Range")  # a release after a reset is sent as well
    assert [(r["method"], r["caller"]) for r in sent] == [("DEL", 7)]


def test_reset_cancels_waiting_callers_and_starts_a_new_context(messaging, wire):
    caller = in_thread(messaging.send_request_sync, {}, WAIT)
    request = wire.next()
    first = messaging.register_callable(print)
    old_guid = messaging._guid
    messaging.reset()
    with pytest.raises(concurrent.futures.CancelledError):
        caller.result(timeout=WAIT)
    assert messaging.waiters == {}
    assert messaging._guid != old_guid and HEX32.fullmatch(messaging._guid)
    assert messaging.get_callable(first) is None and messaging._callable_registry == {}
    assert messaging._send_handler is wire  # the transport stays
    # only the module's own messaging object carries Context and Excel over
    assert hostproxy.Excel._msg_guid == hostproxy.Context._msg_guid == hostproxy.messaging._guid
    messaging.on_message({"requestId": request["requestId"], "ok": True})  # dropped


def test_replies_that_answer_nothing_are_dropped(messaging, wire):
    caller = in_thread(messaging.send_request_sync, {}, WAIT)
    request_id = wire.next()["requestId"]
    for reply in ({"ok": True}, {"requestId": "", "ok": True}, {"requestId": None},
                  {"requestId": "0" * 32, "ok": True}, {"requestId": 7, "ok": True}):
        messaging.on_message(reply)
    assert list(messaging.waiters) == [request_id]
    messaging.on_message({"requestId": request_id, "ok": True, "n": 1})
    messaging.on_message({"requestId": request_id, "ok": True, "n": 2})  # a second answer
    assert caller.result(timeout=WAIT)["n"] == 1


@pytest.mark.parametrize("error", ["text", None])
def test_an_error_that_is_not_an_object_fails_on_message(messaging, wire, error):
    caller = in_thread(messaging.send_request_sync, {}, 0.3)
    request_id = wire.next()["requestId"]
    with pytest.raises(AttributeError):
        messaging.on_message({"requestId": request_id, "ok": False, "error": error})
    with pytest.raises(TimeoutError):
        caller.result(timeout=WAIT)


@pytest.mark.parametrize("call, argument", [
    (lambda m: m.send_request_sync(None), "req"),
    (lambda m: m.send_request_sync(hostproxy.OfficeJsDict(1)), "req"),
    (lambda m: m.send_request_sync({}, timeout="1"), "timeout"),
    (lambda m: m.on_message([]), "message"),
    (lambda m: m.get_callable(None), "callable_id"),
    (lambda m: m.get_callable(5), "callable_id"),
    (lambda m: m.unregister_callable(b"x"), "callable_id"),
])
def test_arguments_of_the_wrong_type(messaging, wire, call, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        call(messaging)
    assert wire.sent.empty()


def test_a_time_out_that_is_no_number_of_seconds_is_refused_before_sending(messaging, wire):
    with pytest.raises(ValueError):
        messaging.send_request_sync({}, timeout=float("nan"))
    with pytest.raises(OverflowError):
        messaging.send_request_sync({}, timeout=float("inf"))
    assert wire.sent.empty() and messaging.waiters == {}


def test_callable_ids(messaging):
    prefix = "pyfunc_" + messaging._guid[:8] + "_"
    first, second = messaging.register_callable(print), messaging.register_callable(print)
    assert (first, second) == (prefix + "1", prefix + "2")
    assert re.fullmatch(r"pyfunc_[0-9a-f]{8}_1", first)
    assert messaging.get_callable(first) is print and messaging.get_callable(second) is print
    assert list(messaging._callable_registry) == [first, second]
    with pytest.raises(TypeError, match="^Object must be callable, got int$"):
        messaging.register_callable(5)
    assert messaging._next_callable_id == 3
    messaging.unregister_callable(first)
    messaging.unregister_callable(first)  # already gone: no error
    assert messaging.get_callable(first) is None and messaging.get_callable(second) is print
    messaging.reset()
    fresh = messaging.register_callable(len)
    assert fresh == "pyfunc_" + messaging._guid[:8] + "_1" and fresh != first


def test_registering_from_many_threads_gives_unique_ids(messaging):
    def register_many(n):
        return [messaging.register_callable(lambda: None) for _ in range(n)]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        ids = [i for chunk in pool.map(register_many, [200] * 8) for i in chunk]
    assert len(set(ids)) == 1600
    assert messaging._next_callable_id == 1601
    assert sorted(int(i.rsplit("_", 1)[1]) for i in ids) == list(range(1, 1601))


def test_registry_keeps_callables_alive_until_reset(messaging):
    import gc
    import weakref

    class Handler:
        def __call__(self):
            return 1

    handler = Handler()
    ref = weakref.ref(handler)
    messaging.register_callable(handler)
    del handler
    gc.collect()
    assert ref() is not None
    messaging.reset()
    gc.collect()
    assert ref() is None
