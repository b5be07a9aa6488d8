"""The IDE's editor tab (stand-in): the part of it that the link touches."""

from __future__ import annotations

from PySide6.QtWidgets import QWidget

__all__ = ["MonacoEditor"]


class MonacoEditor(QWidget):
    """One editor tab showing a workbook module."""

    def __init__(self, workbook_id: str | None = None, parent: QWidget | None = None) -> None:
        super().__init__(parent)
        self.workbook_id = workbook_id
        self.debug_line: int | None = None

    def set_debug_line(self, line: int) -> None:
        """Highlight ``line`` as the debugger's current line."""
        self.debug_line = line
