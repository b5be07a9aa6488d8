"""Serializer.to_wire and Serializer.from_wire: the wire value format."""

from __future__ import annotations

import base64
import binascii
import collections
import datetime as dt
import decimal
import enum
import math
import re

import numpy as np
import pandas as pd
import pytest

from qelvora_master.python_server.qelvora import hostproxy
from wire_rules import describe, run_child

Serializer = hostproxy.Serializer
UTC = dt.timezone.utc
PLUS2 = dt.timezone(dt.timedelta(hours=2))
ID = re.compile(r"pyfunc_[0-9a-f]{8}_\d+")


def W(tag, value, spec=False):
    return {"type": tag, "value": value, "isSpec": spec}


class Color(enum.IntEnum):
    RED = 1


class Text(str):
    pass


class CallableText(str):
    def __call__(self):
        return 1


class CallableList(list):
    def __call__(self):
        return 1


class FalsyZone(dt.tzinfo):
    """A zone of UTC+02:00 whose object is false in a Boolean test."""

    def utcoffset(self, moment):
        return dt.timedelta(hours=2)

    def dst(self, moment):
        return dt.timedelta(0)

    def tzname(self, moment):
        return "falsy"

    def __bool__(self):
        return False


TO_WIRE = [
    # value, expected wire value
    (None, W("Null", None)),
    (True, W("Bool", True)),
    (np.bool_(False), W("Bool", False)),
    (1, W("Int", 1)),
    (Color.RED, W("Int", 1)),
    (2**70, W("Int", 2**70)),
    (2.5, W("Float", 2.5)),
    (np.float64(0.25), W("Float", 0.25)),
    (float("inf"), W("Float", float("inf"))),
    (float("nan"), W("Float", float("nan"))),
    # numpy numbers stay numbers
    (np.int64(-3), W("Int", -3)),
    (np.uint8(200), W("Int", 200)),
    (np.float32(0.5), W("Float", 0.5)),
    (np.float16(1.5), W("Float", 1.5)),
    ("x", W("String", "x")),
    ("", W("String", "")),
    # an aware moment is sent in UTC; a naive one as it is
    (dt.datetime(2024, 5, 1, 12, 0, tzinfo=PLUS2), W("Date", "2024-05-01T10:00:00+00:00")),
    (dt.datetime(2024, 5, 1, 12, 0, tzinfo=FalsyZone()), W("Date", "2024-05-01T10:00:00+00:00")),
    (pd.Timestamp(dt.datetime(2024, 5, 1, 12, 0, tzinfo=FalsyZone())), W("Date", "2024-05-01T10:00:00+00:00")),
    (dt.datetime(2024, 5, 1, 1, 2, 3, 4), W("Date", "2024-05-01T01:02:03.000004")),
    (dt.datetime(1, 1, 1), W("Date", "0001-01-01T00:00:00")),
    (dt.date(2024, 2, 29), W("Date", "2024-02-29")),
    (pd.Timestamp("2024-03-31 03:30:00.000000001", tz="Europe/Berlin"), W("Date", "2024-03-31T01:30:00.000000001+00:00")),
    (pd.Timestamp("2024-01-01 10:00"), W("Date", "2024-01-01T10:00:00")),
    # numpy moments: ISO text at microsecond precision, NaT without value
    (np.datetime64("2024-01-01T00:00:00.123456789"), W("Date", "2024-01-01T00:00:00.123456")),
    (np.datetime64("1969-12-31T23:59:59.9999995", "ns"), W("Date", "1969-12-31T23:59:59.999999")),
    (np.datetime64("2024-03", "M"), W("Date", "2024-03-01T00:00:00.000000")),
    (np.datetime64("NaT"), W("Date", None)),
    (pd.NaT, W("Date", None)),
    (b"", W("Bytes", "")),
    (b"\x00\xffhi", W("Bytes", "AP9oaQ==")),
    (bytearray(b"ab"), W("Bytes", "YWI=")),
    (memoryview(b"abc"), W("Bytes", "YWJj")),
    ((1, "a"), W("Array", [W("Int", 1), W("String", "a")])),
    ([], W("Array", [])),
    ([[None]], W("Array", [W("Array", [W("Null", None)])])),
    ({"k": 1, 2: [True]}, W("Dict", {"k": W("Int", 1), 2: W("Array", [W("Bool", True)])})),
    # no rule of their own: their text
    ({1, 2}, W("String", "{1, 2}")),
    (dt.time(10, 30), W("String", "10:30:00")),
    (decimal.Decimal("1.10"), W("String", "1.10")),
    (1 + 2j, W("String", "(1+2j)")),
    (np.complex128(1j), W("String", "1j")),
    # earlier rules win over "callable"
    (CallableText("t"), W("String", CallableText("t"))),
    (CallableList([1]), W("Array", [W("Int", 1)])),
    # numpy arrays: nested arrays of their elements
    (np.array([[1, 2], [3, 4]]), W("Array", [W("Array", [W("Int", 1), W("Int", 2)]),
                                             W("Array", [W("Int", 3), W("Int", 4)])])),
    (np.array([True, False]), W("Array", [W("Bool", True), W("Bool", False)])),
    (np.array(["2024-01-01", "NaT"], dtype="M8[s]"), W("Array", [W("Date", "2024-01-01T00:00:00.000000"),
                                                              W("Date", None)])),
    (np.array(7), W("Int", 7)),
]


# (ids without an object's address: every worker process of a run collects the same ids)
@pytest.mark.parametrize("value, expected", TO_WIRE, ids=[re.sub(r" at 0x[0-9a-f]+", "", repr(v))[:40] for v, _ in TO_WIRE])
def test_to_wire(value, expected, same):
    assert same(Serializer.to_wire(value), expected)


def test_to_wire_keeps_the_text_object_and_plain_numbers():
    text = Text("sub")
    assert Serializer.to_wire(text)["value"] is text
    assert type(Serializer.to_wire(Color.RED)["value"]) is int
    assert type(Serializer.to_wire(np.float64(1.5))["value"]) is float
    assert list(Serializer.to_wire(1)) == ["type", "value", "isSpec"]
    assert Serializer.to_wire(value=3) == W("Int", 3)


def test_cells_are_independent_plain_dicts():
    # Cells of one kind are made from one shared template: changing one cell
    # must not reach another cell, a later result or the template.
    first = Serializer.to_wire([1.5, 2.5, "a"])
    cells = first["value"]
    assert all(type(c) is dict for c in cells)
    cells[0]["value"] = 9.0
    cells[0]["extra"] = 1
    del cells[1]["isSpec"]
    cells[2]["type"] = "Changed"
    assert cells[1] == {"type": "Float", "value": 2.5}
    assert list(cells[0]) == ["type", "value", "isSpec", "extra"]
    again = Serializer.to_wire([1.5, 2.5, "a"])
    assert again == W("Array", [W("Float", 1.5), W("Float", 2.5), W("String", "a")])
    assert [list(c) for c in again["value"]] == [["type", "value", "isSpec"]] * 3
    assert Serializer.to_wire(3.0) == W("Float", 3.0)


def test_received_collections_go_back_by_value(bridge):
    arr = bridge.OfficeJsArray(4)
    arr.extend([1, "a"])
    d = bridge.OfficeJsDict(5)
    d["x"] = arr
    wire = Serializer.to_wire(d)
    assert wire == W("Dict", {"x": W("Array", [W("Int", 1), W("String", "a")])})
    assert "id" not in wire["value"]["x"]


def test_references_and_callables(bridge):
    assert Serializer.to_wire(bridge.GetSetting) == W("Function", 2, True)
    back = Serializer.from_wire(Serializer.to_wire(bridge.GetSetting))
    assert type(back).__name__ == "Function" and back is not bridge.GetSetting
    assert (back._internal_id, back._internal_typeName) == (2, "Function")

    class Thing:
        def method(self):
            return "m"

    for fn in (lambda: 1, Thing().method, Thing, len):
        first, second = Serializer.to_wire(fn), Serializer.to_wire(fn)
        assert first["type"] == "Python_Function" and first["isSpec"] is True
        # every conversion registers anew
        assert ID.fullmatch(first["value"]) and first["value"] != second["value"]
        assert bridge.messaging.get_callable(first["value"]) is fn
        assert bridge.messaging.get_callable(second["value"]) is fn
        assert Serializer.from_wire(first) is fn


def test_to_wire_passes_on_conversion_errors():
    class BadText:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        Serializer.to_wire([1, BadText()])


def test_to_wire_refuses_runaway_nesting():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        Serializer.to_wire(deep)
    looped = []
    looped.append(looped)
    with pytest.raises(RecursionError):
        Serializer.to_wire(looped)


# Each case runs in a child process: on a fault it overflows the C stack.
# The child leaves by os._exit, so that the values are never freed (numpy
# frees nested object arrays recursively itself).
RUNAWAY_SETUP = """
import os
import numpy as np
import pandas as pd
from qelvora_master.python_server.qelvora import hostproxy

def result(value):
    try:
        return hostproxy.Serializer.to_wire(value)
    except RecursionError:
        return "RecursionError"

def holding_itself(container, index):
    if isinstance(container, pd.DataFrame):
        container.iat[index] = container
    else:
        container[index] = container
    return container

def nested_arrays(depth):
    value = None
    for _ in range(depth):
        outer = np.empty(1, dtype=object)
        outer[0] = value
        value = outer
    return value
"""

RUNAWAY = {
    # a masked element is a 0-d masked array whose element is itself
    "masked element": ("np.ma.array([1.0, 2.0], mask=[0, 1])[1]", W("Null", None)),
    "fully masked 0-d array": ("np.ma.array(1.5, mask=True)", W("Null", None)),
    "masked elements in containers": (
        "[np.ma.masked, np.array([np.ma.masked], dtype=object), pd.Series([np.ma.masked], dtype=object, name='s')]",
        W("Array", [W("Null", None), W("Array", [W("Null", None)]),
                    W("Array", [W("Array", [W("String", "s")]), W("Array", [W("Null", None)])])])),
    "object array holding itself": ("holding_itself(np.empty(1, dtype=object), 0)", "RecursionError"),
    "0-d object array holding itself": ("holding_itself(np.empty((), dtype=object), ())", "RecursionError"),
    "series holding itself": ("holding_itself(pd.Series([0], dtype=object), 0)", "RecursionError"),
    "frame holding itself": ("holding_itself(pd.DataFrame({'a': [0]}, dtype=object), (0, 0))", "RecursionError"),
    "frame of mixed columns holding itself": (
        "holding_itself(pd.DataFrame({'a': pd.Series([0], dtype=object), 'b': [1.5]}), (0, 0))", "RecursionError"),
    "200,000 nested one-element object arrays": ("nested_arrays(200_000)", "RecursionError"),
}


@pytest.mark.parametrize("name", list(RUNAWAY))
def test_runaway_values_end_in_recursion_error_not_a_crash(name, same):
    source, expected = RUNAWAY[name]
    proc = run_child(RUNAWAY_SETUP + f"value = {source}\nprint(repr(result(value)), flush=True)\nos._exit(0)\n")
    assert proc.returncode == 0, describe(proc)
    got = eval(proc.stdout.strip(), {"nan": float("nan")})
    assert same(got, expected), got


def test_runaway_values_on_a_thread_with_a_small_stack_end_in_recursion_error():
    # A level of frame nesting takes several times the C stack of a level of
    # list nesting: the recursion limit alone let a 256 KiB stack run out.
    proc = run_child(RUNAWAY_SETUP + """
import threading
values = [holding_itself(pd.DataFrame({'a': [0]}, dtype=object), (0, 0)),
          holding_itself(pd.Series([0], dtype=object), 0), nested_arrays(5_000)]
deep = []
for _ in range(5_000):
    deep = [deep]
values.append(deep)
results = []
threading.stack_size(256 * 1024)
worker = threading.Thread(target=lambda: results.extend(result(v) for v in values))
worker.start()
worker.join()
print(results, flush=True)
os._exit(0)
""")
    assert proc.returncode == 0, describe(proc)
    assert proc.stdout.strip() == str(["RecursionError"] * 4)


def test_a_list_that_shrinks_while_converting_is_read_to_its_end(bridge, monkeypatch):
    items = [1, None, 2, 3, 4]

    def register(fn):
        del items[2:]  # runs while the list is being walked
        return "pyfunc_00000000_1"

    monkeypatch.setattr(bridge.messaging, "register_callable", register, raising=False)
    items[1] = print
    wire = Serializer.to_wire(items)
    assert [w["type"] for w in wire["value"]] == ["Int", "Python_Function"]


# ------------------------------------------------------------------ frames

def test_frame_rows_with_missing_values_zones_and_objects(same):
    frame = pd.DataFrame(
        {
            "x": [1.5, np.nan],
            "n": [1, 2],
            "when": pd.to_datetime(["2024-06-01 12:00", None]).tz_localize("Europe/Berlin"),
            "naive": pd.to_datetime(["2024-01-01 00:00:00.5", None]),
            "obj": ["a", None],
        },
        index=["r1", "r2"],
    )
    expected = W("Array", [
        W("Array", [W("String", c) for c in ["x", "n", "when", "naive", "obj"]]),
        W("Array", [W("Float", 1.5), W("Int", 1), W("Date", "2024-06-01T10:00:00+00:00"),
                    W("Date", "2024-01-01T00:00:00.500000"), W("String", "a")]),
        W("Array", [W("Float", float("nan")), W("Int", 2), W("Date", None), W("Date", None), W("Float", float("nan"))]),
    ])
    assert same(Serializer.to_wire(frame), expected)


def test_frame_shapes(same):
    assert same(Serializer.to_wire(pd.DataFrame({"a": [], "b": []})),
                W("Array", [W("Array", [W("String", "a"), W("String", "b")])]))
    assert same(Serializer.to_wire(pd.Series([1, 2], name="s")),
                W("Array", [W("Array", [W("String", "s")]), W("Array", [W("Int", 1)]), W("Array", [W("Int", 2)])]))
    # numeric columns share pandas' own interleaved type: ints beside floats are floats
    assert same(Serializer.to_wire(pd.DataFrame({"i": [1], "f": [0.5]})),
                W("Array", [W("Array", [W("String", "i"), W("String", "f")]),
                            W("Array", [W("Float", 1.0), W("Float", 0.5)])]))


def test_datetime_only_frames_send_moments_not_counts(same):
    moments = pd.Series(pd.to_datetime(["2024-01-01 00:00:00.000000001", None])).astype("M8[ns]")
    expected = W("Array", [W("Array", [W("Int", 0)]),
                           W("Array", [W("Date", "2024-01-01T00:00:00.000000001")]),
                           W("Array", [W("Date", None)])])
    assert same(Serializer.to_wire(moments.to_frame()), expected)
    assert same(Serializer.to_wire(moments.to_frame().assign(x=1))["value"][1]["value"][0],
                W("Date", "2024-01-01T00:00:00.000000001"))


def test_a_frame_of_datetime_columns_in_mixed_units_reads_each_in_its_own(same):
    # pandas' values array would bring 1500 to nanoseconds, past their range
    frame = pd.DataFrame({
        "ns": pd.Series([dt.datetime(2024, 1, 1, 0, 0, 0, 1), None]).astype("M8[ns]"),
        "s": pd.Series([dt.datetime(1500, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59)]).astype("M8[s]"),
        "ms": pd.Series([dt.datetime(1, 1, 1), None]).astype("M8[ms]"),
    })
    assert same(Serializer.to_wire(frame), W("Array", [
        W("Array", [W("String", "ns"), W("String", "s"), W("String", "ms")]),
        W("Array", [W("Date", "2024-01-01T00:00:00.000001"), W("Date", "1500-01-01T00:00:00"),
                    W("Date", "0001-01-01T00:00:00")]),
        W("Array", [W("Date", None), W("Date", "9999-12-31T23:59:59"), W("Date", None)]),
    ]))


N = 6
STAMPS = pd.date_range("1969-12-31 23:59:58.5", periods=N, freq="1234567891ns")


def _pandas_cases():
    rng = np.random.default_rng(3)
    far = np.array(["0001-01-01", "9999-12-31T23:59:59", "1970-01-01", "2000-02-29", "1900-03-01", "NaT"],
                   dtype="M8[s]")
    return {
        "floats": pd.DataFrame({"a": rng.random(N), "b": [np.nan, 1, -0.0, np.inf, 2, 3]}),
        "int_and_float": pd.DataFrame({"a": np.arange(N), "b": rng.random(N)}),
        "ints": pd.DataFrame({"a": np.arange(N, dtype=np.int8), "b": np.arange(N, dtype=np.uint64) * 2**61}),
        "bool_and_int": pd.DataFrame({"a": [True, False] * 3, "b": np.arange(N)}),
        "float32": pd.DataFrame({"a": np.linspace(0, 1, N, dtype=np.float32)}),
        "float16_and_text": pd.DataFrame({"a": np.linspace(0, 1, N, dtype=np.float16), "b": list("abcdef")}),
        "mixed": pd.DataFrame({"f": rng.random(N), "i": np.arange(N), "s": ["x", None, "z", "w", "v", "u"],
                               "t": STAMPS}),
        "stamps_ns": pd.DataFrame({"t": STAMPS}),
        "stamps_mixed_units": pd.DataFrame({"ns": STAMPS, "s": far, "us": STAMPS.as_unit("us")}),
        "stamps_us_with_nat": pd.DataFrame({"t": pd.to_datetime(["2024-01-01 10:00:00.5", None, "1900-01-01",
                                                                 "2024-02-29", "9999-12-31", None],
                                                                format="ISO8601")}),
        "far_seconds": pd.DataFrame({"t": far, "x": np.arange(N)}),
        "zone": pd.DataFrame({"t": pd.date_range("2024-03-31 00:30", periods=N, freq="37min", tz="Europe/Berlin"),
                              "x": np.arange(N)}),
        "zone_only": pd.DataFrame({"t": pd.date_range("2024-10-27 00:30", periods=N, freq="37min",
                                                      tz="Europe/Berlin")}),
        "zone_ns": pd.DataFrame({"t": STAMPS.tz_localize("Asia/Kolkata"), "x": np.arange(N)}),
        "objects": pd.DataFrame({"o": [1, "a", None, [1, 2], {"k": dt.date(2024, 1, 1)}, np.int32(4)],
                                 "i": np.arange(N)}),
        "text_only": pd.DataFrame({"s": ["a", None, "c", "d", "e", "f"]}),
        "text_with_na": pd.DataFrame({"s": pd.array(["a", None, "c", "d", "e", "f"], dtype="string"),
                                      "x": np.arange(N)}),
        "categorical": pd.DataFrame({"c": pd.Categorical(["a", "b", "a", None, "b", "a"]), "x": np.arange(N)}),
        "categorical_ints": pd.DataFrame({"c": pd.Categorical([1, 2, 1, None, 2, 1])}),
        "nullable_ints": pd.DataFrame({"c": pd.array([1, None, 3, 4, 5, 6], dtype="Int64"), "x": rng.random(N)}),
        "durations": pd.DataFrame({"d": pd.to_timedelta(np.arange(N), unit="s"), "x": np.arange(N)}),
        "complex": pd.DataFrame({"c": np.arange(N) * 1j}),
        "duplicate_labels": pd.DataFrame([[1, "a"], [2, "b"]], columns=["x", "x"]),
        "label_tuples": pd.DataFrame([[1, 2.5]], columns=pd.MultiIndex.from_tuples([("a", 1), ("b", 2)])),
        "no_rows_objects": pd.DataFrame({"a": pd.Series([], dtype=object), "b": pd.Series([], dtype=float)}),
        "no_columns": pd.DataFrame(index=range(3)),
        "numpy_scalars_in_objects": pd.DataFrame({"o": pd.Series(
            [np.int64(3), np.float32(0.5), np.datetime64("2024-01-01"), np.bool_(True),
             pd.Timestamp("2024-01-01", tz="UTC"), pd.NaT], dtype=object)}),
    }


PANDAS_CASES = _pandas_cases()


@pytest.mark.parametrize("name", list(PANDAS_CASES))
def test_pandas_frames_convert_as_the_plain_rules_do(name, plain, same):
    frame = PANDAS_CASES[name]
    assert same(Serializer.to_wire(frame), plain(frame))
    if frame.shape[1]:
        assert same(Serializer.to_wire(frame.iloc[:, 0]), plain(frame.iloc[:, 0]))


ARRAYS = {
    "ints_2d": np.arange(6).reshape(2, 3),
    "strided_3d": np.arange(24).reshape(2, 3, 4)[:, ::2, ::-1],
    "float32": np.linspace(0, 1, 4, dtype=np.float32),
    "uint64": np.array([1, 2**64 - 1], dtype=np.uint64),
    "big_endian": np.array([1, -2], dtype=">i4"),
    "objects": np.array([1, "a", None, print], dtype=object),
    "texts": np.array(["a", "bc"]),
    "bytes": np.array([b"x"], dtype="S1"),
    "long_double": np.array([1.5], dtype=np.longdouble),
    "complex": np.array([1 + 2j]),
    "durations": np.array([1], dtype="m8[s]"),
    "empty_2d": np.zeros((0, 3)),
    "moments_ns": np.array(["2024-01-01T00:00:00.123456789", "NaT", "1969-12-31T23:59:59.9999999"], dtype="M8[ns]"),
    "moments_months": np.array(["2024-03", "NaT"], dtype="M8[M]"),
    "moments_days": np.array(["2024-01-01", "0001-01-01"], dtype="M8[D]"),
    "moments_hours": np.array(["2024-01-01T10"], dtype="M8[h]"),
    "moments_far": np.array([10**17], dtype="M8[s]"),
    # counts at both ends of int64 (the far end of NaT): no overflow on the way to numpy's text
    "moments_int64_ends_ns": np.array([-(2**63) + 1, 2**63 - 1], dtype="i8").view("M8[ns]"),
    "moments_int64_ends_ms": np.array([-(2**63) + 1, 2**63 - 1], dtype="i8").view("M8[ms]"),
    "moments_int64_ends_s": np.array([-(2**63) + 1, 2**63 - 1], dtype="i8").view("M8[s]"),
    "moments_int64_ends_days": np.array([-(2**63) + 1, 2**63 - 1], dtype="i8").view("M8[D]"),
    "moments_ten_seconds": np.array([1, 2], dtype="M8[10s]"),
    "moments_byte_swapped": np.array(["2098-01-01T00:00:01", "NaT"], dtype=">M8[s]"),
    "moments_byte_swapped_years": np.array(["2098", "NaT"], dtype=">M8[Y]"),
    "moments_masked": np.ma.array(np.array([["2024", "2025"], ["NaT", "1999"]], dtype="M8[Y]"),
                                  mask=[[True, False], [False, True]]),
    "zero_dim_float": np.array(2.5),
}


@pytest.mark.parametrize("name", list(ARRAYS))
def test_numpy_arrays_convert_as_the_plain_rules_do(name, plain, same, bridge):
    value = ARRAYS[name]
    ours, theirs = Serializer.to_wire(value), plain(value)
    if name == "objects":  # callables get a new id at every conversion
        assert ours["value"][3]["type"] == theirs["value"][3]["type"] == "Python_Function"
        ours["value"][3] = theirs["value"][3] = None
    assert same(ours, theirs)


needs_polars = pytest.mark.skipif(not hostproxy._HAS_POLARS, reason="polars is not installed")


def _polars_cases():
    pl = hostproxy.pl
    return {
        "mixed_with_nulls": pl.DataFrame({
            "f": [1.5, None, 3.0], "i": [1, 2, None], "u": pl.Series([1, 2, 3], dtype=pl.UInt64),
            "s": ["a", None, "c"], "b": [True, None, False], "d": [dt.date(2024, 1, 1), None, dt.date(1, 1, 1)],
            "t": [dt.datetime(2024, 1, 1, 1, 2, 3, 456789), None, dt.datetime(1969, 12, 31, 23, 59, 59)],
            "tz": pl.Series([dt.datetime(2024, 1, 1, 12), None, dt.datetime(2024, 6, 1)])
            .dt.replace_time_zone("Europe/Berlin"),
        }),
        "numbers": pl.DataFrame({"f": [1.5, float("nan"), 3.0], "f32": pl.Series([0.1, 0.2, 0.3], dtype=pl.Float32),
                                 "i8": pl.Series([1, -2, 3], dtype=pl.Int8), "b": [True, False, True]}),
        "nested": pl.DataFrame({"l": [[1, 2], None, []], "st": [{"a": 1}, {"a": None}, None],
                                "dur": [dt.timedelta(1), None, dt.timedelta(seconds=1)]}),
        "empty": pl.DataFrame({"a": pl.Series([], dtype=pl.Float64)}),
    }


@needs_polars
@pytest.mark.parametrize("name", ["mixed_with_nulls", "numbers", "nested", "empty"])
def test_polars_frames_convert_as_the_plain_rules_do(name, plain, same):
    frame = _polars_cases()[name]
    assert same(Serializer.to_wire(frame), plain(frame))
    assert same(Serializer.to_wire(frame.to_series(0)), plain(frame.to_series(0)))


@needs_polars
def test_polars_rows():
    frame = hostproxy.pl.DataFrame({"a": [1, None], "b": ["x", "y"]})
    assert Serializer.to_wire(frame) == W("Array", [
        W("Array", [W("String", "a"), W("String", "b")]),
        W("Array", [W("Int", 1), W("String", "x")]),
        W("Array", [W("Null", None), W("String", "y")]),
    ])


def test_without_polars_its_frames_are_not_recognised(monkeypatch):
    class Frame:
        def __str__(self):
            return "a frame"

    monkeypatch.setattr(hostproxy, "_HAS_POLARS", False)
    monkeypatch.setattr(hostproxy, "pl", None)
    assert Serializer.to_wire(Frame()) == W("String", "a frame")


# --------------------------------------------------------------- from_wire

def _reference(value):
    return (type(value).__name__, value._internal_id, value._internal_typeName)


FROM_WIRE = [
    # wire value, expected Python value (compared with its type)
    (W("Null", 5), None),
    (W("Bool", "x"), True),
    (W("Bool", 0), False),
    (W("Int", 2.9), 2),
    (W("Int", "12"), 12),
    (W("Float", 3), 3.0),
    (W("Float", "1.5"), 1.5),
    (W("String", 5), "5"),
    (W("String", None), "None"),
    (W("Date", "2024-01-01"), dt.datetime(2024, 1, 1)),
    (W("Date", "2024-01-01T10:00:00+00:00"), dt.datetime(2024, 1, 1, 10, tzinfo=UTC)),
    (W("Date", "2024-01-01T00:00:00.123456"), dt.datetime(2024, 1, 1, 0, 0, 0, 123456)),
    (W("Date", "not a date"), "not a date"),
    (W("Date", None), None),
    (W("Date", 5), 5),
    (W("Bytes", "aGk="), b"hi"),
    (W("Bytes", "a*G!k="), b"hi"),
    (W("Bytes", ""), b""),
    (W("Bytes", None), b""),
    ({"type": "Bytes"}, b""),
    ({}, "None"),
    (W("Mystery", 7), "7"),
    (W("COM_Object", {"a": 1}), "{'a': 1}"),
    (W("Python_Function", "pyfunc_00000000_999"), None),
]


@pytest.mark.parametrize("wire, expected", FROM_WIRE, ids=[str(w)[:50] for w, _ in FROM_WIRE])
def test_from_wire(wire, expected, monkeypatch):
    monkeypatch.setattr(hostproxy, "_HAS_COM", False)
    value = Serializer.from_wire(wire)
    assert type(value) is type(expected) and value == expected


def test_from_wire_containers_and_references():
    value = Serializer.from_wire({"type": "Array", "id": 3, "value": [
        W("Int", 1),
        {"type": "Dict", "id": 4, "value": {"k": W("Range", "9", True)}},
        {"type": "Array", "id": 5, "value": None},
    ]})
    assert isinstance(value, hostproxy.OfficeJsArray) and value._internal_id == 3
    assert value[0] == 1
    assert isinstance(value[1], hostproxy.OfficeJsDict) and value[1]._internal_id == 4
    assert _reference(value[1]["k"]) == ("Range", 9, "Range")
    assert isinstance(value[2], hostproxy.OfficeJsArray) and list(value[2]) == []
    assert Serializer.from_wire(wire={"type": "Dict", "id": 1, "value": {}}) == {}


@pytest.mark.parametrize("wire, error", [
    (None, TypeError),
    (collections.OrderedDict(type="Int", value=1), TypeError),
    ({"type": "Array", "id": 1, "value": [{"type": "Array", "id": 2, "value": [collections.OrderedDict(type="Int")]}]},
     TypeError),
    ({"type": "Array", "id": 1, "value": [{"type": "Dict", "id": 2, "value": {"k": [1]}}]}, TypeError),
    (Serializer.to_wire([1, 2]), TypeError),  # an array needs its id
    ({"type": "Array", "id": True, "value": []}, TypeError),
    ({"type": "Dict", "id": 1, "value": [1]}, AttributeError),
    (W("Int", "abc"), ValueError),
    (W("Int", None), TypeError),
    (W("Float", None), TypeError),
    (W("Python_Function", 5), TypeError),
    ({"value": "x", "isSpec": True}, ValueError),
    ({"value": 3, "isSpec": True}, TypeError),  # a reference needs its type name
    (W("Bytes", "abc"), binascii.Error),
], ids=lambda v: str(v)[:40])
def test_from_wire_errors(wire, error):
    with pytest.raises(error):
        Serializer.from_wire(wire)


def test_from_wire_names_the_argument_for_a_dict_subclass_at_any_depth(bridge):
    received = bridge.OfficeJsDict(1)
    received.update(W("Int", 1))
    with pytest.raises(TypeError, match=r"'wire'.*expected dict, got JsDict"):
        Serializer.from_wire(received)
    nested = {"type": "Dict", "id": 1, "value": {"a": {"type": "Array", "id": 2, "value": [received]}}}
    with pytest.raises(TypeError, match=r"'wire'.*expected dict, got JsDict"):
        Serializer.from_wire(nested)


def test_round_trips(bridge):
    for value in [None, True, 3, 2.5, "s", b"\x00\x01", dt.datetime(2024, 1, 1, 10, tzinfo=UTC),
                  dt.datetime(2024, 1, 1, 10, 0, 0, 5)]:
        assert Serializer.from_wire(Serializer.to_wire(value)) == value
    moment = Serializer.from_wire(Serializer.to_wire(np.datetime64("2024-05-06T07:08:09.123456789")))
    assert moment == dt.datetime(2024, 5, 6, 7, 8, 9, 123456)
    assert Serializer.from_wire(Serializer.to_wire(np.datetime64("NaT"))) is None
    assert Serializer.from_wire(Serializer.to_wire(dt.date(2024, 1, 2))) == dt.datetime(2024, 1, 2)


# ------------------------------------------------ rules reached through the class

def test_nested_values_go_through_the_class_attribute(monkeypatch):
    original_to, original_from = Serializer.to_wire, Serializer.from_wire
    seen_to, seen_from = [], []

    def to_wire(value):
        seen_to.append(value)
        return original_to(value)

    def from_wire(wire):
        seen_from.append(wire["type"])
        return original_from(wire)

    monkeypatch.setattr(Serializer, "to_wire", staticmethod(to_wire))
    monkeypatch.setattr(Serializer, "from_wire", staticmethod(from_wire))
    assert Serializer.to_wire([1, {"k": (2,)}]) == W("Array", [W("Int", 1), W("Dict", {"k": W("Array", [W("Int", 2)])})])
    assert seen_to == [[1, {"k": (2,)}], 1, {"k": (2,)}, (2,), 2]
    seen_to.clear()
    frame = pd.DataFrame({"a": [1]})
    assert Serializer.to_wire(frame) == W("Array", [W("Array", [W("String", "a")]), W("Array", [W("Int", 1)])])
    assert seen_to[1] == [["a"], [1]]
    Serializer.from_wire({"type": "Array", "id": 1, "value": [W("Int", 1), {"type": "Array", "id": 2, "value": []}]})
    assert seen_from == ["Array", "Int", "Array"]


# ------------------------------------------------------------------- COM

class ComThing:
    def __init__(self, key):
        self.key = key


@pytest.fixture
def com(monkeypatch):
    """COM support as the package's COM module gives it on Windows."""
    probed = []

    def is_com_object(obj):
        probed.append(obj)
        return isinstance(obj, ComThing)

    monkeypatch.setattr(hostproxy, "_HAS_COM", True)
    monkeypatch.setattr(hostproxy, "is_com_object", is_com_object, raising=False)
    monkeypatch.setattr(hostproxy, "serialize_com_object", lambda obj: {"com": obj.key})
    monkeypatch.setattr(hostproxy, "deserialize_com_object", lambda value: ComThing(value["com"]))
    return probed


def test_com_values_with_com_support(com, addin, bridge):
    assert Serializer.to_wire(ComThing("wb")) == W("COM_Object", {"com": "wb"})
    assert Serializer.from_wire(W("COM_Object", {"com": "ws"})).key == "ws"
    # a proxy is a reference before any COM probe can read its attributes
    assert Serializer.to_wire(bridge.Excel) == W("Excel", 1, True)
    assert bridge.Excel not in com and addin.requests == []


def test_com_values_without_com_support(monkeypatch):
    monkeypatch.setattr(hostproxy, "_HAS_COM", False)
    monkeypatch.delattr(hostproxy, "is_com_object", raising=False)
    assert Serializer.to_wire(ComThing("wb"))["type"] == "String"
    assert Serializer.from_wire(W("COM_Object", "payload")) == "payload"
    ref = Serializer.from_wire(W("COM_Object", "3", True))
    assert _reference(ref) == ("COM_Object", 3, "COM_Object")


def test_base64_matches_the_standard_library():
    for n in range(0, 20):
        data = bytes(range(250, 250 - n, -1))
        assert Serializer.to_wire(data)["value"] == base64.b64encode(data).decode("ascii")
        assert Serializer.from_wire(Serializer.to_wire(data)) == data
    assert math.isnan(Serializer.from_wire(W("Float", "nan")))


# ------------------------------------------------------------------ missing values and durations

NA = W("Null", None)


def rows(wire):
    return [[(c["type"], c["value"]) for c in row["value"]] for row in wire["value"][1:]]


def test_pandas_na_is_an_empty_cell_and_nullable_columns_keep_their_type(same):
    assert same(Serializer.to_wire(pd.NA), NA)
    assert same(Serializer.to_wire([1, pd.NA]), W("Array", [W("Int", 1), NA]))
    frame = pd.DataFrame({"qty": [1, None, 3], "name": ["a", "b", None]}).convert_dtypes()
    assert rows(Serializer.to_wire(frame)) == [[("Int", 1), ("String", "a")], [("Null", None), ("String", "b")],
                                               [("Int", 3), ("Null", None)]]
    # alone, or beside a numpy float column, an integer column stays integers
    assert rows(Serializer.to_wire(frame[["qty"]])) == [[("Int", 1)], [("Null", None)], [("Int", 3)]]
    assert rows(Serializer.to_wire(frame["qty"])) == [[("Int", 1)], [("Null", None)], [("Int", 3)]]
    assert rows(Serializer.to_wire(frame[["qty"]].assign(f=0.5)))[1] == [("Null", None), ("Float", 0.5)]


@pytest.mark.parametrize("dtype, values, cells", [
    ("Int64", [2**62, None], [("Int", 2**62), ("Null", None)]),
    ("UInt8", [255, None], [("Int", 255), ("Null", None)]),
    ("boolean", [True, None], [("Bool", True), ("Null", None)]),
    ("Float64", [0.5, None], [("Float", 0.5), ("Null", None)]),
    ("string", ["x", None], [("String", "x"), ("Null", None)]),
])
def test_nullable_columns_alone_and_beside_others(dtype, values, cells):
    column = pd.array(values, dtype=dtype)
    for frame in (pd.DataFrame({"c": column}), pd.DataFrame({"c": column, "o": ["p", "q"]}),
                  pd.DataFrame({"c": column, "k": pd.Categorical(["p", "q"])})):
        assert [r[0] for r in rows(Serializer.to_wire(frame))] == cells
    assert [W(*c) for c in cells] == Serializer.to_wire(list(column))["value"]


class SpelledDelta(dt.timedelta):
    def __str__(self):
        return f"{self.seconds // 3600} hours"


class KeptDelta(dt.timedelta):
    pass


DURATION_TEXT = [
    # value, the text (str of the same datetime.timedelta where it can hold it)
    (np.timedelta64(34200, "s"), "9:30:00"),
    (np.timedelta64(34200000000000, "ns"), "9:30:00"),
    (np.timedelta64(3, "D"), "3 days, 0:00:00"),
    (np.timedelta64(1, "W"), "7 days, 0:00:00"),
    (np.timedelta64(-1, "us"), "-1 day, 23:59:59.999999"),
    (np.timedelta64(1500, "ms"), "0:00:01.500000"),
    (np.timedelta64(15, "m"), "0:15:00"),
    (np.timedelta64(25, "h"), "1 day, 1:00:00"),
    (np.timedelta64(2, "10s"), "0:00:20"),
    # beyond microseconds: the fewest digits of 9, 12, 15, 18 that hold it
    (np.timedelta64(1, "ns"), "0:00:00.000000001"),
    (np.timedelta64(1000, "ps"), "0:00:00.000000001"),
    (np.timedelta64(1000000, "ps"), "0:00:00.000001"),
    (np.timedelta64(-1, "as"), "-1 day, 23:59:59.999999999999999999"),
    (np.timedelta64(7, "fs"), "0:00:00.000000000000007"),
    # beyond datetime.timedelta's range: more days
    (np.timedelta64(2**63 - 1, "s"), "106751991167300 days, 15:30:07"),
    (np.timedelta64(-(2**63) + 1, "W"), "-64563604257983430649 days, 0:00:00"),
    # no fixed length: numpy's own text
    (np.timedelta64(3, "M"), "3 months"),
    (np.timedelta64(1, "Y"), "1 years"),
    (np.timedelta64(5), "5 generic time units"),
    (dt.timedelta(days=-2, microseconds=5), "-2 days, 0:00:00.000005"),
    # pandas' durations and other timedelta subclasses: their own text
    (pd.Timedelta(hours=9, minutes=30), "0 days 09:30:00"),
    (pd.Timedelta(1500, "ns"), "0 days 00:00:00.000001500"),
    (pd.Timestamp("2024-03-03 06:00") - pd.Timestamp("2024-03-01"), "2 days 06:00:00"),
    (pd.Timedelta(days=-1, nanoseconds=1), "-1 days +00:00:00.000000001"),
    (SpelledDelta(hours=2), "2 hours"),
    (KeptDelta(days=1, seconds=5), "1 day, 0:00:05"),
]


@pytest.mark.parametrize("value, text", DURATION_TEXT, ids=[repr(v) for v, _ in DURATION_TEXT])
def test_durations_give_their_text_alone_and_in_arrays(value, text):
    assert Serializer.to_wire(value) == W("String", text)
    assert Serializer.to_wire([value])["value"] == [W("String", text)]
    if isinstance(value, np.timedelta64):
        pair = np.array([value, value])
        pair[1] = np.timedelta64("NaT")
        assert Serializer.to_wire(pair)["value"] == [W("String", text), NA]
    else:
        # wherever it sits: in a dict, an object array, an object column
        assert Serializer.to_wire({"d": value})["value"] == {"d": W("String", text)}
        assert Serializer.to_wire(np.array([value, None], dtype=object))["value"] == [W("String", text), NA]
        column = pd.DataFrame({"d": pd.Series([value, "x"], dtype=object), "n": [1, 2]})
        assert rows(Serializer.to_wire(column))[0] == [("String", text), ("Int", 1)]


@pytest.mark.parametrize("nat", [np.timedelta64("NaT"), np.timedelta64("NaT", "ns"), np.timedelta64("NaT", "M")])
def test_a_missing_duration_is_an_empty_cell(nat):
    assert Serializer.to_wire(nat) == NA


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_a_duration_column_gives_the_same_cells_alone_and_beside_others(unit):
    column = pd.Series(pd.to_timedelta(["9:30:00", None, "-1 days"])).astype(f"m8[{unit}]")
    expected = [("String", "9:30:00"), ("Null", None), ("String", "-1 day, 0:00:00")]
    for value in (column, column.to_frame("d"), pd.DataFrame({"d": column, "t": ["a", "b", "c"]}),
                  pd.DataFrame({"d": column, "x": [1, 2, 3]}), pd.DataFrame({"d": column, "k": pd.Categorical(list("abc"))})):
        assert [r[0] for r in rows(Serializer.to_wire(value))] == expected
    assert [(w["type"], w["value"]) for w in Serializer.to_wire(column.to_numpy())["value"]] == expected
