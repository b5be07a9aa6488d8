"""The IDE's hop to the Qt GUI thread.

``run_in_qt_thread`` wraps a function so that a call from any thread runs the
body on the thread of the Qt application (the GUI thread) with the same
arguments. Calls are queued to that thread in call order and run in that
order; the caller never waits for the body and gets None back. A call made on
the GUI thread itself is queued behind the earlier ones, so the order holds
for every caller.

A body that raises is logged with its traceback and the next call runs; the
arguments of the call are never logged, since they may hold secrets.
"""

from __future__ import annotations

import functools
import threading
from typing import Any, Callable

from PySide6.QtCore import QCoreApplication, QObject, Qt, Signal

from qelvora_master.logging_config import get_logger

logger = get_logger(__name__)

__all__ = ["run_in_qt_thread"]


class _Hop(QObject):
    """Lives on the GUI thread; runs each queued call there."""

    queued = Signal(object)

    def __init__(self) -> None:
        super().__init__()
        self.queued.connect(self._run, Qt.ConnectionType.QueuedConnection)

    def _run(self, item: tuple[Callable[..., Any], tuple, dict, Callable[..., None]]) -> None:
        fn, args, kwargs, hop = item
        try:
            fn(*args, **kwargs)
        except Exception as exc:  # a failing body must not stop the next one
            name = getattr(hop, "__qualname__", None) or type(fn).__name__
            logger.error("[IDE] %s failed on the GUI thread: %s: %s", name,
                         type(exc).__name__, exc, exc_info=exc)


_lock = threading.Lock()
_hop: _Hop | None = None
_hop_app: QCoreApplication | None = None


def _current_hop() -> _Hop:
    """The hop object of the current Qt application, made on first use."""
    global _hop, _hop_app
    app = QCoreApplication.instance()
    if app is None:
        raise RuntimeError("run_in_qt_thread needs a Qt application object")
    with _lock:
        if _hop is None or _hop_app is not app:
            hop = _Hop()
            if hop.thread() != app.thread():
                hop.moveToThread(app.thread())
            _hop, _hop_app = hop, app
        return _hop


def run_in_qt_thread(fn: Callable[..., Any]) -> Callable[..., None]:
    """Run ``fn`` on the Qt GUI thread, in call order, without waiting for it."""

    @functools.wraps(fn)
    def hop(*args: Any, **kwargs: Any) -> None:
        current = _hop
        if current is None or _hop_app is not QCoreApplication.instance():
            current = _current_hop()
        current.queued.emit((fn, args, kwargs, hop))

    return hop
