"""qelvora: the package that workbook code imports.

It hands user code the workbook's entry objects, the bridge's messaging and
value serializer, and functions that reach the kernel the process runs in.
"""

from typing import Any

from .hostproxy import Messaging, OfficeJsObject, Serializer as Serializer

connection_args: dict[str, Any]
"""The connection arguments of the kernel this process runs in."""

excel: OfficeJsObject
"""The workbook's Excel namespace (Excel.run, Excel.Range, ...)."""

context: OfficeJsObject
"""The request context of the workbook (context.workbook, context.sync())."""

messaging: Messaging
"""The bridge's request channel to the workbook."""

def save_object(key: str, value: Any) -> None:
    """Keep ``value`` under ``key`` in the kernel between calls."""

def get_object(key: str) -> Any:
    """The object kept under ``key``, or None."""

def clear_object(key: str) -> None:
    """Forget the object kept under ``key``."""

def clear_all_objects() -> None:
    """Forget every kept object."""

def get_object_registry() -> list[dict[str, str]]:
    """One ``{"key", "type", "repr"}`` entry per kept object."""

def set_enable_events(enable: bool) -> None:
    """Switch the workbook's events on or off."""

def show_message_box(message: str, title: str = "Qelvora", type: str = "Info") -> None:
    """Show a message box in the workbook."""
