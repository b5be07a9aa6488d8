"""The IDE console's output levels."""

from __future__ import annotations

import enum

__all__ = ["OutputLevel"]


class OutputLevel(enum.Enum):
    """How much the console shows: ``SIMPLE`` lines (program output and
    results) are always shown; ``DETAILED`` lines (notices, the routing
    server's lines) only when the user asks for details."""

    SIMPLE = "simple"
    DETAILED = "detailed"
