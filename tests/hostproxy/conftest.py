"""Shared pieces of the bridge's tests.

- ``bridge``: the module, with a fresh messaging context after each test.
- ``addin``: plays the add-in. It replaces ``messaging.send_request_sync``,
  records every request and answers from a script of replies (a reply dict,
  an exception to raise, or a callable that gets the request).
- ``plain_to_wire``: the wire value rules written out in plain Python, the
  yardstick for the native conversions of arrays and frames.
"""

from __future__ import annotations

import base64
import gc
import datetime as dt
import math
from collections import deque
from typing import Any, Callable

import numpy as np
import pandas as pd
import pytest

from qelvora_master.python_server.qelvora import hostproxy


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
    yield player
    monkeypatch.undo()


# --------------------------------------------------------------------------
# The rules in plain Python

def plain_to_wire(value: Any) -> dict:
    """The wire value of ``value`` by the rules, one test after another."""
    def w(tag, v, spec=False):
        return {"type": tag, "value": v, "isSpec": spec}

    if value is None:
        return w("Null", None)
    if isinstance(value, (bool, np.bool_)):
        return w("Bool", bool(value))
    if isinstance(value, (int, np.integer)):
        return w("Int", int(value))
    if isinstance(value, (float, np.floating)):
        return w("Float", float(value))
    if isinstance(value, str):
        return w("String", value)
    if value is pd.NaT:
        return w("Date", None)
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            return w("Date", None)
        return w("Date", str(np.datetime_as_string(value, unit="us")))
    if isinstance(value, (dt.datetime, dt.date, pd.Timestamp)):
        if isinstance(value, dt.datetime) and value.tzinfo:
            value = value.astimezone(dt.timezone.utc)
        return w("Date", value.isoformat())
    if isinstance(value, (bytes, bytearray, memoryview)):
        return w("Bytes", base64.b64encode(bytes(value)).decode("ascii"))
    if isinstance(value, (list, tuple)):
        return w("Array", [plain_to_wire(x) for x in value])
    if isinstance(value, dict):
        return w("Dict", {k: plain_to_wire(x) for k, x in value.items()})
    if isinstance(value, np.ndarray):
        if value.ndim == 0:
            return plain_to_wire(value[()])
        if value.dtype.kind == "M":
            return w("Array", [plain_to_wire(x) for x in value])
        return plain_to_wire(value.tolist())
    if isinstance(value, (pd.Series, pd.DataFrame)):
        frame = value.to_frame() if isinstance(value, pd.Series) else value
        values = frame.values
        if values.dtype.kind == "M":
            values = frame.astype(object).values
        return plain_to_wire([frame.columns.tolist()] + [row.tolist() for row in values])
    if hostproxy._HAS_POLARS:
        pl = hostproxy.pl
        if isinstance(value, (pl.Series, pl.DataFrame)):
            frame = value.to_frame() if isinstance(value, pl.Series) else value
            return plain_to_wire([frame.columns] + [list(r) for r in frame.rows()])
    if isinstance(value, hostproxy.OfficeJsObject):
        return w(value._internal_typeName, value._internal_id, True)
    if hostproxy._HAS_COM and hostproxy.is_com_object(value):
        return w("COM_Object", hostproxy.serialize_com_object(value))
    if callable(value):
        return w("Python_Function", hostproxy.messaging.register_callable(value), True)
    return w("String", str(value))


@pytest.fixture
def plain():
    return plain_to_wire


def same_wire(a: Any, b: Any) -> bool:
    """Equal with types kept apart (1, 1.0 and True differ) and NaN equal to NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_wire(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_wire(x, y) for x, y in zip(a, b))
    return a == b


@pytest.fixture
def same():
    return same_wire
