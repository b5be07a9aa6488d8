"""The link's connection: construction, start and stop, reconnection with
back-off, and the notices on the console and the status bar."""

import asyncio
import base64
import json
import logging
import os
import socket
import threading
import time

import pytest
from websockets.exceptions import ConnectionClosed

from qelvora_master.ide.gui.output_level import OutputLevel

from .conftest import qt_run, qt_wait

DETAILED = OutputLevel.DETAILED


@pytest.mark.parametrize("value, scheme", [
    (None, "wss"), ("", "wss"), ("1", "wss"), ("false", "wss"), ("00", "wss"), ("0", "ws"),
])
def test_scheme_follows_qelvora_secured(idelink_module, window, monkeypatch, value, scheme):
    if value is None:
        monkeypatch.delenv("QELVORA_SECURED", raising=False)
    else:
        monkeypatch.setenv("QELVORA_SECURED", value)
    link = idelink_module.IdeLink(window)
    assert link.url == f"{scheme}://localhost:8000/ws/ide/main_ide"
    assert link.host == "localhost" and link.port == 8000
    assert (link.ws, link._running, link._thread, link._loop, link._connected) == (None, False, None, None, False)
    assert (link._reconnect_delay, link._max_reconnect_delay, link._reconnect_attempts) == (1.0, 30.0, 0)
    # The environment is read once: a later change touches neither scheme nor TLS.
    monkeypatch.setenv("QELVORA_SECURED", "1" if scheme == "ws" else "0")
    assert link._secured is (scheme == "wss")


@pytest.mark.parametrize("args, name", [
    (("localhost", "8000"), "port"), (("localhost", True), "port"), ((None, 8000), "host"),
    ((b"localhost", 8000), "host"),
])
def test_constructor_refuses_wrong_types(idelink_module, window, args, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        idelink_module.IdeLink(window, *args)


def test_every_table_method_must_exist(idelink_module, window):
    class Missing(idelink_module.IdeLink):
        def __getattribute__(self, name):
            if name == "_handle_show_ide":
                raise AttributeError(name)
            return super().__getattribute__(name)

    with pytest.raises(AttributeError, match="_handle_show_ide"):
        Missing(window)


@pytest.mark.parametrize("secure", [False, True], ids=["ws", "wss"])
def test_connects_with_keepalive_and_notices(make_peer, make_link, window, link_log, secure):
    peer = make_peer(secure)
    link = make_link(peer, secure=secure)
    link.start()
    conn = peer.wait_connected()
    assert conn.path == "/ws/ide/main_ide"
    qt_wait(lambda: link.connected and window.status(), what="connected notice")
    ws = link.ws
    assert (ws.ping_interval, ws.ping_timeout, ws.close_timeout) == (20, 60, 10)
    assert ws.protocol.max_message_size > 4 * 1024 * 1024
    assert window.console() == [("Connected to Qelvora Server", "<none>", DETAILED, None)]
    assert window.status() == ["Connected to Qelvora Server"]
    assert {c[3] for c in window.calls} == {threading.get_ident()}  # all on the GUI thread
    texts = [r.getMessage() for r in link_log()]
    # The client thread may connect before start() logs its line.
    assert sorted(texts[:2]) == sorted([f"[IdeLink] Started, connecting to {link.url}",
                                        "[IdeLink] Connected to Business Layer"])
    link.send_message({"type": "ping"})
    assert peer.wait_for_type("ping")["type"] == "ping"


@pytest.mark.parametrize("secure", [False, True], ids=["ws", "wss"])
def test_the_proxy_variables_of_the_environment_are_not_used_to_reach_the_server(make_peer, make_link, window,
                                                                                  link_log, monkeypatch, secure):
    """The environment names a web proxy (with its credentials) for the
    user's programs: the link still connects straight to the server, never
    through that proxy (here a port where nothing listens), and never shows
    the proxy's password."""
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        proxy = f"http://alice:pr0xy-s3cret@127.0.0.1:{unused.getsockname()[1]}"
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"):
        monkeypatch.setenv(name, proxy)
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    peer = make_peer(secure)
    link = make_link(peer, secure=secure)
    link.start()
    peer.wait_connected()
    qt_wait(lambda: link.connected, what="connected notice")
    assert not [r for r in link_log() if "pr0xy-s3cret" in r.getMessage()]


def test_tls_trusts_only_the_configured_authority(idelink_module, make_peer, make_link, window, link_log,
                                                  fast_sleep, monkeypatch):
    peer = make_peer(secure=True)
    link = make_link(peer, secure=True)
    monkeypatch.delenv("QELVORA_CA_FILE")  # read in the constructor: no effect on `link`
    stranger = idelink_module.IdeLink(window, "127.0.0.1", peer.port)
    try:
        stranger.start()  # the system's store does not know the test authority
        qt_wait(lambda: any("CERTIFICATE_VERIFY_FAILED" in r.getMessage() for r in link_log(logging.ERROR)),
                what="verification failure")
        assert not stranger.connected
    finally:
        stranger.stop()
    assert all(c.closed for c in peer.connections)
    before = len(peer.connections)  # counted before the start: the link may connect at once
    link.start()
    peer.wait_connected(before + 1)
    qt_wait(lambda: link.connected, what="connection trusting the test authority")


def test_backoff_doubles_up_to_thirty_seconds(make_link, window, link_log, fast_sleep, free_port):
    link = make_link(port=free_port)
    link.start()
    qt_wait(lambda: len(fast_sleep) >= 8, what="eight back-off waits")
    link.stop()
    qt_run(0.05)
    assert fast_sleep[:8] == [1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0, 30.0]
    reconnecting = [s for s in window.status() if s.startswith("Reconnecting")]
    assert reconnecting[:7] == [f"Reconnecting... (attempt {n}, next try in {d}s)"
                                for n, d in enumerate([1, 2, 4, 8, 16, 30, 30], 1)]
    texts = [r.getMessage() for r in link_log()]
    assert "[IdeLink] Reconnecting in 1.0s (attempt 1)..." in texts
    assert "[IdeLink] Reconnecting in 30.0s (attempt 7)..." in texts
    errors = [t for t in texts if t.startswith("[IdeLink] Connection error: ")]
    assert len(errors) >= 8
    # Even a never-opened link shows the loss on the console.
    assert ("Disconnected from Qelvora Server", "<none>", DETAILED, None) in window.console()
    assert "Disconnected - Reconnecting..." in window.status()
    assert link._reconnect_attempts >= 8


def test_huge_attempt_counts_stay_at_the_cap(make_link, window, fast_sleep, free_port):
    link = make_link(port=free_port)
    link._reconnect_attempts = 5000
    link.start()
    qt_wait(lambda: fast_sleep, what="a back-off wait")
    link.stop()
    assert fast_sleep[0] == 30.0


@pytest.fixture
def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("how, level, text", [
    ("close", None, None),
    ("close_error", logging.WARNING, "[IdeLink] Connection closed: "),
    ("drop", logging.WARNING, "[IdeLink] Connection closed: "),
    ("binary", logging.ERROR, "[IdeLink] Connection error: "),
])
def test_loss_is_reported_and_the_link_reconnects(peer, link, window, link_log, fast_sleep, how, level, text):
    first = peer.connections[0]
    before = len(link_log())
    if how == "close":
        peer.close(1000)
    elif how == "close_error":
        peer.close(1011)
    elif how == "drop":
        peer.drop()
    else:
        peer.send_binary(b"\x00\x01")
    peer.wait_connected(2)
    qt_wait(lambda: link.connected and len(window.status()) == 4, what="reconnection notices")
    records = link_log()[before:]
    problems = [r for r in records if r.levelno >= logging.WARNING]
    if level is None:
        assert problems == []
    else:
        assert [r.levelno for r in problems] == [level]
        assert problems[0].getMessage().startswith(text)
    # The back-off starts again at one second after every successful open.
    assert "[IdeLink] Reconnecting in 1.0s (attempt 1)..." in [r.getMessage() for r in records]
    assert window.status()[-3:] == ["Disconnected - Reconnecting...", "Reconnecting... (attempt 1, next try in 1s)",
                                    "Connected to Qelvora Server"]
    assert first.closed
    if how == "binary":
        assert first.close_code == 1011


def test_restarted_peer_is_reconnected_by_itself(peer, link, window, link_log, fast_sleep):
    peer.restart()
    peer.wait_connected(1)
    connected = "Connected to Qelvora Server"
    qt_wait(lambda: link.connected and len(window.console()) >= 3 and window.console()[-1][0] == connected,
            what="reconnection notices")
    link.send_message({"type": "after_restart"})
    assert peer.wait_for_type("after_restart")
    lines = [line[0] for line in window.console()]
    # The loss, and each open that failed while the peer was away (a busy
    # machine restarts it slower than the back-off's 10 ms), is reported.
    failed_opens = [r for r in link_log(logging.ERROR) if "Connection error" in r.getMessage()]
    assert lines == [connected, *["Disconnected from Qelvora Server"] * (1 + len(failed_opens)), connected]


def test_start_twice_starts_one_thread(make_link, peer, link_log):
    link = make_link(peer)
    link.start()
    thread = link._thread
    link.start()
    assert link._thread is thread
    peer.wait_connected()
    started = [r for r in link_log() if r.getMessage().startswith("[IdeLink] Started")]
    assert len(started) == 1


def test_stop_before_start_only_logs(make_link, peer, link_log):
    link = make_link(peer)
    link.stop()
    assert [r.getMessage() for r in link_log()] == ["[IdeLink] Stopped"]
    assert link._thread is None


def test_stop_closes_cleanly_and_start_connects_again(peer, link, window, link_log):
    thread = link._thread
    conn = peer.connections[0]
    before = len(link_log())
    link.stop()
    assert not thread.is_alive()
    peer.wait_disconnected(conn)
    assert conn.close_code == 1000  # a close frame, not a dropped socket
    assert not link.connected and link._loop.is_closed()
    assert [r.getMessage() for r in link_log()[before:]] == ["[IdeLink] Stopped"]
    link.stop()  # again, after the thread has ended: nothing happens
    link.start()
    peer.wait_connected(2)
    qt_wait(lambda: link.connected, what="second connection")


def test_start_after_the_client_thread_died_starts_a_new_one(make_link, peer, link_log):
    link = make_link(peer)

    def broken():
        raise RuntimeError("connection loop broke")

    link._connect_and_listen = broken
    link.start()
    link._thread.join(5)
    assert link._running and not link._thread.is_alive()
    assert "[IdeLink] Event loop error: connection loop broke" in [r.getMessage() for r in link_log(logging.ERROR)]
    del link._connect_and_listen
    link.start()
    peer.wait_connected()


def test_failing_notice_and_backoff_are_logged_and_the_loop_goes_on(peer, link, link_log, fast_sleep):
    calls = []

    def failing_notice():
        calls.append("notice")
        raise RuntimeError("notice broke")

    async def failing_backoff():
        calls.append("backoff")
        raise RuntimeError("back-off broke")

    link._on_disconnected = failing_notice
    link._reconnect = failing_backoff
    peer.drop()
    peer.wait_connected(2)
    qt_wait(lambda: link.connected, what="reconnection")
    assert calls == ["notice", "backoff"]
    errors = [r.getMessage() for r in link_log(logging.ERROR)]
    assert "[IdeLink] Notice _on_disconnected failed: notice broke" in errors
    assert "[IdeLink] Back-off failed: back-off broke" in errors


def test_stop_while_waiting_to_reconnect_ends_quietly(make_link, window, link_log, free_port):
    link = make_link(port=free_port)
    link.start()
    qt_wait(lambda: any(s.startswith("Reconnecting") for s in window.status()), what="a back-off wait")
    link.stop()  # the wait is one second long: the stop must not sit it out
    assert not link._thread.is_alive()
    assert not [r for r in link_log(logging.ERROR) if "Event loop error" in r.getMessage()]
    assert link._loop.is_closed()


# --------------------------------------------------------------------------
# Stopping while the peer does not read

BULK = 320  # messages of 256 KB at most: 80 MB


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def set_reading(peer, reading: bool) -> None:
    async def run():
        (peer.peer.reading.set if reading else peer.peer.reading.clear)()
    peer.call(run)


def bulk(n: int) -> dict:
    # Random text: the connection compresses, and a repeated one would shrink to nothing.
    return {"type": "bulk", "n": n, "data": base64.b64encode(os.urandom(192 * 1024)).decode()}


def taken(link) -> None:
    """Waits until the client loop has handed every send made so far to the
    connection (they run in the order they were made)."""
    asyncio.run_coroutine_threadsafe(asyncio.sleep(0), link._loop).result(30)


def stall(peer, link) -> None:
    """The peer's newest connection stops reading, with small socket buffers
    on both ends, and the link has its sends waiting in its write buffer;
    none is still on its way to the connection."""
    conn_socket = peer.connections[-1].websocket.transport.get_extra_info("socket")
    conn_socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    link.ws.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
    set_reading(peer, False)
    # The peer read until it stopped, and the kernel's buffers may have grown
    # meanwhile: more is sent until the link holds sends back, up to a bound.
    def held_back():
        return link.ws.transport.get_write_buffer_size() > 1024 * 1024

    for n in range(BULK):
        link.send_message(bulk(n))
        taken(link)  # nothing left on its way when the test goes on
        if held_back():
            return
    assert held_back(), "no sends held back by the peer"


@pytest.mark.timed
def test_stop_with_sends_the_peer_does_not_read_ends_the_thread(make_link, peer, link_log):
    link = make_link(peer)
    threads, descriptors = threading.active_count(), open_descriptors()
    for cycle in range(3):
        link.start()
        conn = peer.wait_connected(cycle + 1)
        qt_wait(lambda: link.connected and link.ws is not None, what="connection")
        link.send_message({"type": "hello", "cycle": cycle})
        peer.wait_for(lambda f: f == {"type": "hello", "cycle": cycle})
        stall(peer, link)
        thread = link._thread
        began = time.monotonic()
        link.stop()
        took = time.monotonic() - began
        # The close frame could not reach the peer: the socket was cut once
        # the peer had taken nothing for half a second, not at the close's
        # bound of 4 s, and the thread has ended inside stop()'s wait.
        assert not thread.is_alive(), f"client thread still running {took:.1f} s after stop()"
        print(f"stop() took {took:.2f} s")
        assert took < 3.0, f"stop() took {took:.1f} s: it waited for a peer that took nothing"
        assert not link.connected and link._loop.is_closed()
        set_reading(peer, True)
        peer.wait_disconnected(conn)
    # Sends after start() reach the new peer, and the link stays connected.
    link.start()
    peer.wait_connected(4)
    qt_wait(lambda: link.connected, what="connection after the cycles")
    link.send_message({"type": "after"})
    assert peer.wait_for_type("after")
    qt_run(0.2)
    assert link.connected
    assert not [r for r in link_log(logging.WARNING) if "Cannot send" in r.getMessage()]
    link.stop()
    peer.wait_disconnected(peer.connections[3])
    assert (threading.active_count(), open_descriptors()) == (threads, descriptors)


def test_stop_while_the_peer_reads_delivers_what_was_sent(make_link, peer):
    # Each message is far over the write buffer's high-water mark: the stop
    # comes while the buffer is full, and the peer still takes it all.
    link = make_link(peer)
    link.start()
    conn = peer.wait_connected(1)
    qt_wait(lambda: link.connected, what="connection")
    for n in range(8):
        link.send_message(bulk(n))
    link.stop()
    peer.wait_disconnected(conn)
    assert [f["n"] for f in peer.frames if isinstance(f, dict) and f.get("type") == "bulk"] == list(range(8))
    assert conn.close_code == 1000  # a close frame after them, not a dropped socket


def test_stop_while_messages_keep_arriving_completes_the_closing_handshake(make_link, peer):
    # The peer sends without pause until the connection ends. Once the stop
    # has ended the receive loop, unread messages fill the WebSocket
    # library's queue, which then stops reading the socket: the peer's close
    # frame must still be read, not waited for until the close's bound.
    link = make_link(peer)
    link.start()
    conn = peer.wait_connected(1)
    qt_wait(lambda: link.connected, what="connection")

    async def flood() -> int:
        sent = 0
        try:
            while True:
                # bursts far ahead of what the link reads meanwhile
                for _ in range(100):
                    await conn.websocket.send(json.dumps({"type": "flood", "n": sent, "pad": "x" * 512}))
                    sent += 1
                await asyncio.sleep(0)
        except ConnectionClosed:
            return sent

    flooding = asyncio.run_coroutine_threadsafe(flood(), peer.loop)
    qt_run(0.2)
    ws = link.ws
    link.stop()
    peer.wait_disconnected(conn)
    assert flooding.result(10) > 0
    # The link read the peer's answer to its close frame: the handshake ended
    # normally instead of the transport being cut at the bound.
    assert ws.protocol.close_rcvd is not None and ws.protocol.close_rcvd.code == 1000
    assert conn.close_code == 1000 and not link._thread.is_alive()


def test_a_run_stopped_late_leaves_the_next_run_alone(idelink_module, make_link, peer, window, link_log):
    release = threading.Event()
    notices = []

    class SlowNotice(idelink_module.IdeLink):
        """The first connected notice holds the client thread past stop()'s
        wait, as a busy machine may."""

        def _on_connected(self):
            notices.append(threading.current_thread())
            if len(notices) == 1:
                release.wait(30)
            super()._on_connected()

    link = make_link(peer, cls=SlowNotice)
    link.start()
    qt_wait(lambda: notices, what="the first connected notice")
    old = link._thread
    link.stop()  # waits its 5 s: the old thread is held
    assert old.is_alive()
    link.start()
    peer.wait_connected(2)
    qt_wait(lambda: link.connected, what="the new run's connection")
    new_ws, new_task = link.ws, link._client_task
    release.set()
    old.join(10)
    assert not old.is_alive()
    peer.wait_disconnected(peer.connections[0])
    qt_run(0.2)
    # The old run wrote nothing of the new run's state.
    assert link.connected and link.ws is new_ws and link._client_task is new_task
    assert window.status()[-1] == "Connected to Qelvora Server"
    link.send_message({"type": "after"})
    assert peer.wait_for_type("after")
    assert not [r for r in link_log(logging.WARNING) if "Cannot send" in r.getMessage()]
