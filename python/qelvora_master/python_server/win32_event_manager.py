"""Windows COM events of the workbook, as the kernel sees them.

The kernel imports this module on every platform. On a "win32" connection it
sends ``get_win32_events_dictionary()`` to the IDE and starts a
``Win32ComWatcher`` and a ``Win32ComEventRegistrar``, each with the package's
``_get_win32`` as the function that yields the COM tools.

``start(win32_tools_func)`` calls that function first and lets its error
propagate: off Windows (or without pywin32) it raises RuntimeError, so the
kernel's guarded start logs a warning and carries on without COM events.
Once started, the watcher and the registrar only keep what they were given;
``stop()`` may be called any number of times, started or not.
"""

from __future__ import annotations

import copy
from typing import Any, Callable

# Event names per COM object type, as offered to the IDE for binding handlers.
_WIN32_EVENTS: dict[str, list[str]] = {
    "Application": [
        "NewWorkbook", "SheetActivate", "SheetChange", "SheetSelectionChange",
        "WorkbookActivate", "WorkbookBeforeClose", "WorkbookBeforeSave",
        "WorkbookOpen",
    ],
    "Workbook": [
        "Activate", "AfterSave", "BeforeClose", "BeforePrint", "BeforeSave",
        "Deactivate", "NewSheet", "Open", "SheetActivate", "SheetBeforeDoubleClick",
        "SheetBeforeRightClick", "SheetCalculate", "SheetChange",
        "SheetDeactivate", "SheetSelectionChange",
    ],
    "Worksheet": [
        "Activate", "BeforeDoubleClick", "BeforeRightClick", "Calculate",
        "Change", "Deactivate", "SelectionChange",
    ],
}


def get_win32_events_dictionary() -> dict[str, list[str]]:
    """Event names per object type; a fresh, JSON-serialisable dict."""
    return copy.deepcopy(_WIN32_EVENTS)


def get_win32_workbook_tree() -> dict[str, Any]:
    """The workbook's COM object tree. No live workbook is known here: empty."""
    return {}


class _ComService:
    """What the watcher and the registrar share: start with the COM tools, stop."""

    def __init__(self, kernel: Any) -> None:
        self.kernel = kernel
        self.tools: Any = None
        self.running = False

    def start(self, win32_tools_func: Callable[[], Any]) -> None:
        self.tools = win32_tools_func()  # raises off Windows
        self.running = True

    def stop(self) -> None:
        self.running = False
        self.tools = None


class Win32ComWatcher(_ComService):
    """Watches the workbook's COM objects for the kernel."""


class Win32ComEventRegistrar(_ComService):
    """Registers the workbook's COM event handlers and answers COM events.

    The kernel hands it the IDE's event configuration (``apply_config``) and
    the outcome of each COM event handler (``deliver_com_response``); both
    are kept for the event sink that uses them.
    """

    def __init__(self, kernel: Any) -> None:
        super().__init__(kernel)
        self.config: dict = {}
        self.responses: dict[Any, dict] = {}

    def apply_config(self, com_config: dict) -> None:
        self.config = dict(com_config)

    def deliver_com_response(self, request_id: Any, response: dict) -> None:
        self.responses[request_id] = response
