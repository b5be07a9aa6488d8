"""Logging set-up shared by the qelvora_master processes.

Every module logs through ``get_logger(__name__)``. A process that wants log
lines on its standard error calls ``setup_logging_subprocess()`` once; calling
it again changes nothing but the level.

The handler writes to the process's *real* standard error, captured when the
set-up runs (a duplicate of file descriptor 2), never to whatever
``sys.stderr`` is at the time of the write. The kernel replaces
``sys.stderr`` with a hook that forwards every write over its socket; logging
into that hook would send log lines to the user and, when the hook itself
logs, recurse. For the same reason the package logger does not propagate to
the root logger: user code that configures it (``logging.basicConfig()`` in
a workbook module) binds its handler to whatever ``sys.stderr`` is then,
often a call's output capture.

The level comes from the environment variable ``QELVORA_LOG_LEVEL`` (a level
name such as ``DEBUG`` or ``warning``, or a number); INFO when it is unset or
not a level.
"""

from __future__ import annotations

import io
import logging
import os
import sys
import threading

PACKAGE_LOGGER_NAME = "qelvora_master"
LOG_LEVEL_ENV = "QELVORA_LOG_LEVEL"
DEFAULT_LEVEL = logging.INFO
LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"

_setup_lock = threading.Lock()
_handler: logging.Handler | None = None


class _RealStderrHandler(logging.StreamHandler):
    """A stream handler bound to the standard error of set-up time."""


def get_logger(name: str) -> logging.Logger:
    """Return the logger called ``name`` (normally the caller's ``__name__``)."""
    return logging.getLogger(name)


def _level_from_env() -> int:
    raw = os.environ.get(LOG_LEVEL_ENV, "").strip()
    if not raw:
        return DEFAULT_LEVEL
    if raw.isdigit():
        return int(raw)
    level = logging.getLevelName(raw.upper())
    return level if isinstance(level, int) else DEFAULT_LEVEL


def _open_real_stderr() -> io.TextIOBase | None:
    """A text stream on a duplicate of fd 2, or the interpreter's own
    original stderr when fd 2 cannot be duplicated; None when neither exists."""
    try:
        fd = os.dup(2)
    except OSError:
        return sys.__stderr__
    return open(fd, "w", encoding="utf-8", errors="backslashreplace",
                buffering=1, closefd=True)


def setup_logging_subprocess() -> logging.Logger:
    """Send the package's log records to the real standard error.

    Idempotent: the first call installs one handler on the package logger
    and stops its records from propagating to the root logger; later calls
    only re-read the level from ``QELVORA_LOG_LEVEL``.
    Returns the package logger.
    """
    global _handler
    package_logger = logging.getLogger(PACKAGE_LOGGER_NAME)
    with _setup_lock:
        package_logger.setLevel(_level_from_env())
        package_logger.propagate = False
        if _handler is None:
            stream = _open_real_stderr()
            handler: logging.Handler
            if stream is None:
                handler = logging.NullHandler()
            else:
                handler = _RealStderrHandler(stream)
                handler.setFormatter(logging.Formatter(LOG_FORMAT))
            package_logger.addHandler(handler)
            _handler = handler
    return package_logger
