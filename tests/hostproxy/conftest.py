"""Shared pieces of the bridge's tests.

- ``bridge``: the module, with a fresh messaging context after each test.
- ``addin``: plays the add-in. It replaces ``messaging.send_request_sync``
  (and ``send_request_nowait``, which releases use), records every request and answers from a script of replies (a reply dict,
  an exception to raise, or a callable that gets the request).
- ``plain`` / ``same``: the wire value rules written out in plain Python
  (``wire_rules.plain_to_wire``), the yardstick for the native conversions,
  and the comparison of two wire values.
"""

from __future__ import annotations

import gc
import sys
from collections import deque
from pathlib import Path
from typing import Any

import pytest

from qelvora_master.python_server.qelvora import hostproxy

sys.path.insert(0, str(Path(__file__).parent))

from wire_rules import plain_to_wire, same_wire  # noqa: E402


FIXED_FUNCTIONS = ("GetSetting", "Union", "Intersect", "GetSystemInfo")


@pytest.fixture
def bridge():
    """The module; afterwards a fresh messaging context.

    A reset leaves the fixed function proxies stale for the rest of the
    process (only Context and Excel are carried over); the tests of one
    process bring them into the new context by hand.
    """
    yield hostproxy
    hostproxy.messaging.reset()
    for name in FIXED_FUNCTIONS:
        object.__setattr__(getattr(hostproxy, name), "_msg_guid", hostproxy.messaging._guid)


class AddIn:
    """Stands in for the add-in behind ``messaging.send_request_sync``.

    Requests are answered in order from ``script``; releases (DEL) from
    ``release_script`` when it holds anything, else with a plain success.
    An answer is a reply dict, an exception to raise, or a callable that
    gets the request.
    """

    def __init__(self) -> None:
        self.requests: list[dict] = []
        self.script: deque[Any] = deque()
        self.release_script: deque[Any] = deque()

    def reply(self, *replies: Any) -> "AddIn":
        self.script.extend(replies)
        return self

    def result(self, wire: dict) -> "AddIn":
        return self.reply({"ok": True, "result": wire})

    def send_request_sync(self, req: dict, timeout: float = 30.0) -> dict:
        self.requests.append(req)
        if req.get("method") == "DEL":
            answer = self.release_script.popleft() if self.release_script else {"ok": True}
        elif self.script:
            answer = self.script.popleft()
        else:
            raise AssertionError(f"unexpected request {req}")
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer):
            return answer(req)
        return answer

    def methods(self) -> list[tuple[str, str, int]]:
        return [(r["method"], r["name"], r["caller"]) for r in self.requests]


@pytest.fixture
def addin(bridge, monkeypatch):
    gc.collect()  # proxies left by earlier tests are released before recording starts
    player = AddIn()
    # A plain function: its frame name is not one the proxies cut from tracebacks.
    def send_request_sync(req, timeout=30.0):
        return player.send_request_sync(req, timeout)
    monkeypatch.setattr(bridge.messaging, "send_request_sync", send_request_sync, raising=False)
    # Releases go out without waiting: an answer or failure of the release script is not seen.
    def send_request_nowait(req):
        player.send_request_sync(req)
    monkeypatch.setattr(bridge.messaging, "send_request_nowait", send_request_nowait, raising=False)
    yield player
    monkeypatch.undo()


# --------------------------------------------------------------------------
# The rules in plain Python (wire_rules.py, shared with child processes)

@pytest.fixture
def plain():
    return plain_to_wire


@pytest.fixture
def same():
    return same_wire
