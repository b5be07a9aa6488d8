"""OfficeJsArray and OfficeJsDict: local content, remote reads of missing
attributes, refused writes, their texts and their release."""

from __future__ import annotations

import copy
import pickle
import time

import pytest

from qelvora_master.python_server.qelvora import hostproxy

STALE = "Excel Object used after messaging context was stopped"


def W(tag, value, spec=False):
    return {"type": tag, "value": value, "isSpec": spec}


@pytest.fixture
def array(addin):
    a = hostproxy.OfficeJsArray(4)
    a.extend([1, 2, 3])
    return a


@pytest.fixture
def mapping(addin):
    d = hostproxy.OfficeJsDict(7)
    d.update({"x": 1, "items": 2})
    return d


def test_content_is_local(array, addin):
    array.append(0)
    array.sort()
    assert (array[0], array[1:3], len(array), 3 in array, list(reversed(array))) == (0, [1, 2], 4, True, [3, 2, 1, 0])
    assert array == [0, 1, 2, 3]
    assert repr(array) == "<OfficeJsArray id=4 len=4>" and str(array) == "[0, 1, 2, 3]"
    assert addin.requests == []


def test_missing_attributes_are_read_remotely(array, mapping, addin):
    addin.result(W("Int", 3)).result(W("String", "remote y")).result(W("Int", 1))
    assert array.length == 3
    assert mapping.y == "remote y"
    assert getattr(array, "_private") == 1  # names are not filtered
    assert addin.methods() == [("GET", "length", 4), ("GET", "y", 7), ("GET", "_private", 4)]


def test_a_failed_remote_read(array, addin):
    addin.reply({"ok": False, "error": {"message": "no length here"}}, {"ok": False})
    with pytest.raises(AttributeError, match="^no length here$") as raised:
        array.length
    assert not set(hostproxy._internal_officejs_names) & {f.name for f in raised.traceback}
    assert hasattr(array, "count_rows") is False


def test_array_attributes_cannot_be_set(array, addin):
    for name in ("length", "_internal_id", "anything"):
        with pytest.raises(AttributeError, match="^Cannot set attributes on OfficeJsArray$"):
            setattr(array, name, 5)
    assert array._internal_id == 4 and addin.requests == []


def test_dict_keys_come_first_and_only_they_can_be_set(mapping, addin):
    assert mapping.x == 1
    assert callable(mapping.items) and mapping["items"] == 2
    mapping.x = 5
    assert mapping == {"x": 5, "items": 2}
    with pytest.raises(AttributeError, match="^Cannot set attributes on OfficeJsDict$"):
        mapping.y = 1
    assert "y" not in mapping and addin.requests == []


@pytest.mark.parametrize("keys, shown", [
    ("abcdefghijkl", "['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', '...']"),
    ("abcdefghij", "['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j']"),
    ("", "[]"),
])
def test_dict_repr_shows_at_most_ten_keys(keys, shown):
    d = hostproxy.OfficeJsDict(7)
    d.update({k: 0 for k in keys})
    assert repr(d) == f"<OfficeJsDict id=7 keys={shown}>"


def test_texts_of_nested_proxies():
    inner = hostproxy.OfficeJsArray(9)
    inner.extend([1, 2])
    outer = hostproxy.OfficeJsArray(8)
    outer.append(inner)
    d = hostproxy.OfficeJsDict(3)
    d["k"] = inner
    assert str(outer) == "[<OfficeJsArray id=9 len=2>]"
    assert str(d) == "{'k': <OfficeJsArray id=9 len=2>}"


def test_each_collection_has_a_class_of_its_own():
    a, b = hostproxy.OfficeJsArray(1), hostproxy.OfficeJsArray(object_id=1)
    d = hostproxy.OfficeJsDict(2)
    assert type(a) is not type(b)
    assert (type(a).__name__, type(a).__module__, type(a).__bases__) == ("JsArray", "qelvora", (hostproxy.OfficeJsArray,))
    assert (type(d).__name__, type(d).__module__, type(d).__bases__) == ("JsDict", "qelvora", (hostproxy.OfficeJsDict,))
    assert isinstance(a, list) and isinstance(d, dict)
    assert (a._internal_typeName, a._typ, d._internal_typeName, d._typ) == ("Array", "officejs_array", "Dict", "officejs_dict")
    assert a._internal_cache == {} and d._internal_cache == {}


@pytest.mark.parametrize("make", [
    lambda: hostproxy.OfficeJsArray(None), lambda: hostproxy.OfficeJsArray(True), lambda: hostproxy.OfficeJsDict("7"),
])
def test_the_id_must_be_an_int(make):
    with pytest.raises(TypeError, match="'object_id'"):
        make()


def test_calls_are_refused_and_stale_collections_keep_their_content(array, mapping, addin, bridge):
    with pytest.raises(TypeError, match="^Only Function-typed SpecialObjects are callable$"):
        array()
    bridge.messaging.reset()
    for operation in (lambda: array(), lambda: array.length, lambda: mapping()):
        with pytest.raises(RuntimeError, match=f"^{STALE}$"):
            operation()
    assert array[0] == 1 and mapping.x == 1 and addin.requests == []


def test_release_sends_del_but_copies_do_not(addin):
    a = hostproxy.OfficeJsArray(11)
    a.extend([1, 2])
    d = hostproxy.OfficeJsDict(12)
    copies = [list(a), a[:], dict(d), d.copy()] + [
        make(proxy) for proxy in (a, d)
        for make in (copy.copy, copy.deepcopy, lambda v: pickle.loads(pickle.dumps(v)))]
    assert [type(c).__name__ for c in copies] == ["list", "list", "dict", "dict"] + ["list"] * 3 + ["dict"] * 3
    del a, d
    assert addin.methods() == [("DEL", "__del__", 11), ("DEL", "__del__", 12)]
    del copies
    assert len(addin.requests) == 2


PROBES = ["__array_struct__", "__array_interface__", "__array__", "__dataframe__", "____", "__fspath__"]


# Python's protocol probes (names such as __array__) never reach the add-in,
# also on a stale proxy: they raise AttributeError locally, so hasattr and
# numpy's probes get their plain answer.
@pytest.mark.parametrize("name", PROBES)
def test_protocol_names_are_not_read_from_the_addin(array, mapping, addin, bridge, name):
    proxies = [array, mapping, bridge.Excel, hostproxy.OfficeJsObject(9, "Range")]
    for proxy in proxies:
        with pytest.raises(AttributeError, match=f"has no attribute '{name}'"):
            getattr(proxy, name)
        assert not hasattr(proxy, name)
    with pytest.raises(AttributeError):
        hostproxy._cw__getattr__(array, name)
    bridge.messaging.reset()
    assert not hasattr(array, name) and not hasattr(proxies[3], name)
    assert [r for r in addin.requests if r["method"] != "DEL"] == []


@pytest.mark.parametrize("name", ["__x", "x__", "_x_", "__", "___", "_"])
def test_other_names_are_still_read_from_the_addin(array, addin, name):
    addin.result(W("Int", 5))
    assert getattr(array, name) == 5
    assert addin.requests == [{"method": "GET", "name": name, "caller": 4}]


def test_numpy_reads_a_range_of_rows_without_requests(addin):
    np = pytest.importorskip("numpy")
    rows = hostproxy.Serializer.from_wire({"type": "Array", "id": 1, "isSpec": False, "value": [
        {"type": "Array", "id": 2 + r, "isSpec": False,
         "value": [{"type": "Float", "value": float(r * 5 + c), "isSpec": False} for c in range(5)]}
        for r in range(200)]})
    assert float(np.array(rows).sum()) == float(sum(range(1000)))
    assert addin.requests == []


def range_argument(rows: int, cols: int = 4):
    """A range as a worksheet function receives it: an "Array" of row
    "Array"s read with from_wire, every row a proxy of a class of its own."""
    return hostproxy.Serializer.from_wire({"type": "Array", "id": 1, "isSpec": False, "value": [
        {"type": "Array", "id": 2 + r, "isSpec": False,
         "value": [{"type": "Float", "value": float(r * cols + c), "isSpec": False} for c in range(cols)]}
        for r in range(rows)]})


def test_probes_of_every_proxy_kind_and_type_name_give_pythons_text(bridge, addin):
    # Many type names and probe names: the texts kept for repeated probes
    # have a bound, and beyond it each text is still Python's own.
    proxies = [hostproxy.OfficeJsObject(100 + i, f"Type{i}") for i in range(40)]
    proxies += [hostproxy.OfficeJsArray(1), hostproxy.OfficeJsDict(2)]
    for n in range(80):
        name = f"__probe{n}__"
        for proxy in proxies[n % 7::7]:
            with pytest.raises(AttributeError) as raised:
                getattr(proxy, name)
            assert str(raised.value) == f"'{type(proxy).__name__}' object has no attribute '{name}'"
    assert addin.requests == []


def test_proxy_classes_keep_their_lookup_for_subclasses_and_reassignment(bridge, addin):
    class Mine(hostproxy.OfficeJsArray):
        extra = 5

    mine = Mine(3)
    assert mine.extra == 5 and not hasattr(mine, "__array__")
    addin.result(W("Int", 2))
    assert mine.length == 2 and addin.requests[-1] == {"method": "GET", "name": "length", "caller": 3}
    # a class whose __getattr__ is replaced uses the new one, for every name
    row = range_argument(1)[0]
    type(row).__getattr__ = lambda self, name: f"local {name}"
    assert (row.anything, row.__array__) == ("local anything", "local __array__")
    assert [r for r in addin.requests if r["method"] != "DEL"] == [{"method": "GET", "name": "length", "caller": 3}]


def test_numpy_and_copies_of_a_range_give_what_they_give_for_lists(addin):
    np = pytest.importorskip("numpy")
    rng = range_argument(300)
    plain = [list(r) for r in rng]
    for make in (np.array, np.asarray, lambda v: np.array(v, dtype=object), lambda v: np.array(v, dtype=str),
                 np.vstack, lambda v: np.concatenate([v, v]), lambda v: np.add(v, 1)):
        ours, theirs = make(rng), make(plain)
        assert (ours.dtype, ours.shape) == (theirs.dtype, theirs.shape) and (ours == theirs).all()
    deep = copy.deepcopy(rng)
    assert deep == plain and type(deep) is list and all(type(r) is list for r in deep)
    assert [r for r in addin.requests if r["method"] != "DEL"] == []


@pytest.mark.timed
def test_a_missing_protocol_name_costs_what_it_costs_on_a_list_subclass(addin):
    # numpy asks each row of a range for its array protocols and deepcopy for
    # __deepcopy__: a miss on a row proxy costs about what it costs on a row
    # that is a list subclass of a class of its own (it was some sixty times
    # as much when the miss went through the proxy's remote reading).
    rng = range_argument(5000, 1)
    rows = [type("JsArray", (list,), {})(r) for r in rng]
    probes = ["__array_struct__", "__array_interface__", "__array__", "__deepcopy__"]

    def per_miss(items) -> float:
        start = time.perf_counter()
        for item in items:
            for name in probes:
                getattr(item, name, None)
        return (time.perf_counter() - start) / (len(items) * len(probes))

    ours = theirs = float("inf")
    for _ in range(7):
        ours, theirs = min(ours, per_miss(rng)), min(theirs, per_miss(rows))
    print(f"a miss on a row proxy {ours * 1e9:.0f} ns, on a list subclass row {theirs * 1e9:.0f} ns")
    assert ours <= 8 * theirs


def test_a_dict_key_named_like_a_protocol_name_is_still_local(mapping, addin):
    mapping["__k__"] = 3
    assert mapping.__k__ == 3 and addin.requests == []
