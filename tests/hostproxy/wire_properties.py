"""Differential properties of ``Serializer.to_wire``: over generated values,
the native conversion gives what the rules written out in plain Python
(``wire_rules.plain_to_wire``) give, or raises the same kind of error. And of
the values the add-in sends: copies and pickles of array and dict proxies
give what the same operations give for plain lists and dicts.

A fault of the native conversion may crash the process, so each property runs
in a child process of its own (``python -c "import wire_properties;
wire_properties.main(NAME)"``, see test_wire_property.py). The child writes a
short description of each value to its stderr before converting it, so that
the value that crashed it stands right above faulthandler's report.

Examples per property: a modest number each (``PROPERTIES``), or
``QELVORA_WIRE_EXAMPLES`` for all of them. The ordinary run is derandomized
(the same examples every run); ``QELVORA_WIRE_SEED`` asks for a random run
of that seed instead, for a longer search by hand, e.g.

    cd tests/hostproxy && QELVORA_WIRE_EXAMPLES=500 QELVORA_WIRE_SEED=7 \
        PYTHONPATH=. ../../.venv/bin/python -m wire_properties tables
"""

from __future__ import annotations

import copy
import datetime as dt
import gc
import math
import os
import pickle
import sys
import traceback
from typing import Any, Callable

import numpy as np
import pandas as pd
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from qelvora_master.python_server.qelvora import hostproxy
from wire_rules import plain_to_wire, same_wire

Serializer = hostproxy.Serializer

INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
NAT = INT64_MIN
TIME_UNITS = ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as"]
FRAME_TIME_UNITS = ["s", "ms", "us", "ns"]  # the units pandas keeps in a column


# ------------------------------------------------------------------ comparing

def _outcome(convert: Callable[[Any], dict], value: Any) -> tuple[str, Any]:
    try:
        return "value", _without_callable_ids(convert(value))
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # the kind of error is what is compared (polars' panics are BaseExceptions)
        return "error", type(exc)


def _without_callable_ids(wire: Any) -> Any:
    # every conversion registers a callable anew, under a new id
    if isinstance(wire, dict):
        if wire.get("type") == "Python_Function" and wire.get("isSpec") is True:
            return {**wire, "value": "pyfunc"}
        return {k: _without_callable_ids(v) for k, v in wire.items()}
    if isinstance(wire, list):
        return [_without_callable_ids(v) for v in wire]
    return wire


def _describe(value: Any) -> str:
    try:
        with np.printoptions(threshold=20), pd.option_context("display.max_rows", 6, "display.max_columns", 6):
            text = f"{type(value).__name__}: {value!r}"
    except Exception as exc:
        text = f"{type(value).__name__}: (no repr: {exc!r})"
    return text[:1500]


def check(value: Any) -> None:
    """The native conversion of ``value`` matches the plain rules."""
    os.write(2, f"\n--- converting {_describe(value)}\n".encode("utf-8", "replace"))
    theirs = _outcome(plain_to_wire, value)
    ours = _outcome(Serializer.to_wire, value)
    if ours[0] == theirs[0] == "value":
        assert same_wire(ours[1], theirs[1]), f"to_wire gave\n{ours[1]!r}\nthe rules give\n{theirs[1]!r}"
    else:
        assert ours == theirs, f"to_wire gave {ours!r}, the rules give {theirs!r}"


# ------------------------------------------------------------------ values

class FalsyZone(dt.tzinfo):
    """A fixed offset whose zone object is false in a Boolean test."""

    def __init__(self, offset: dt.timedelta):
        self._offset = offset

    def utcoffset(self, moment):
        return self._offset

    def dst(self, moment):
        return dt.timedelta(0)

    def tzname(self, moment):
        return "falsy"

    def __bool__(self):
        return False

    def __repr__(self):
        return f"FalsyZone({self._offset!r})"


offsets = st.timedeltas(min_value=dt.timedelta(hours=-23, minutes=-59, seconds=-59, microseconds=-999999),
                        max_value=dt.timedelta(hours=23, minutes=59, seconds=59, microseconds=999999))
# odd offsets (seconds, microseconds), zone objects that are false, real zones
tzinfos = st.one_of(st.none(), offsets.map(dt.timezone), offsets.map(FalsyZone), st.just(dt.timezone.utc),
                    st.timezones())

floats = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True),
    st.sampled_from([0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, math.inf, -math.inf, math.nan,
                     1.7976931348623157e308]),
)
ints = st.one_of(st.integers(), st.integers(min_value=-(2**200), max_value=2**200),
                 st.sampled_from([INT64_MIN, INT64_MAX, 2**64 - 1, 2**64, -(2**63) - 1]))


def _time_counts() -> st.SearchStrategy[int]:
    # both ends of a unit's range, NaT beside them, and anything between
    return st.one_of(st.sampled_from([NAT, NAT + 1, INT64_MAX, INT64_MAX - 1, 0, -1]),
                     st.integers(min_value=NAT, max_value=INT64_MAX),
                     st.integers(min_value=-(10**12), max_value=10**12))


@st.composite
def numpy_moments(draw) -> Any:
    kind = draw(st.sampled_from(["M8", "m8"]))
    unit = draw(st.sampled_from(TIME_UNITS + ["10s", "3D"]))
    scalar_type = np.datetime64 if kind == "M8" else np.timedelta64
    return scalar_type(draw(_time_counts()), unit)


scalar_dtypes = st.one_of(hnp.scalar_dtypes(), st.sampled_from([np.dtype(np.longdouble), np.dtype("U3"),
                                                                 np.dtype("S2"), np.dtype(">i4"),
                                                                 np.dtype("<f8"), np.dtype("c16")]))
numpy_scalars = st.one_of(
    scalar_dtypes.flatmap(lambda d: hnp.from_dtype(d)),
    numpy_moments(),
    st.just(np.ma.masked),
    st.builds(lambda x: np.ma.array([x, 0.0], mask=[1, 0])[0], floats),
    st.builds(lambda x, m: np.ma.array(x, mask=m), floats, st.booleans()),  # 0-d masked arrays
)


@st.composite
def datetimes(draw) -> Any:
    moment = draw(st.datetimes(timezones=tzinfos))
    kind = draw(st.sampled_from(["datetime", "date", "timestamp"]))
    if kind == "date":
        return moment.date()
    if kind == "timestamp":
        try:
            return pd.Timestamp(moment) + pd.Timedelta(draw(st.integers(0, 999)), "ns")
        except (OverflowError, ValueError):  # OutOfBoundsDatetime among them
            return moment
    return moment


class PlainDelta(dt.timedelta):
    """A subclass of the standard duration that keeps its text."""


class WordyDelta(dt.timedelta):
    """A subclass with a text of its own."""

    def __str__(self) -> str:
        return f"{self.total_seconds()!r} seconds"


# every duration: numpy's of every unit (numpy_moments), pandas' (to the
# nanosecond, beyond datetime.timedelta's precision), the standard one and
# its subclasses, with and without a text of their own
durations = st.one_of(
    numpy_moments().filter(lambda v: isinstance(v, np.timedelta64)),
    st.integers(-(2**63) + 1, 2**63 - 1).map(lambda n: pd.Timedelta(n, "ns")),
    st.timedeltas(),
    st.builds(lambda d, cls: cls(d.days, d.seconds, d.microseconds), st.timedeltas(),
              st.sampled_from([PlainDelta, WordyDelta])),
)

text = st.text(max_size=8)
scalars = st.one_of(st.none(), st.booleans(), ints, floats, text, st.binary(max_size=8), numpy_scalars,
                    datetimes(), st.just(pd.NaT), st.just(pd.NA), durations, st.decimals(allow_nan=True),
                    st.complex_numbers(), st.just(len), st.sets(st.integers(), max_size=3))

shapes = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=3)
array_dtypes = st.one_of(hnp.scalar_dtypes(), st.sampled_from(
    [np.dtype(object), np.dtype(">i4"), np.dtype(">f8"), np.dtype(np.longdouble), np.dtype("U2"), np.dtype("S2")]
    + [np.dtype(f"M8[{u}]") for u in TIME_UNITS] + [np.dtype(f"m8[{u}]") for u in TIME_UNITS]))


@st.composite
def numpy_arrays(draw) -> Any:
    dtype = draw(array_dtypes)
    shape = draw(shapes)
    if dtype.kind == "O":
        arr = draw(hnp.arrays(object, shape, elements=scalars))
    elif dtype.kind in "Mm":
        arr = np.array(draw(st.lists(_time_counts(), min_size=int(np.prod(shape)), max_size=int(np.prod(shape)))),
                       dtype="i8").reshape(shape).view(dtype)
    else:
        arr = draw(hnp.arrays(dtype, shape))
    layout = draw(st.sampled_from(["as is", "reversed", "masked", "fortran"]))
    if layout == "reversed" and arr.ndim:
        arr = arr[::-1]
    elif layout == "fortran":
        arr = np.asfortranarray(arr)
    elif layout == "masked":
        arr = np.ma.array(arr, mask=draw(hnp.arrays(bool, arr.shape)))
    return arr


# ------------------------------------------------------------------ frames

NULLABLE_KINDS = ["Int64", "Int8", "UInt64", "boolean", "Float64", "Float32", "string"]
COLUMN_KINDS = ["f8", "f4", "f2", "i8", "i1", "u8", "bool", "object", "text", "M8", "M8tz", "m8", "category",
                "complex"] + NULLABLE_KINDS


@st.composite
def pandas_column(draw, rows: int, kind: str) -> Any:
    if kind in ("f8", "f4", "f2", "i8", "i1", "u8", "complex"):
        return draw(hnp.arrays(np.dtype("c16" if kind == "complex" else kind), rows))
    if kind == "bool":
        return draw(hnp.arrays(bool, rows))
    if kind == "object":
        return pd.Series(draw(st.lists(scalars, min_size=rows, max_size=rows)), dtype=object)
    if kind == "text":
        return pd.Series(draw(st.lists(st.one_of(text, st.none()), min_size=rows, max_size=rows)), dtype=object)
    if kind == "string":
        return pd.array(draw(st.lists(st.one_of(text, st.none()), min_size=rows, max_size=rows)), dtype="string")
    if kind in NULLABLE_KINDS:
        info = np.iinfo(kind.lower()) if "Int" in kind else None
        cells = {"boolean": st.booleans(), "Float64": floats, "Float32": st.floats(width=32),
                 "string": text}.get(kind) or st.integers(int(info.min), int(info.max))
        return pd.array(draw(st.lists(st.one_of(cells, st.none(), st.just(pd.NA)), min_size=rows, max_size=rows)),
                        dtype=kind)
    if kind == "category":
        return pd.Categorical(draw(st.lists(st.sampled_from(["a", "b", None]), min_size=rows, max_size=rows)))
    unit = draw(st.sampled_from(FRAME_TIME_UNITS))
    counts = draw(st.lists(_time_counts(), min_size=rows, max_size=rows))
    if kind == "m8":
        return pd.Series(np.array(counts, dtype="i8").view(f"m8[{unit}]"))
    series = pd.Series(np.array(counts, dtype="i8").view(f"M8[{unit}]"))
    if kind == "M8tz":
        try:
            series = series.dt.tz_localize(draw(st.sampled_from(["UTC", "Europe/Berlin", "Asia/Kolkata"])))
        except (pd.errors.OutOfBoundsDatetime, NotImplementedError, ValueError):
            pass  # a moment the zone cannot hold: the column stays naive
    return series


labels = st.one_of(st.text(max_size=3), st.integers(-3, 3), st.none())


@st.composite
def pandas_frames(draw, kinds: st.SearchStrategy[str] = st.sampled_from(COLUMN_KINDS)) -> Any:
    rows = draw(st.integers(0, 5))
    ncols = draw(st.integers(1, 4))
    names = draw(st.lists(labels, min_size=ncols, max_size=ncols))
    columns = [draw(pandas_column(rows, draw(kinds))) for _ in range(ncols)]
    try:
        frame = pd.concat([pd.Series(c).reset_index(drop=True) for c in columns], axis=1)
    except (ValueError, OverflowError, pd.errors.OutOfBoundsDatetime):
        return pd.DataFrame()
    frame.columns = names
    if draw(st.booleans()):
        frame.index = draw(st.lists(labels, min_size=rows, max_size=rows))
    return frame


# datetime columns alone, in mixed units, some moments far from 1970
all_datetime_frames = pandas_frames(st.just("M8"))


@st.composite
def tables(draw) -> Any:
    frame = draw(st.one_of(pandas_frames(), all_datetime_frames))
    form = draw(st.sampled_from(["frame", "series", "polars frame", "polars series"]))
    if form == "series" and frame.shape[1]:
        return frame.iloc[:, 0]
    if form.startswith("polars") and hostproxy._HAS_POLARS:
        try:
            frame.columns = [f"c{i}" for i in range(frame.shape[1])]
            table = hostproxy.pl.from_pandas(frame)
        except Exception:
            return frame
        return table.to_series(0) if form == "polars series" and table.width else table
    return frame


@st.composite
def placed_columns(draw) -> tuple[Any, list]:
    """A nullable or duration column, and its cells as the values they hold
    (numpy durations for a duration column)."""
    rows = draw(st.integers(0, 4))
    column = pd.Series(draw(pandas_column(rows, draw(st.sampled_from(NULLABLE_KINDS + ["m8"])))))
    cells = list(column.to_numpy()) if column.dtype.kind == "m" else list(column.array.astype(object))
    return column, cells


def check_placements(drawn: tuple[Any, list]) -> None:
    """A column's cells are the wire values the plain rules give each cell
    alone, wherever the column sits: alone, as a frame, beside other columns
    (pandas would interleave those), as a numpy array, or as a list."""
    column, cells = drawn
    os.write(2, f"\n--- placing {_describe(column)}\n".encode("utf-8", "replace"))
    expected = [plain_to_wire(c) for c in cells]
    rows = len(cells)
    places = {"series": column, "frame": column.to_frame("c"),
              "beside text": pd.DataFrame({"c": column, "t": ["x"] * rows}),
              "beside floats": pd.DataFrame({"c": column, "f": [0.5] * rows}),
              "beside a category": pd.DataFrame({"c": column, "k": pd.Categorical(["x"] * rows)}),
              "beside a duration": pd.DataFrame({"c": column, "d": pd.Series(np.zeros(rows, "m8[s]"))})}
    for place, value in places.items():
        got = [row["value"][0] for row in Serializer.to_wire(value)["value"][1:]]
        assert same_wire(got, expected), f"{place}: to_wire gave\n{got!r}\nthe cells alone give\n{expected!r}"
        assert same_wire(plain_to_wire(value), Serializer.to_wire(value)), place
    assert same_wire(Serializer.to_wire(cells)["value"], expected)
    if column.dtype.kind == "m":
        assert same_wire(Serializer.to_wire(column.to_numpy())["value"], expected)


# ------------------------------------------------------------------ nesting

def nested(leaves: st.SearchStrategy) -> st.SearchStrategy:
    return st.recursive(leaves, lambda inner: st.one_of(
        st.lists(inner, max_size=4), st.lists(inner, max_size=3).map(tuple),
        st.dictionaries(st.one_of(text, st.integers()), inner, max_size=3),
        st.lists(inner, max_size=3).map(lambda xs: _object_array(xs)),
    ), max_leaves=12)


def _object_array(items: list) -> np.ndarray:
    arr = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        arr[i] = item
    return arr


@st.composite
def holding_themselves(draw) -> Any:
    """A container that holds itself, somewhere inside other values."""
    kind = draw(st.sampled_from(["list", "dict", "object array", "0-d object array", "series", "frame",
                                 "mixed frame"]))
    if kind == "list":
        inner: Any = [draw(scalars)]
        inner.append(inner)
    elif kind == "dict":
        inner = {"k": draw(scalars)}
        inner["self"] = inner
    elif kind == "object array":
        inner = np.empty(2, dtype=object)
        inner[0], inner[1] = draw(scalars), inner
    elif kind == "0-d object array":
        inner = np.empty((), dtype=object)
        inner[()] = inner
    elif kind == "series":
        inner = pd.Series([draw(scalars), 0], dtype=object)
        inner[1] = inner
    else:
        inner = pd.DataFrame({"a": pd.Series([0], dtype=object), "b": [1.5]}) if kind == "mixed frame" \
            else pd.DataFrame({"a": [0]}, dtype=object)
        inner.iat[0, 0] = inner
    for wrap in draw(st.lists(st.sampled_from(["list", "dict", "object array"]), max_size=3)):
        inner = [inner] if wrap == "list" else {"v": inner} if wrap == "dict" else _object_array([inner])
    return inner


# ------------------------------------------------------------------ proxy copies

copy_leaves = st.one_of(st.none(), st.booleans(), ints, floats, text, st.binary(max_size=8),
                        st.datetimes(timezones=st.sampled_from([None, dt.timezone.utc])), st.complex_numbers(),
                        st.decimals(allow_nan=True))


@st.composite
def proxy_trees(draw) -> Any:
    """Plain lists and dicts of values, some of them held twice, the outer one
    sometimes by itself."""
    tree = draw(st.recursive(copy_leaves, lambda inner: st.one_of(
        st.lists(inner, max_size=4), st.dictionaries(st.one_of(text, st.integers()), inner, max_size=3)),
        max_leaves=12).filter(lambda v: isinstance(v, (list, dict))))
    inner = [v for v in (tree.values() if isinstance(tree, dict) else tree) if isinstance(v, (list, dict))]
    extra = draw(st.sampled_from(["nothing", "shared", "itself"]))
    held = inner[0] if extra == "shared" and inner else tree if extra == "itself" else None
    if held is not None:
        if isinstance(tree, list):
            tree.append(held)
        else:
            tree["again"] = held
    return tree


def as_proxies(value: Any, made: dict[int, Any], ids: list[int]) -> Any:
    """The same lists and dicts as array and dict proxies, each with an id of
    its own, held as often as the plain ones are."""
    if not isinstance(value, (list, dict)):
        return value
    if id(value) in made:
        return made[id(value)]
    ids.append(1000 + len(ids))
    if isinstance(value, list):
        proxy = made[id(value)] = hostproxy.OfficeJsArray(ids[-1])
        proxy.extend(as_proxies(v, made, ids) for v in value)
    else:
        proxy = made[id(value)] = hostproxy.OfficeJsDict(ids[-1])
        proxy.update((k, as_proxies(v, made, ids)) for k, v in value.items())
    return proxy


def shape(value: Any, seen: dict[int, int] | None = None) -> Any:
    """Exact container types, which containers are one and the same, and the
    leaves by type and repr (a NaN is equal to itself here)."""
    seen = {} if seen is None else seen
    if isinstance(value, (list, dict)):
        if id(value) in seen:
            return "held again", seen[id(value)]
        seen[id(value)] = len(seen)
        items = value.items() if isinstance(value, dict) else enumerate(value)
        return type(value).__name__, [(k, shape(v, seen)) for k, v in items]
    return type(value).__name__, repr(value)


COPIES = {"copy.deepcopy": copy.deepcopy,
          **{f"pickle protocol {n}": (lambda v, n=n: pickle.loads(pickle.dumps(v, protocol=n)))
             for n in range(pickle.HIGHEST_PROTOCOL + 1)}}


def check_proxy_copies(tree: Any) -> None:
    """Copies and pickles of array and dict proxies are what the same
    operations give for the plain lists and dicts: plain containers all the way
    down for a deep copy or a pickle, the same items for a shallow copy; the
    proxies are left as they were, and each sends its one release when it goes."""
    os.write(2, f"\n--- copying {_describe(tree)}\n".encode("utf-8", "replace"))
    released: list[int] = []
    hostproxy.messaging.set_send_handler(lambda req: released.append(req["caller"]) if req["method"] == "DEL" else None)
    try:
        ids: list[int] = []
        proxy = as_proxies(tree, {}, ids)
        before = shape(proxy)
        for name, make in COPIES.items():
            assert shape(make(proxy)) == shape(make(tree)), name
        shallow, plain_shallow = copy.copy(proxy), copy.copy(tree)
        assert type(shallow) is type(plain_shallow)
        if isinstance(tree, list):
            assert [id(v) for v in shallow] == [id(v) for v in proxy]
        else:
            assert [(k, id(v)) for k, v in shallow.items()] == [(k, id(v)) for k, v in proxy.items()]
        assert shape(proxy) == before
        del proxy, shallow
        gc.collect()
        assert sorted(released) == ids, f"released {sorted(released)}, made {ids}"
    finally:
        hostproxy.messaging.set_send_handler(None)


# Each property with its examples in the ordinary run: a value that holds
# itself costs a second or so (it is converted until the nesting limit).
PROPERTIES: dict[str, tuple[st.SearchStrategy, int]] = {
    "scalars": (scalars, 60),
    "durations": (durations, 40),
    "placed columns": (placed_columns(), 30),
    "dates": (datetimes(), 40),
    "numpy moments": (numpy_moments(), 40),
    "arrays": (numpy_arrays(), 40),
    "tables": (tables(), 30),
    "all-datetime frames": (all_datetime_frames, 25),
    "nested": (nested(st.one_of(scalars, numpy_arrays(), tables())), 30),
    "holding themselves": (holding_themselves(), 10),
    "proxy copies": (proxy_trees(), 60),
}
CHECKS: dict[str, Callable[[Any], None]] = {"placed columns": check_placements, "proxy copies": check_proxy_copies}


def main(name: str) -> None:
    strategy, examples = PROPERTIES[name]
    examples = int(os.environ.get("QELVORA_WIRE_EXAMPLES", examples))
    chosen_seed = os.environ.get("QELVORA_WIRE_SEED")
    test = given(strategy)(CHECKS.get(name, check))
    test = settings(max_examples=examples, deadline=None, database=None, derandomize=chosen_seed is None,
                    suppress_health_check=list(HealthCheck), print_blob=False)(test)
    if chosen_seed is not None:
        test = seed(int(chosen_seed))(test)
    try:
        test()
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(1)
    sys.stdout.flush()
    # the values drawn are never freed: numpy frees deeply nested object
    # arrays recursively, outside anything to_wire does
    os._exit(0)


if __name__ == "__main__":
    main(sys.argv[1])
