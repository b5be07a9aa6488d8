"""Sending, requests with reply callbacks, their time-outs and the matching
of replies."""

import logging
import random
import threading
import time
import uuid

import pytest

from .conftest import qt_run, qt_wait


class Replies:
    """A callback that records what it gets and on which thread."""

    def __init__(self) -> None:
        self.got: list[tuple[dict, int]] = []

    def __call__(self, data: dict) -> None:
        self.got.append((data, threading.get_ident()))

    @property
    def messages(self) -> list[dict]:
        return [m for m, _ in self.got]


def test_sends_reach_the_peer_in_order(peer, link):
    link.send_message({"type": "a", "n": 1})
    link.send_text_message('{"type": "b"}')
    link.sendTextMessage('{"type": "c"}')
    peer.wait_for_type("c")
    assert peer.frames == [{"type": "a", "n": 1}, {"type": "b"}, {"type": "c"}]


@pytest.mark.parametrize("method, argument", [
    ("send_message", "text"), ("send_text_message", {"type": "x"}), ("send_message", None),
    ("sendTextMessage", b"{}"),
])
def test_send_refuses_a_wrong_type(link, method, argument):
    with pytest.raises(TypeError, match="'message'"):
        getattr(link, method)(argument)


def test_not_connected_warns_and_drops(make_link, peer, link_log):
    link = make_link(peer)
    link.send_message({"type": "lost"})
    link.send_text_message("{}")
    assert [r.getMessage() for r in link_log(logging.WARNING)] == ["[IdeLink] Cannot send message: not connected"] * 2


def test_unencodable_message_is_logged_and_the_link_goes_on(peer, link, link_log):
    link.send_message({"type": "bad", "value": {1, 2}})
    link.send_message({"type": "good"})
    peer.wait_for_type("good")
    assert peer.frames == [{"type": "good"}]
    errors = [r.getMessage() for r in link_log(logging.ERROR)]
    assert errors == ["[IdeLink] Send error: Object of type set is not JSON serializable"]


def test_concurrent_requests_from_several_threads_get_their_own_replies(qapp, peer, link):
    replies: dict[str, Replies] = {}
    lock = threading.Lock()

    def ask(worker: int) -> None:
        for n in range(25):
            callback = Replies()
            request_id = link.send_and_wait_response({"type": "q", "worker": worker, "n": n}, callback)
            with lock:
                replies[request_id] = callback

    threads = [threading.Thread(target=ask, args=(w,)) for w in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    qt_wait(lambda: len(peer.frames) >= 200, what="200 requests at the peer")
    frames = peer.frames
    assert len(frames) == 200 and len({f["request_id"] for f in frames}) == 200
    random.Random(7).shuffle(frames)
    peer.send_many([{"type": "answer", "request_id": f["request_id"], "worker": f["worker"], "n": f["n"]}
                    for f in frames])
    qt_wait(lambda: all(r.got for r in replies.values()), what="every reply")
    qt_run(0.05)
    gui = threading.get_ident()
    for request_id, callback in replies.items():
        assert len(callback.got) == 1
        message, thread = callback.got[0]
        assert message["request_id"] == request_id and thread == gui
    assert link._pending_requests == {}


@pytest.mark.parametrize("given", ["absent", None, "", 0, False])
def test_missing_request_id_gets_a_uuid(link, given):
    message = {"type": "q"} if given == "absent" else {"type": "q", "request_id": given}
    request_id = link.send_and_wait_response(message, Replies())
    assert uuid.UUID(request_id).version == 4 and len(request_id) == 36
    assert message["request_id"] == request_id


@pytest.mark.parametrize("bad", [5, 1.5, True, ["x"], {"a": 1}])
def test_request_id_that_is_not_a_text_is_refused_before_anything(peer, link, bad):
    with pytest.raises(TypeError, match="request_id"):
        link.send_and_wait_response({"type": "q", "request_id": bad}, Replies())
    link.send_message({"type": "marker"})
    peer.wait_for_type("marker")
    assert peer.frames == [{"type": "marker"}] and link._pending_requests == {}


@pytest.mark.parametrize("kwargs, match", [
    ({"callback": None}, "callback"), ({"response_type": 5}, "response_type"), ({"timeout": "1"}, "timeout"),
])
def test_request_refuses_wrong_arguments(link, kwargs, match):
    args = {"callback": Replies(), **kwargs}
    with pytest.raises(TypeError, match=match):
        link.send_and_wait_response({"type": "q"}, **args)
    assert link._pending_requests == {}


def test_pending_request_id_is_never_overwritten(peer, link):
    first, second = Replies(), Replies()
    assert link.send_and_wait_response({"type": "q", "request_id": "r1"}, first) == "r1"
    with pytest.raises(ValueError, match="r1"):
        link.send_and_wait_response({"type": "q", "request_id": "r1"}, second)
    peer.send({"type": "answer", "request_id": "r1"})
    qt_wait(lambda: first.got, what="reply")
    assert second.got == []


@pytest.mark.timed
def test_timeout_removes_only_its_own_entry(peer, link):
    early, late = Replies(), Replies()
    link.send_and_wait_response({"type": "q", "request_id": "same"}, early, timeout=0.3)
    peer.send({"type": "answer", "request_id": "same"})
    qt_wait(lambda: early.got, what="first reply")
    link.send_and_wait_response({"type": "q", "request_id": "same"}, late, timeout=5)
    qt_run(0.5)  # the first request's time-out has passed
    assert late.got == [] and "same" in link._pending_requests
    peer.send({"type": "answer", "request_id": "same", "n": 2})
    qt_wait(lambda: late.got, what="second reply")
    assert late.messages[0]["n"] == 2 and len(early.got) == 1


@pytest.mark.parametrize("timeout, text", [(0.2, "0.2"), (1, "1.0"), (None, "30.0")])
def test_timeout_reply(peer, link, window, link_log, fast_sleep, timeout, text):
    callback = Replies()
    kwargs = {} if timeout is None else {"timeout": timeout}
    request_id = link.send_and_wait_response({"type": "q"}, callback, **kwargs)
    qt_wait(lambda: callback.got, what="time-out")
    assert callback.got == [({"error": "timeout", "request_id": request_id,
                              "message": f"Request timed out after {text}s"}, threading.get_ident())]
    assert list(callback.messages[0]) == ["error", "request_id", "message"]
    assert link._pending_requests == {}
    # A reply after the time-out is dispatched by its type.
    peer.send({"type": "completion_response", "request_id": request_id})
    qt_wait(lambda: window.calls.named("_handle_completion_response"), what="late reply's handler")
    assert len(callback.got) == 1
    assert link_log(logging.WARNING) == []


@pytest.mark.timed
def test_request_while_not_connected_times_out(make_link, free_port_link, link_log):
    link, callback = free_port_link
    request_id = link.send_and_wait_response({"type": "q"}, callback, timeout=0.2)
    qt_wait(lambda: callback.got, what="time-out")
    assert callback.messages[0]["request_id"] == request_id
    warnings = [r.getMessage() for r in link_log(logging.WARNING) if "Cannot send" in r.getMessage()]
    assert warnings == ["[IdeLink] Cannot send message: not connected"]


@pytest.mark.timed
@pytest.mark.parametrize("late_thread", [False, True], ids=["thread at once", "thread late"])
def test_request_right_after_start_gets_its_callback(idelink_module, make_link, peer, late_thread):
    class LateThread(idelink_module.IdeLink):
        """A client thread that comes up late, as on a loaded machine."""

        def _run_event_loop(self):
            time.sleep(0.3)
            super()._run_event_loop()

    link = make_link(peer, cls=LateThread if late_thread else None)
    link.start()
    early = Replies()
    assert link.send_and_wait_response({"type": "early", "request_id": "r1"}, early, timeout=0.2) == "r1"
    qt_wait(lambda: early.got, what="time-out of the request made right after start")
    qt_run(0.05)
    assert early.got == [({"error": "timeout", "request_id": "r1", "message": "Request timed out after 0.2s"},
                          threading.get_ident())]
    assert link._pending_requests == {}
    # The link goes on, and the id is free again: the peer answers it.
    peer.wait_connected()
    qt_wait(lambda: link.connected, what="connection")
    answered = Replies()
    link.send_and_wait_response({"type": "q", "request_id": "r1"}, answered)
    peer.wait_for_type("q")
    peer.send({"type": "answer", "request_id": "r1"})
    qt_wait(lambda: answered.got, what="reply")
    assert answered.messages == [{"type": "answer", "request_id": "r1"}]


@pytest.mark.timed
def test_request_after_stop_gets_its_time_out_reply_at_once(peer, link, link_log):
    link.stop()
    for _ in range(2):  # the same id again: nothing keeps it
        callback = Replies()
        assert link.send_and_wait_response({"type": "q", "request_id": "r2"}, callback, timeout=20) == "r2"
        assert link._pending_requests == {}
        assert callback.got == []  # not called inside the request: on the GUI thread, in turn
        qt_wait(lambda: callback.got, timeout=2, what="time-out reply after stop")
        assert callback.got == [({"error": "timeout", "request_id": "r2", "message": "Request timed out after 20.0s"},
                                 threading.get_ident())]
    warnings = [r.getMessage() for r in link_log(logging.WARNING)]
    assert warnings == ["[IdeLink] Cannot send message: not connected"] * 2
    # Started again, the link sends the request and hands over the peer's reply.
    link.start()
    peer.wait_connected(2)
    qt_wait(lambda: link.connected, what="second connection")
    answered = Replies()
    link.send_and_wait_response({"type": "q", "request_id": "r2"}, answered)
    peer.wait_for_type("q")
    peer.send({"type": "answer", "request_id": "r2"})
    qt_wait(lambda: answered.got, what="reply")
    assert answered.messages == [{"type": "answer", "request_id": "r2"}]


@pytest.fixture
def free_port_link(make_link):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    link = make_link(port=port)
    link.start()
    qt_wait(lambda: link._loop is not None, what="client loop")
    return link, Replies()


def test_response_type_lets_other_messages_through(peer, link, window):
    callback = Replies()
    request_id = link.send_and_wait_response({"type": "completion_request"}, callback,
                                             response_type="completion_response")
    peer.send_many([
        {"type": "stdout", "content": "printed", "request_id": request_id},
        {"type": "hover_response", "request_id": request_id},
        {"type": "completion_response", "request_id": request_id, "items": [1]},
        {"type": "completion_response", "request_id": request_id, "items": [2]},
    ])
    qt_wait(lambda: len(window.calls.named("_handle_completion_response")) == 1, what="second completion")
    assert callback.messages == [{"type": "completion_response", "request_id": request_id, "items": [1]}]
    assert window.calls.named("_handle_hover_response")[0][1][0]["type"] == "hover_response"
    assert window.console()[-1][0] == "printed"
    assert window.calls.named("_handle_completion_response")[0][1][0]["items"] == [2]


def test_without_response_type_the_first_message_with_the_id_answers(peer, link, window):
    callback = Replies()
    request_id = link.send_and_wait_response({"type": "execution_request"}, callback)
    peer.send_many([{"type": "stdout", "content": "out", "request_id": request_id},
                    {"type": "stdout", "content": "after", "request_id": request_id}])
    qt_wait(lambda: window.console()[-1][0] == "after", what="second stdout")
    assert callback.messages == [{"type": "stdout", "content": "out", "request_id": request_id}]
    assert "out" not in [line[0] for line in window.console()]


def test_request_survives_a_reconnection(peer, link, fast_sleep):
    callback = Replies()
    request_id = link.send_and_wait_response({"type": "q"}, callback, timeout=10)
    peer.wait_for_type("q")
    peer.drop()
    peer.wait_connected(2)
    qt_wait(lambda: link.connected, what="reconnection")
    peer.send({"type": "answer", "request_id": request_id})
    qt_wait(lambda: callback.got, what="reply on the new connection")


def test_stop_answers_waiting_requests_and_frees_their_ids(peer, link, window):
    # "settings" waits at the peer, which does not answer before the stop.
    first = Replies()
    assert link.send_and_wait_response({"type": "get_settings", "request_id": "settings"}, first, timeout=20) \
        == "settings"
    peer.wait_for_type("get_settings")
    link.stop()
    qt_wait(lambda: first.got, what="time-out reply at stop")
    assert first.got == [({"error": "timeout", "request_id": "settings", "message": "Request timed out after 20.0s"},
                          threading.get_ident())]
    assert link._pending_requests == {}

    link.start()
    peer.wait_connected(2)
    qt_wait(lambda: link.connected, what="second connection")
    second = Replies()
    assert link.send_and_wait_response({"type": "get_settings", "request_id": "settings"}, second) == "settings"
    peer.wait_for(lambda f: f.get("type") == "get_settings", start=1)
    peer.send({"type": "settings_response", "request_id": "settings", "n": 2})
    qt_wait(lambda: second.got, what="reply on the second connection")
    qt_run(0.05)
    assert second.messages == [{"type": "settings_response", "request_id": "settings", "n": 2}]
    assert len(first.got) == 1 and link._pending_requests == {}


def test_stop_answers_requests_made_before_start(make_link, peer):
    link = make_link(peer)
    callback = Replies()
    link.send_and_wait_response({"type": "q", "request_id": "early"}, callback, timeout=5)
    link.stop()
    qt_wait(lambda: callback.got, what="time-out reply at stop")
    assert callback.messages == [{"error": "timeout", "request_id": "early",
                                  "message": "Request timed out after 5.0s"}]
    assert link._pending_requests == {}
