"""The wire value rules written out in plain Python, the yardstick for the
native conversions (``Serializer.to_wire``), and the pieces the tests that
compare the two share. Imported by the tests and by the child processes that
run the comparisons whose failure may be a crash of the process.
"""

from __future__ import annotations

import base64
import datetime as dt
import math
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from qelvora_master.python_server.qelvora import hostproxy

HERE = Path(__file__).resolve().parent


def plain_to_wire(value: Any) -> dict:
    """The wire value of ``value`` by the rules, one test after another."""
    def w(tag, v, spec=False):
        return {"type": tag, "value": v, "isSpec": spec}

    # pandas' missing value is an empty cell like None
    if value is None or value is pd.NA:
        return w("Null", None)
    if isinstance(value, (bool, np.bool_)):
        return w("Bool", bool(value))
    # a numpy duration is an integer to numpy, but never an "Int"
    if isinstance(value, np.timedelta64):
        return numpy_duration_wire(value)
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
        # any tzinfo object sets the offset, also one that is false in a Boolean test
        if isinstance(value, dt.datetime) and value.tzinfo is not None:
            value = value.astimezone(dt.timezone.utc)
        return w("Date", value.isoformat())
    # datetime.timedelta and its subclasses (pandas' Timedelta among them):
    # the text of the value itself
    if isinstance(value, dt.timedelta):
        return w("String", str(value))
    if isinstance(value, (bytes, bytearray, memoryview)):
        return w("Bytes", base64.b64encode(bytes(value)).decode("ascii"))
    if isinstance(value, (list, tuple)):
        return w("Array", [plain_to_wire(x) for x in value])
    if isinstance(value, dict):
        return w("Dict", {k: plain_to_wire(x) for k, x in value.items()})
    # numpy's masked element is a missing value (it is a 0-d array whose
    # element is itself)
    if value is np.ma.masked:
        return w("Null", None)
    if isinstance(value, np.ndarray):
        if value.ndim == 0:
            return plain_to_wire(value[()])
        if value.dtype.kind in "Mm":
            return w("Array", [plain_to_wire(x) for x in value])
        return plain_to_wire(value.tolist())
    if isinstance(value, (pd.Series, pd.DataFrame)):
        frame = value.to_frame() if isinstance(value, pd.Series) else value
        if any(_boxed_by_column(d) for d in frame.dtypes):
            # nullable and duration columns: every column's cells as the
            # column itself boxes them (a duration column's as numpy durations)
            columns = [list(frame.iloc[:, j].to_numpy()) if frame.dtypes.iloc[j].kind == "m"
                       else list(frame.iloc[:, j].array.astype(object)) for j in range(frame.shape[1])]
            return plain_to_wire([frame.columns.tolist()] + [list(row) for row in zip(*columns)])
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


def _boxed_by_column(dtype) -> bool:
    """Durations and pandas' nullable numbers and booleans, which a frame's
    `values` would turn into counts of nanoseconds, floats and NaN."""
    if isinstance(dtype, np.dtype):
        return dtype.kind == "m"
    array_type = dtype.construct_array_type()
    return issubclass(array_type, (pd.arrays.IntegerArray, pd.arrays.FloatingArray, pd.arrays.BooleanArray))


# attoseconds in one unit of each duration unit of a fixed length
_ATTOSECONDS = {"W": 7 * 86400 * 10**18, "D": 86400 * 10**18, "h": 3600 * 10**18, "m": 60 * 10**18, "s": 10**18,
                "ms": 10**15, "us": 10**12, "ns": 10**9, "ps": 10**6, "fs": 10**3, "as": 1}


def numpy_duration_wire(value: np.timedelta64) -> dict:
    """A numpy duration: NaT is Null; a duration of a fixed length is the
    text ``str`` gives for a ``datetime.timedelta`` of it, extended beyond
    that type's range (more days) and precision (the fraction with 9, 12, 15
    or 18 digits, the fewest that hold it exactly); years, months and
    durations without a unit have no fixed length and give numpy's text."""
    if np.isnat(value):
        return {"type": "Null", "value": None, "isSpec": False}
    unit, count = np.datetime_data(value.dtype)
    if unit not in _ATTOSECONDS:
        return {"type": "String", "value": str(value), "isSpec": False}
    return {"type": "String", "value": duration_text(int(value.astype("i8")) * count * _ATTOSECONDS[unit]),
            "isSpec": False}


def duration_text(attoseconds: int) -> str:
    days, rest = divmod(attoseconds, 86400 * 10**18)
    seconds, fraction = divmod(rest, 10**18)
    text = f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"
    if fraction:
        digits = next(d for d in (6, 9, 12, 15, 18) if fraction % 10 ** (18 - d) == 0)
        text += f".{fraction // 10 ** (18 - digits):0{digits}d}"
    if days:
        text = f"{days} day{'s' if abs(days) != 1 else ''}, {text}"
    return text


def same_wire(a: Any, b: Any) -> bool:
    """Equal with types kept apart (1, 1.0 and True differ), NaN equal to NaN
    and -0.0 apart from 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_wire(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_wire(x, y) for x, y in zip(a, b))
    return a == b


def run_child(source: str, timeout: float = 240.0) -> subprocess.CompletedProcess:
    """Runs Python ``source`` in a child process of the test's interpreter,
    with this folder importable, and returns it finished. A crash of the
    child (a signal) shows as a negative return code, not as the end of the
    test run; faulthandler writes the crashing stack to its stderr."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(HERE), env.get("PYTHONPATH", "")) if p)
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", source], env=env, capture_output=True,
                          text=True, timeout=timeout)


def describe(proc: subprocess.CompletedProcess) -> str:
    return f"exit code {proc.returncode}\n--- stdout\n{proc.stdout[-4000:]}\n--- stderr\n{proc.stderr[-6000:]}"
