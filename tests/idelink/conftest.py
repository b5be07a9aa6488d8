"""Fixtures of the IDE link tests.

The test's own thread is the Qt GUI thread: it owns the QApplication and
waits by running a real Qt event loop (``qt_wait``), so the link's hops to
the GUI thread are delivered as in the IDE. The routing peer of
tests/conftest.py runs on an event loop of its own thread (``ThreadedPeer``).
The main window is a recording stand-in with the surface the link drives.
"""

from __future__ import annotations

import asyncio
import logging
import sys
import threading
import time
from typing import Any, Callable

import pytest
from PySide6.QtCore import QEventLoop, QTimer
from PySide6.QtWidgets import QApplication, QMessageBox, QTabWidget, QWidget

# The shared peer of tests/conftest.py (loaded before this file).
RoutingPeer = sys.modules["tests.conftest"].RoutingPeer

LOGGER_NAME = "qelvora_master.ide.gui.idelink"
HOP_LOGGER_NAME = "qelvora_master.ide.gui.qt_thread"
WAIT = 10.0


# --------------------------------------------------------------------------
# Qt

@pytest.fixture(scope="session")
def qapp():
    app = QApplication.instance() or QApplication([])
    yield app


def qt_wait(predicate: Callable[[], Any], timeout: float = WAIT, what: str = "condition") -> Any:
    """Run the Qt event loop until ``predicate()`` is truthy (its value) or
    ``timeout`` seconds have passed (AssertionError)."""
    result = predicate()
    if result:
        return result
    loop = QEventLoop()
    deadline = time.monotonic() + timeout
    timer = QTimer()
    timer.setInterval(2)

    def check() -> None:
        if predicate() or time.monotonic() > deadline:
            loop.quit()

    timer.timeout.connect(check)
    timer.start()
    loop.exec()
    timer.stop()
    result = predicate()
    assert result, f"no {what} within {timeout} s"
    return result


def qt_run(seconds: float) -> None:
    """Run the Qt event loop for ``seconds``."""
    loop = QEventLoop()
    QTimer.singleShot(int(seconds * 1000), loop.quit)
    loop.exec()


# --------------------------------------------------------------------------
# The routing peer on its own thread

class ThreadedPeer:
    """The shared RoutingPeer, run on a background event loop so that the
    test thread stays free to run Qt."""

    def __init__(self, tls_files) -> None:
        self._tls_files = tls_files
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self._thread.start()
        self.peer: RoutingPeer | None = None
        self.port = 0

    def call(self, make_coro: Callable[[], Any], timeout: float = WAIT) -> Any:
        async def run():
            return await make_coro()
        return asyncio.run_coroutine_threadsafe(run(), self.loop).result(timeout)

    def start(self, secure: bool = False, port: int = 0) -> "ThreadedPeer":
        async def make():
            return await RoutingPeer(self._tls_files if secure else None).start(port)
        self.peer = self.call(make)
        self.port = self.peer.port
        return self

    def stop(self) -> None:
        if self.peer is not None:
            self.call(self.peer.stop)
            self.peer = None

    def restart(self) -> None:
        """Stop the server and start a new one on the same port."""
        secure = self.peer.tls is not None
        port = self.port
        self.stop()
        self.start(secure, port)

    def close_loop(self) -> None:
        self.stop()
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(5)
        self.loop.close()

    # -- acting and waiting ----------------------------------------------
    def send(self, message: Any) -> None:
        self.call(lambda: self.peer.send(message))

    def send_many(self, messages: list[Any]) -> None:
        async def run():
            for m in messages:
                await self.peer.send(m)
        self.call(run, timeout=60)

    def send_binary(self, data: bytes) -> None:
        self.call(lambda: self.peer._current().websocket.send(data))

    def close(self, code: int = 1000) -> None:
        self.call(lambda: self.peer.close(code))

    def drop(self) -> None:
        async def run():
            self.peer.drop()
        self.call(run)

    def wait_connected(self, count: int = 1, timeout: float = WAIT):
        return self.call(lambda: self.peer.wait_connected(count, timeout), timeout + 1)

    def wait_disconnected(self, conn=None, timeout: float = WAIT):
        return self.call(lambda: self.peer.wait_disconnected(conn, timeout), timeout + 1)

    def wait_for_type(self, message_type: str, timeout: float = WAIT, start: int = 0) -> dict:
        return self.call(lambda: self.peer.wait_for_type(message_type, timeout, start=start), timeout + 1)

    def wait_for(self, predicate, timeout: float = WAIT, start: int = 0) -> Any:
        return self.call(lambda: self.peer.wait_for(predicate, timeout, start=start), timeout + 1)

    @property
    def frames(self) -> list[Any]:
        return self.peer.frames

    @property
    def connections(self):
        return self.peer.connections

    @property
    def ca_file(self) -> str | None:
        return self.peer.ca_file


@pytest.fixture
def make_peer(tls_files):
    peers: list[ThreadedPeer] = []

    def make(secure: bool = False) -> ThreadedPeer:
        peer = ThreadedPeer(tls_files).start(secure)
        peers.append(peer)
        return peer

    yield make
    for peer in peers:
        peer.close_loop()


@pytest.fixture
def peer(make_peer) -> ThreadedPeer:
    return make_peer()


# --------------------------------------------------------------------------
# The recording main window

class Calls(list):
    """Every call on the window and its components, in call order:
    (path, args, kwargs, thread ident)."""

    def named(self, path: str) -> list[tuple]:
        return [c for c in self if c[0] == path]

    def paths(self) -> list[str]:
        return [c[0] for c in self]


class Component:
    """A component of the main window with the given method names; every call
    is recorded, and ``behaviour`` may give a method a body."""

    def __init__(self, name: str, calls: Calls, methods: set[str],
                 behaviour: dict[str, Callable] | None = None) -> None:
        self._name = name
        self._calls = calls
        self._methods = methods
        self._behaviour = behaviour or {}

    def __getattr__(self, attr: str):
        if attr.startswith("__") or attr not in self._methods:
            raise AttributeError(f"{self._name} has no {attr}")
        path = f"{self._name}.{attr}" if self._name else attr
        body = self._behaviour.get(attr)

        def call(*args, **kwargs):
            self._calls.append((path, args, kwargs, threading.get_ident()))
            return body(*args, **kwargs) if body else None
        return call


# Message types whose handler only hands the message to the main window.
FORWARDED_METHODS = {
    "_handle_pip_output", "_handle_package_versions_response", "_handle_package_extras_response",
    "_handle_package_info_response", "_handle_package_paths_updated", "_handle_completion_response",
    "_handle_signature_help_response", "_handle_hover_response", "_handle_diagnostic_response",
    "_handle_save_event_config_response", "_handle_validate_handler_response", "_handle_debug_paused",
    "_handle_debug_exception", "_handle_debug_resumed", "_handle_debug_terminated",
    "_handle_debug_evaluate_result", "_handle_all_settings_response", "_handle_settings_response",
}
WINDOW_METHODS = FORWARDED_METHODS | {
    "log_to_console", "_show_error_light", "set_workbook_name", "_update_workbook_name",
    "_close_tabs_for_workbook", "_debug_stop", "_set_debug_state", "show_and_focus",
}


class RecordingWindow(QWidget):
    """The IDE main window's surface; records every call with its thread."""

    DEBUG_LINE_HIGHLIGHT_DELAY_MS = 30

    def __init__(self) -> None:
        super().__init__()
        calls = Calls()
        self.calls = calls
        self._surface = Component("", calls, WINDOW_METHODS, {"add_editor_tab": None})
        self._console_source_filter = "all"
        self._module_cache: dict = {}
        self._synced_module_hashes: dict = {}
        self._pending_debug_line = None
        self._current_debug_editor = None
        self._debug_active = False
        self._current_debug_workbook = None
        self.watchdog_port = None
        self.auth_token = None
        self.current_workbook = None
        self.editor_tabs = QTabWidget()

        self.project_explorer = Component("project_explorer", calls,
                                          {"add_workbook", "remove_workbook", "set_modules"},
                                          {"add_workbook": self._explorer_add,
                                           "remove_workbook": self._explorer_remove})
        self.project_explorer._workbook_items = {}
        self.timer_manager = Component("timer_manager", calls, {
            "add_workbook", "remove_workbook", "update_ontime_config", "update_workbook_name"})
        self.event_manager = Component("event_manager", calls, {
            "set_module_cache", "update_state", "update_workbook_name"},
            {"set_module_cache": self._event_cache})
        self.event_manager._module_cache = {}
        self.function_publisher = Component("function_publisher", calls, {
            "update_publications_from_server", "update_workbook_name"})
        self.object_inspector = Component("object_inspector", calls, {
            "handle_registry_update", "handle_registry_response", "update_workbook_name"})
        self.package_manager = Component("package_manager", calls, {
            "get_current_workbook", "update_package_status", "log_pip_output",
            "log_pip_output_colored", "show_resolved_deps_popup", "update_workbook_name"},
            {"get_current_workbook": lambda: self.current_workbook})
        self.package_manager.update_caches = Component("package_manager.update_caches", calls, {"emit"})
        self._status_bar = Component("statusBar()", calls, {"showMessage"})

    def __getattr__(self, attr: str):
        if attr in WINDOW_METHODS:
            return getattr(self._surface, attr)
        raise AttributeError(attr)

    def statusBar(self):  # noqa: N802 - Qt's name
        return self._status_bar

    def add_editor_tab(self, module_name, code, workbook_id):
        from qelvora_master.ide.gui.monaco_editor import MonacoEditor
        self.calls.append(("add_editor_tab", (module_name, code, workbook_id), {}, threading.get_ident()))
        self.editor_tabs.addTab(MonacoEditor(workbook_id), f"{module_name}.py")

    def _explorer_add(self, workbook_id, name):
        self.project_explorer._workbook_items[workbook_id] = name

    def _explorer_remove(self, workbook_id):
        self.project_explorer._workbook_items.pop(workbook_id, None)

    def _event_cache(self, workbook_id, modules):
        self.event_manager._module_cache[workbook_id] = modules

    # -- reading ------------------------------------------------------------
    def console(self) -> list[tuple]:
        """Console lines as (text, colour or None, level, from_std or None)."""
        out = []
        for _, args, kwargs, _ in self.calls.named("log_to_console"):
            colour = args[1] if len(args) > 1 else kwargs.get("color", "<none>")
            out.append((args[0], colour, kwargs.get("level"), kwargs.get("from_std")))
        return out

    def status(self) -> list[str]:
        return [c[1][0] for c in self.calls.named("statusBar().showMessage")]


@pytest.fixture
def window(qapp):
    w = RecordingWindow()
    # Message boxes opened by handlers are answered at once.
    closer = QTimer()
    closer.setInterval(5)

    def close_boxes() -> None:
        for widget in QApplication.topLevelWidgets():
            if isinstance(widget, QMessageBox) and widget.isVisible():
                w.calls.append(("QMessageBox", (widget.windowTitle(), widget.text(), widget.textFormat()),
                                {}, threading.get_ident()))
                widget.done(0)

    closer.timeout.connect(close_boxes)
    closer.start()
    yield w
    closer.stop()
    qt_run(0.01)
    w.deleteLater()


# --------------------------------------------------------------------------
# The link

@pytest.fixture(scope="session")
def idelink_module():
    from qelvora_master.ide.gui import idelink
    return idelink


@pytest.fixture
def make_link(idelink_module, window, monkeypatch):
    """``make_link(peer=None, secure=False, port=None)``: an IdeLink on the
    recording window for the peer's port (or ``port``); stopped at the end."""
    links = []

    def make(peer: ThreadedPeer | None = None, secure: bool = False, port: int | None = None,
             main_window=None, cls=None):
        if secure:
            monkeypatch.setenv("QELVORA_SECURED", "1")
            monkeypatch.setenv("QELVORA_CA_FILE", peer.ca_file)
        else:
            monkeypatch.setenv("QELVORA_SECURED", "0")
            monkeypatch.delenv("QELVORA_CA_FILE", raising=False)
        link = (cls or idelink_module.IdeLink)(main_window or window, "127.0.0.1",
                                               port if port is not None else peer.port)
        links.append(link)
        return link

    yield make
    for link in links:
        link.stop()
        assert link._thread is None or not link._thread.is_alive(), "client thread left behind"
    qt_run(0.01)


@pytest.fixture
def link(make_link, peer, window):
    """A started link connected to the plain peer."""
    lk = make_link(peer)
    lk.start()
    peer.wait_connected()
    qt_wait(lambda: lk.connected and window.status() == ["Connected to Qelvora Server"], what="connected notice")
    return lk


@pytest.fixture
def link_log(caplog):
    """Records of the link's and the GUI hop's loggers, at every level."""
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    caplog.set_level(logging.DEBUG, logger=HOP_LOGGER_NAME)

    def records(level: int = logging.DEBUG, logger: str = LOGGER_NAME):
        return [r for r in caplog.records if r.name == logger and r.levelno >= level]
    return records


BACKOFF_DELAYS = {1.0, 2.0, 4.0, 8.0, 16.0, 30.0}


@pytest.fixture
def fast_sleep(monkeypatch):
    """asyncio.sleep with the back-off's and the default time-out's delays
    recorded and cut to 10 ms; every other sleep is unchanged."""
    real_sleep = asyncio.sleep
    recorded: list[float] = []

    async def sleep(delay, result=None):
        if delay in BACKOFF_DELAYS:
            recorded.append(delay)
            delay = 0.01
        return await real_sleep(delay, result)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return recorded
