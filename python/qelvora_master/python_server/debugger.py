"""The kernel's debugger.

Minimal for now: it keeps what the kernel gives it and accepts breakpoint
updates and a stop; stepping and evaluation come with the debug runs.
"""

from __future__ import annotations

from typing import Any, Awaitable, Callable


class QelvoraDebugger:
    """One debug session of a workbook.

    ``send_message`` is the kernel's coroutine function that sends a message
    dict over its connection.
    """

    def __init__(self, send_message: Callable[[dict], Awaitable[Any]],
                 workbook_id: str) -> None:
        self.send_message = send_message
        self.workbook_id = workbook_id
        self.breakpoints: list = []
        self.stopped = False

    def __bool__(self) -> bool:
        return True

    def set_breakpoints(self, breakpoints: list) -> None:
        """Replace the session's breakpoints (kept, not yet acted on)."""
        self.breakpoints = list(breakpoints)

    def stop(self) -> None:
        """End the session."""
        self.stopped = True
