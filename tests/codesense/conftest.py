"""Shared fixtures of the language-services tests.

Every CodeSense starts a warm-up thread; the fixtures wait for it, so that a
test sees only its own log records and a patched jedi is never entered by a
warm-up left over from another test.
"""

from __future__ import annotations

import logging
import threading

import pytest

from qelvora_master.python_server import codesense as codesense_module

LOGGER_NAME = "qelvora_master.python_server.codesense"
WARMUP_THREAD = "LSP-qelvora-preload"


def _join_warmups(timeout: float = 30.0) -> None:
    for thread in threading.enumerate():
        if thread.name == WARMUP_THREAD:
            thread.join(timeout)
            assert not thread.is_alive(), "warm-up thread did not finish"


class LspLog:
    """The module logger's records, every level captured."""

    def __init__(self, caplog):
        self._caplog = caplog

    def records(self, level: int | None = None) -> list[logging.LogRecord]:
        return [r for r in self._caplog.records
                if r.name == LOGGER_NAME and (level is None or r.levelno == level)]

    def messages(self, level: int | None = None) -> list[str]:
        return [r.getMessage() for r in self.records(level)]

    def clear(self) -> None:
        self._caplog.clear()


@pytest.fixture
def cs_module():
    return codesense_module


@pytest.fixture
def join_warmups():
    return _join_warmups


@pytest.fixture
def lsp_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return LspLog(caplog)


@pytest.fixture
def make_codesense(lsp_log):
    """Builds instances, waits for their warm-ups and removes their
    directories at the end of the test."""
    made = []

    def make():
        instance = codesense_module.CodeSense()
        made.append(instance)
        _join_warmups()
        return instance

    _join_warmups()
    yield make
    _join_warmups()
    for instance in made:
        temp_dir = getattr(instance, "_temp_dir", None)
        if temp_dir is not None and hasattr(temp_dir, "cleanup"):
            temp_dir.cleanup()


@pytest.fixture
def cs(make_codesense, lsp_log):
    """A constructed instance whose warm-up has ended, with the log cleared."""
    instance = make_codesense()
    lsp_log.clear()
    return instance
