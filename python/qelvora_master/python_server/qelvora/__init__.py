"""qelvora: the package that workbook code imports.

It hands user code the workbook's entry objects (``excel``, ``context``),
the bridge's ``messaging`` and ``Serializer``, and a few functions that reach
the kernel this process is connected through.

The kernel writes two attributes when it connects:

- ``connection_args``: the kernel's connection-argument dict;
- ``_kernel_instance``: the connected kernel (None when none is connected).
"""

from __future__ import annotations

import sys
from typing import Any

from . import hostproxy

connection_args: dict = {}
_kernel_instance: Any = None


class _Unavailable:
    """Stands where the bridge does not (yet) provide an object.

    Every use but ``repr`` raises a RuntimeError naming what is missing.
    """

    def __init__(self, name: str) -> None:
        object.__setattr__(self, "_name", name)

    def _fail(self, *_args: Any, **_kwargs: Any):
        raise RuntimeError(
            f"qelvora.{self._name} is not available: the workbook bridge "
            f"module does not provide it")

    __getattr__ = _fail
    __call__ = _fail

    def __repr__(self) -> str:
        return f"<qelvora.{self._name} (unavailable)>"


class _UnavailableMessaging:
    """The messaging surface the kernel touches, with no transport.

    The kernel sets ``loop``, ``loop_thread`` and ``send_request_sync`` when
    it connects and calls ``reset()`` when it disconnects; a request or a
    callable look-up raises RuntimeError.
    """

    def __init__(self) -> None:
        self.loop = None
        self.loop_thread = None

    def send_request_sync(self, *_args: Any, **_kwargs: Any):
        raise RuntimeError("qelvora.messaging has no transport: the workbook "
                           "bridge module does not provide messaging")

    def get_callable(self, callable_id: str):
        raise RuntimeError(f"no Python callable registered as {callable_id!r}: "
                           f"the workbook bridge module does not provide messaging")

    def reset(self) -> None:
        self.loop = None
        self.loop_thread = None


def _from_bridge(name: str, fallback: Any) -> Any:
    # Compared with None, never tested for truth: a truth test on a proxy
    # could become a request to the workbook.
    value = getattr(hostproxy, name, None)
    return fallback if value is None else value


excel = _from_bridge("Excel", _Unavailable("excel"))
context = _from_bridge("Context", _Unavailable("context"))
messaging = _from_bridge("messaging", _UnavailableMessaging())
Serializer = _from_bridge("Serializer", _Unavailable("Serializer"))


def _get_win32():
    """Return ``(win32com.client, pythoncom)`` for the COM event helpers.

    Windows only: elsewhere, or without pywin32, it raises RuntimeError.
    """
    if sys.platform != "win32":
        raise RuntimeError(f"Windows COM is not available on {sys.platform}")
    try:
        import pythoncom
        import win32com.client
    except ImportError as e:
        raise RuntimeError(f"Windows COM needs pywin32: {e}") from e
    return win32com.client, pythoncom


def _kernel(what: str):
    kernel = _kernel_instance
    if kernel is None:
        raise RuntimeError(f"qelvora.{what}() needs a connected kernel; "
                           f"none is connected in this process")
    return kernel


def save_object(key: str, value: Any) -> None:
    """Keep ``value`` under ``key`` in the kernel between calls."""
    return _kernel("save_object").save_object(key, value)


def get_object(key: str) -> Any:
    """The object kept under ``key``, or None."""
    return _kernel("get_object").get_object(key)


def clear_object(key: str) -> None:
    """Forget the object kept under ``key``."""
    return _kernel("clear_object").clear_object(key)


def clear_all_objects() -> None:
    """Forget every kept object."""
    return _kernel("clear_all_objects").clear_all_objects()


def get_object_registry() -> list:
    """One ``{"key", "type", "repr"}`` entry per kept object."""
    return _kernel("get_object_registry").get_object_registry()


def set_enable_events(enable: Any) -> None:
    """Switch the workbook's events on or off."""
    return _kernel("set_enable_events").set_enable_events(enable)


def show_message_box(message: str, title: str = "Qelvora", type: str = "Info") -> None:
    """Show a message box in the workbook."""
    return _kernel("show_message_box").show_message_box(message, title, type)
