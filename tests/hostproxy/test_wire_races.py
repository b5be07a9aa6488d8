"""Conversions while the value changes or Python code looks at the result.

A frame may change size while it converts (another thread, a hook that
reading it runs), and the lists being built may be seen by any Python code
that runs meanwhile (an element's ``__str__``, a thread walking
``gc.get_objects()``). Each such case runs in a child process: the faults
these tests look for are crashes.
"""

from __future__ import annotations

import pandas as pd
import pytest

from qelvora_master.python_server.qelvora import hostproxy
from timing import GROWTH, check_growth, cpu_time, least_times
from wire_rules import describe, run_child

Serializer = hostproxy.Serializer

needs_polars = pytest.mark.skipif(not hostproxy._HAS_POLARS, reason="polars is not installed")

CHILD_SETUP = """
import datetime as dt
import gc
import os
import sys
import threading

import numpy as np
import pandas as pd
from qelvora_master.python_server.qelvora import hostproxy

to_wire = hostproxy.Serializer.to_wire
from_wire = hostproxy.Serializer.from_wire

def body(wire):
    # The cells of each row after the header, as plain values.
    rows = [[cell["value"] for cell in row["value"]] for row in wire["value"]]
    return rows[0], rows[1:]

def finish(message="ok"):
    print(message, flush=True)
    os._exit(0)
"""

# ------------------------------------------------- frames that change size

# Each script checks every result: rows as wide as the header, and every
# row holding values the frame held in that row (or an ordinary error).
RESIZE = {
    "pandas: another thread drops rows, object columns": """
N = 4000
def make():
    columns = {f"o{j}": pd.Series([f"{j}:{i}" for i in range(N)], dtype=object) for j in range(3)}
    columns.update({f"f{j}": np.arange(N, dtype=float) for j in range(60)})
    return pd.DataFrame(columns)

def check(wire):
    header, rows = body(wire)
    assert len(rows) in (N, N // 2), len(rows)
    for i, row in enumerate(rows):
        assert row[:3] == [f"{j}:{i}" for j in range(3)] and row[3:] == [float(i)] * 60, (i, row[:5])
""",
    "pandas: another thread drops rows, datetime columns": """
N = 4000
BASE = np.datetime64("2000-01-01T00:00:00", "s")
def make():
    return pd.DataFrame({f"d{j}": BASE + np.arange(N).astype("m8[D]") for j in range(60)})

def check(wire):
    header, rows = body(wire)
    assert len(rows) in (N, N // 2), len(rows)
    for i, row in enumerate(rows):
        day = str((BASE + np.timedelta64(i, "D")).astype("M8[s]")).replace(" ", "T")
        assert row == [day] * 60, (i, row[:3], day)
""",
}

RESIZE_DRIVER = """
sys.setswitchinterval(1e-6)
changed = errors = 0
for _ in range(25):
    frame = make()
    go = threading.Event()
    def drop(frame=frame):
        go.wait()
        frame.drop(index=frame.index[N // 2:], inplace=True)
    dropper = threading.Thread(target=drop)
    dropper.start()
    go.set()
    try:
        wire = to_wire(frame)
    except RuntimeError as e:
        assert "changed size" in str(e), e
        errors += 1
    else:
        check(wire)
    dropper.join()
finish()
"""


@pytest.mark.parametrize("name", list(RESIZE))
def test_a_frame_another_thread_shrinks_sends_only_values_it_held(name):
    proc = run_child(CHILD_SETUP + RESIZE[name] + RESIZE_DRIVER)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", describe(proc)


RESIZE_BY_HOOK = {
    # pandas deep-copies `attrs` into whatever it derives from a frame
    "attrs whose deepcopy shrinks the frame": """
class Shrinker:
    busy = False
    def __init__(self, frame):
        self.frame = frame
    def __deepcopy__(self, memo):
        if not self.busy and len(self.frame) > 1:
            self.busy = True
            self.frame.drop(index=self.frame.index[1:], inplace=True)
        return self

frame = pd.DataFrame({"o": pd.Series([f"o{i}" for i in range(N)], dtype=object), "f": np.arange(N, dtype=float)})
frame.attrs["hook"] = Shrinker(frame)
values = frame
""",
    "a series' attrs whose deepcopy shrinks it": """
class Shrinker:
    busy = False
    def __init__(self, series):
        self.series = series
    def __deepcopy__(self, memo):
        if not self.busy and len(self.series) > 1:
            self.busy = True
            self.series.drop(index=self.series.index[1:], inplace=True)
        return self

values = pd.Series([f"o{i}" for i in range(N)], dtype=object, name="o")
values.attrs["hook"] = Shrinker(values)
""",
    "a subclass whose index reports more rows": """
class Tall(pd.DataFrame):
    @property
    def index(self):
        return pd.RangeIndex(1_000_000)

values = Tall({"o": pd.Series([f"o{i}" for i in range(N)], dtype=object), "f": np.arange(N, dtype=float)})
""",
}

RESIZE_BY_HOOK_DRIVER = """
try:
    wire = to_wire(values)
except RuntimeError as e:
    finish(f"error: {e}")
header, rows = body(wire)
assert 1 <= len(rows) <= N, len(rows)
for i, row in enumerate(rows):
    assert row[0] == f"o{i}" and row[1:] in ([], [float(i)]), (i, row)
finish(f"rows {len(rows)}")
"""


@pytest.mark.parametrize("name", list(RESIZE_BY_HOOK))
def test_a_frame_that_changes_while_it_is_read_is_never_read_past_its_columns(name):
    proc = run_child(CHILD_SETUP + "N = 5000\n" + RESIZE_BY_HOOK[name] + RESIZE_BY_HOOK_DRIVER)
    assert proc.returncode == 0, describe(proc)
    # pandas reads a frame's own columns, whatever its index says or its
    # attrs' hooks do meanwhile: all the rows it held when it was taken
    assert proc.stdout.strip() == "rows 5000", describe(proc)


@needs_polars
def test_a_polars_frame_another_thread_extends_sends_only_rows_it_held():
    proc = run_child(CHILD_SETUP + """
import polars as pl
sys.setswitchinterval(1e-6)
frame = pl.DataFrame({"f": np.arange(2000, dtype=float), "s": [str(i) for i in range(2000)]})
chunk = frame.clone()
done = threading.Event()
def grow():
    while not done.is_set() and frame.height < 100_000:
        frame.extend(chunk)
grower = threading.Thread(target=grow)
grower.start()
results = 0
while grower.is_alive() or results < 3:
    try:
        wire = to_wire(frame)
    except RuntimeError as e:
        assert "changed size" in str(e) or "borrow" in str(e), e
        continue
    header, rows = body(wire)
    assert header == ["f", "s"] and len(rows) % 2000 == 0, (header, len(rows))
    for i, (f, s) in enumerate(rows):
        assert f == float(i % 2000) and s == str(i % 2000), (i, f, s)
    results += 1
done.set()
grower.join()
finish()
""")
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", describe(proc)


# --------------------------------------- lists seen while they are built

WALKERS = """
sys.setswitchinterval(1e-6)

def walk():
    # What a leak finder or a memory monitor does: every list's items.
    for o in gc.get_objects():
        if isinstance(o, list):
            for item in o:
                type(item)

class Walker:
    def __str__(self):
        walk()
        return "walked"
    def __float__(self):
        walk()
        return 1.0
    def __hash__(self):
        return 1
    def __eq__(self, other):
        return self is other

stop = threading.Event()
def monitor():
    while not stop.is_set():
        walk()
def start_monitor():
    # after the value is made: pandas' constructors can meet the tuple fault
    # described at `convert` too
    threading.Thread(target=monitor, daemon=True).start()

def from_wire_walking():
    # a number whose float() walks, in arrays of arrays
    cells = [{"type": "Float", "value": Walker()}] + [{"type": "String", "value": str(i)} for i in range(200)]
    row = {"type": "Array", "value": cells, "isSpec": False, "id": 7}
    back = from_wire({"type": "Array", "value": [row, {"type": "Array", "value": [row, row], "id": 8}], "id": 9})
    assert back[1][1][:2] == [1.0, "0"], back[1][1][:2]

objs = [Walker() for _ in range(4)] + [dt.time(i % 24, i % 60) for i in range(200)]
def check(wire):
    text = repr(wire)
    assert "walked" in text or "Array" in text

def convert(value):
    # The interpreter builds `tuple(iterable)` in place and fails with
    # SystemError when a thread holds it through gc.get_objects() meanwhile
    # (pandas' `shape` does that while a frame gives its values). That error
    # is raised in the library's own Python code and reaches the caller as
    # an ordinary exception; one raised by the conversion itself is a fault.
    try:
        return to_wire(value)
    except SystemError as e:
        tb = e.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        where = tb.tb_frame.f_code.co_filename
        if "tupleobject.c" not in str(e) or not any(f"{os.sep}{lib}{os.sep}" in where for lib in ("pandas", "numpy", "polars")):
            raise
        return None
"""

CONTAINERS = {
    "list": "objs",
    "tuple": "tuple(objs)",
    "object array": "np.array(objs, dtype=object)",
    "2-D object array": "np.array(objs, dtype=object).reshape(2, -1)",
    "series of objects": "pd.Series(objs, dtype=object)",
    "frame of objects and numbers": "pd.DataFrame({'o': pd.Series(objs, dtype=object), 'f': np.arange(len(objs), dtype=float)})",
    "frame of objects only": "pd.DataFrame({'o': pd.Series(objs, dtype=object), 'p': pd.Series(objs[::-1], dtype=object)})",
    "frame with a category column": "pd.DataFrame({'c': pd.Categorical(objs), 'o': pd.Series(objs, dtype=object)})",
    "frame of complex numbers": "pd.DataFrame({'z': np.arange(len(objs)) * 1j, 'c': pd.Categorical(range(len(objs)))})",
    "polars objects": "__import__('polars').DataFrame({'o': __import__('polars').Series(objs, dtype=__import__('polars').Object)})",
    "wire arrays back to lists": "'from_wire'",
}


@pytest.mark.parametrize("name", list(CONTAINERS))
def test_no_list_is_seen_half_built(name):
    if name == "polars objects" and not hostproxy._HAS_POLARS:
        pytest.skip("polars is not installed")
    proc = run_child(CHILD_SETUP + WALKERS + f"""
value = {CONTAINERS[name]}
start_monitor()
for _ in range(3):
    if isinstance(value, str):
        from_wire_walking()
    elif (wire := convert(value)) is not None:
        check(wire)
stop.set()
finish()
""")
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", describe(proc)


# ----------------------------------------------------- wide frames, attrs

@pytest.mark.timed
def test_wide_frames_with_attrs_convert_in_linear_time():
    # pandas deep-copies `attrs` into every column it hands out: a frame of n
    # columns with n attrs took time n * n
    def frame(n):
        columns = {f"c{j}": [1.0, 2.0, 3.0] for j in range(n)}
        columns["t"] = ["a", "b", "c"]
        f = pd.DataFrame(columns)
        f.attrs = {f"c{j}": f"the text of column {j}" for j in range(n)}
        return f

    n = 1000
    small, grown = frame(n), frame(GROWTH * n)
    for f in (small, grown):
        assert len(Serializer.to_wire(f)["value"][1]["value"]) == len(f.columns)
    check_growth(*least_times([lambda: cpu_time(lambda: Serializer.to_wire(small)),
                               lambda: cpu_time(lambda: Serializer.to_wire(grown))]))
