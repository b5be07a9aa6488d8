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


# A small workbook: modules that import each other.
WORKBOOK = {
    "utils": ('"""Helpers of the workbook."""\n\n'
              'def add(a, b=1):\n    """Add two numbers."""\n    return a + b\n\n\n'
              'class Box:\n    """A box of things."""\n\n    size = 3\n\n    def grow(self, by: int) -> int:\n'
              '        return self.size + by\n'),
    "models": "from utils import Box, add\n\n\ndef build(n):\n    return Box()\n\n\nTOTAL = add(1, 2)\n",
}


@pytest.fixture
def workbook():
    return {name: text for name, text in WORKBOOK.items()}


class JediSpy:
    """Stands for the module's `jedi`: records each Script's arguments and
    lets a test replace what a script method returns; everything else is
    real jedi."""

    def __init__(self, real):
        self._real = real
        self.scripts: list[dict] = []
        self.results: dict[str, object] = {}

    def __getattr__(self, name):
        return getattr(self._real, name)

    def Script(self, **kwargs):
        self.scripts.append(kwargs)
        script = self._real.Script(**kwargs)
        spy = self

        class Wrapped:
            def __getattr__(self, name):
                if name in spy.results:
                    result = spy.results[name]
                    return lambda **kw: result(**kw) if callable(result) else result
                return getattr(script, name)

        return Wrapped()


@pytest.fixture
def jedi_spy(cs_module, monkeypatch):
    spy = JediSpy(cs_module.jedi)
    monkeypatch.setattr(cs_module, "jedi", spy)
    return spy


class Fake:
    """A jedi object with just the members a branch needs."""

    def __init__(self, **members):
        for key, value in members.items():
            setattr(self, key, value)


@pytest.fixture
def fake():
    return Fake
