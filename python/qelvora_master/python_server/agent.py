"""The kernel's agent: holds the workbook's entry objects for later use."""

from __future__ import annotations

from typing import Any


class Agent:
    """Built once per kernel from the package's ``excel`` and ``context``."""

    def __init__(self, excel: Any, context: Any) -> None:
        self.excel = excel
        self.context = context
