"""Speed of the wire value format: hostproxy's Serializer against a plain
Python version of the same rules, and the path of a result to the kernel's
socket against orjson alone, measured in the same run.

Figures (one line each: ours, the baseline, the ratio, the goal, met or not):

1. to_wire of a 1,000 x 1,000 list of floats, against the plain rules
   (goal: at least 5 times faster);
2. to_wire of a 100,000 x 10 data frame (float, int, text and Timestamp
   columns), against the plain rules (goal: at least 5 times faster);
3. from_wire of a 1,000 x 1,000 "Array" (with ids), against the plain rules
   (goal: at least 3 times faster);
4. to_wire plus the kernel's encoder (what its send path writes: orjson's
   UTF-8 bytes) against orjson.dumps of the same wire values built
   beforehand, the wire format's own floor, for the list of floats and for
   the frame (goal: at most 2.0 times the baseline);
5. for reference, the parts of 4 against the same baseline: to_wire alone
   (its result freed inside the timing, as it is in 4), the encoder alone,
   and to_wire plus the former text encoder `json_dumps`;
6. `np.array` of a 5,000 x 4 range argument (an "Array" of row "Array"s
   read with from_wire, as a worksheet function receives it) against
   `np.array` of the same rows as plain lists (goal: at most 2.0 times the
   baseline); for reference `np.asarray` and `copy.deepcopy` of both.

Usage: python bench/wire_values.py [--quick]
"""

from __future__ import annotations

import base64
import copy
import datetime as dt
import gc
import sys
import time
import uuid

import numpy as np
import orjson
import pandas as pd

from qelvora_master.python_server.qelvora import hostproxy

Serializer = hostproxy.Serializer


def kernel_encoders():
    """The kernel's send-path encoder (what it writes to the socket: orjson's
    UTF-8 bytes) and its text encoder `json_dumps`."""
    from qelvora_master.python_server import kernel
    return kernel._encode_message, kernel.json_dumps


# --------------------------------------------------------------------------
# The same rules in plain Python

class PlainMessaging:
    def __init__(self):
        self._guid = uuid.uuid4().hex
        self._registry = {}
        self._next = 1

    def register_callable(self, fn):
        cid = f"pyfunc_{self._guid[:8]}_{self._next}"
        self._next += 1
        self._registry[cid] = fn
        return cid

    def get_callable(self, cid):
        return self._registry.get(cid)

    def send_request_sync(self, req, timeout=30.0):
        raise RuntimeError("No send handler registered")


plain_messaging = PlainMessaging()


class PlainArray(list):
    def __new__(cls, object_id):
        if type(object_id) is not int:
            raise TypeError("object_id")
        return list.__new__(type("JsArray", (cls,), {"__module__": "qelvora"}))

    def __init__(self, object_id):
        if type(object_id) is not int:
            raise TypeError("object_id")
        super().__init__()
        object.__setattr__(self, "_internal_id", object_id)
        object.__setattr__(self, "_internal_typeName", "Array")
        object.__setattr__(self, "_msg_guid", plain_messaging._guid)
        object.__setattr__(self, "_typ", "officejs_array")
        object.__setattr__(self, "_internal_cache", {})

    def __del__(self):
        try:
            plain_messaging.send_request_sync({"method": "DEL", "name": "__del__", "caller": self._internal_id})
        except Exception:
            pass


class PlainDict(dict):
    def __new__(cls, object_id):
        if type(object_id) is not int:
            raise TypeError("object_id")
        return dict.__new__(type("JsDict", (cls,), {"__module__": "qelvora"}))

    def __init__(self, object_id):
        super().__init__()
        object.__setattr__(self, "_internal_id", object_id)


class PlainSerializer:
    @staticmethod
    def to_wire(value):
        if value is None:
            return {"type": "Null", "value": None, "isSpec": False}
        if isinstance(value, (bool, np.bool_)):
            return {"type": "Bool", "value": bool(value), "isSpec": False}
        if isinstance(value, (int, np.integer)):
            return {"type": "Int", "value": int(value), "isSpec": False}
        if isinstance(value, (float, np.floating)):
            return {"type": "Float", "value": float(value), "isSpec": False}
        if isinstance(value, str):
            return {"type": "String", "value": value, "isSpec": False}
        if value is pd.NaT:
            return {"type": "Date", "value": None, "isSpec": False}
        if isinstance(value, (dt.datetime, dt.date, pd.Timestamp, np.datetime64)):
            if isinstance(value, np.datetime64):
                text = None if np.isnat(value) else str(np.datetime_as_string(value, unit="us"))
            else:
                if isinstance(value, dt.datetime) and value.tzinfo:
                    value = value.astimezone(dt.timezone.utc)
                text = value.isoformat()
            return {"type": "Date", "value": text, "isSpec": False}
        if isinstance(value, (bytes, bytearray, memoryview)):
            return {"type": "Bytes", "value": base64.b64encode(bytes(value)).decode("ascii"), "isSpec": False}
        if isinstance(value, (list, tuple)):
            return {"type": "Array", "value": [PlainSerializer.to_wire(x) for x in value], "isSpec": False}
        if isinstance(value, dict):
            return {"type": "Dict", "value": {k: PlainSerializer.to_wire(x) for k, x in value.items()},
                    "isSpec": False}
        if isinstance(value, (pd.Series, pd.DataFrame)):
            frame = value.to_frame() if isinstance(value, pd.Series) else value
            rows = [frame.columns.tolist()]
            for row in frame.values:
                rows.append(row.tolist())
            return PlainSerializer.to_wire(rows)
        if callable(value):
            return {"type": "Python_Function", "value": plain_messaging.register_callable(value), "isSpec": True}
        return {"type": "String", "value": str(value), "isSpec": False}

    @staticmethod
    def from_wire(wire):
        if type(wire) is not dict:
            raise TypeError("wire")
        t = wire.get("type")
        value = wire.get("value")
        if t == "Null":
            return None
        if t == "Bool":
            return bool(value)
        if t in ("Int", "Float"):
            return float(value) if t == "Float" else int(value)
        if t == "String":
            return str(value)
        if t == "Date":
            try:
                return dt.datetime.fromisoformat(value)
            except Exception:
                return value
        if t == "Bytes":
            return base64.b64decode(value or b"")
        if t == "Array":
            arr = PlainArray(wire.get("id"))
            arr.extend(PlainSerializer.from_wire(x) for x in (value or []))
            return arr
        if t == "Dict":
            d = PlainDict(wire.get("id"))
            d.update({k: PlainSerializer.from_wire(x) for k, x in (value or {}).items()})
            return d
        if t == "Python_Function":
            return plain_messaging.get_callable(value)
        return str(value)


# --------------------------------------------------------------------------
# Measuring

def timed(fn) -> float:
    """Wall time of one call, without the garbage collector; the result is
    dropped outside the timing."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
    finally:
        gc.enable()
    del result
    return elapsed


def compare(runs: int, ours, baseline) -> tuple[float, float]:
    """Shortest times of `runs` alternating calls of both, so that both meet
    the same state of the machine and its memory."""
    best_ours = best_base = float("inf")
    for _ in range(runs):
        best_ours = min(best_ours, timed(ours))
        best_base = min(best_base, timed(baseline))
    return best_ours, best_base


def report(label: str, ours: float, baseline: float, goal: float | None, faster: bool) -> None:
    """One figure. With `faster`, the ratio is baseline / ours and the goal a
    least; otherwise it is ours / baseline and the goal a most."""
    ratio = baseline / ours if faster else ours / baseline
    if goal is None:
        verdict = "for reference"
    else:
        met = ratio >= goal if faster else ratio <= goal
        verdict = f"goal {'>=' if faster else '<='} {goal:.1f}: {'met' if met else 'NOT met'}"
    print(f"{label:<52} ours {ours * 1000:8.1f} ms   baseline {baseline * 1000:8.1f} ms   "
          f"ratio {ratio:5.2f}   {verdict}")


def make_frame(rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(7)
    return pd.DataFrame({
        "price": rng.random(rows),
        "qty": rng.integers(0, 1000, rows),
        "ratio": rng.random(rows) * 100,
        "code": rng.integers(-50, 50, rows),
        "name": [f"item {i}" for i in range(rows)],
        "region": rng.choice(["north", "south", "east", "west"], rows),
        "opened": pd.date_range("2024-01-01", periods=rows, freq="37s"),
        "closed": pd.date_range("2023-06-01 09:30", periods=rows, freq="1234567us"),
        "weight": rng.random(rows),
        "rank": np.arange(rows),
    })


def main() -> None:
    quick = "--quick" in sys.argv
    runs = 2 if quick else 5
    size = 300 if quick else 1000
    frame_rows = 20_000 if quick else 100_000
    encode, text_encode = kernel_encoders()

    grid = np.random.default_rng(1).random((size, size)).tolist()
    frame = make_frame(frame_rows)
    array_wire = {"type": "Array", "id": 1, "isSpec": False, "value": [
        {"type": "Array", "id": 2 + i, "isSpec": False,
         "value": [{"type": "Float", "value": x, "isSpec": False} for x in row]}
        for i, row in enumerate(grid)]}

    # The native conversions give what the plain rules give.
    assert Serializer.to_wire(grid[:3]) == PlainSerializer.to_wire(grid[:3])
    assert Serializer.to_wire(frame.head(50)) == PlainSerializer.to_wire(frame.head(50))
    small = {"type": "Array", "id": 1, "value": array_wire["value"][:3]}
    assert [list(r) for r in Serializer.from_wire(small)] == [list(r) for r in PlainSerializer.from_wire(small)]

    print(f"wire values (best of {runs} alternating runs, garbage collector paused while timing)")
    if quick:
        print("--quick: smaller sizes than the goals are set for; the verdicts are only indicative")
    print("1-3: ratio = plain rules / ours (times faster); 4-5: ratio = ours / orjson.dumps of the wire values")
    report(f"1. to_wire   {size} x {size} list of floats",
           *compare(runs, lambda: Serializer.to_wire(grid), lambda: PlainSerializer.to_wire(grid)), 5.0, True)
    report(f"2. to_wire   {frame_rows:,} x 10 data frame",
           *compare(runs, lambda: Serializer.to_wire(frame), lambda: PlainSerializer.to_wire(frame)), 5.0, True)
    report(f"3. from_wire {size} x {size} Array with ids",
           *compare(runs, lambda: Serializer.from_wire(array_wire), lambda: PlainSerializer.from_wire(array_wire)),
           3.0, True)

    # 4 and 5: the baseline encodes wire values built beforehand.
    for label, value in ((f"{size} x {size} floats", grid), (f"{frame_rows:,} x 10 frame", frame)):
        wire = Serializer.to_wire(value)
        assert encode(wire) == orjson.dumps(wire)  # the kernel writes orjson's own bytes
        report(f"4. to_wire + kernel encoder, {label}",
               *compare(runs, lambda: encode(Serializer.to_wire(value)), lambda: orjson.dumps(wire)), 2.0, False)
        report("5.   of which to_wire (result freed)",
               *compare(runs, lambda: [Serializer.to_wire(value)] and None, lambda: orjson.dumps(wire)), None, False)
        report("5.   of which the kernel encoder",
               *compare(runs, lambda: encode(wire), lambda: orjson.dumps(wire)), None, False)
        report("5.   to_wire + former text encoder json_dumps",
               *compare(runs, lambda: text_encode(Serializer.to_wire(value)), lambda: orjson.dumps(wire)), None, False)
        del wire

    # 6: numpy over a range argument. Its rows are array proxies, each of a
    # class of its own; the baseline is the same rows as plain lists.
    rows = 1000 if quick else 5000
    range_wire = {"type": "Array", "id": 1, "isSpec": False, "value": [
        {"type": "Array", "id": 2 + r, "isSpec": False,
         "value": [{"type": "Float", "value": float(r * 4 + c), "isSpec": False} for c in range(4)]}
        for r in range(rows)]}
    rng = Serializer.from_wire(range_wire)
    plain = [list(r) for r in rng]
    assert np.array_equal(np.array(rng), np.array(plain)) and np.array(rng).dtype == np.array(plain).dtype
    # a runs-long comparison: single calls take a few milliseconds
    numpy_runs = runs * 4
    report(f"6. np.array of a {rows:,} x 4 range argument",
           *compare(numpy_runs, lambda: np.array(rng), lambda: np.array(plain)), 2.0, False)
    report("6.   np.asarray of the same",
           *compare(numpy_runs, lambda: np.asarray(rng), lambda: np.asarray(plain)), None, False)
    report("6.   copy.deepcopy of the same",
           *compare(numpy_runs, lambda: copy.deepcopy(rng), lambda: copy.deepcopy(plain)), None, False)


if __name__ == "__main__":
    main()
