"""Proxy operations and OfficeJsObject: requests for reads, item reads, writes,
calls and releases; local names; stale proxies; trimmed tracebacks; the fixed
proxies of the module."""

from __future__ import annotations

import gc
import threading
import traceback

import pytest

from qelvora_master.python_server.qelvora import hostproxy

STALE = "Excel Object used after messaging context was stopped"
INTERNAL = set(hostproxy._internal_officejs_names)


def W(tag, value, spec=False):
    return {"type": tag, "value": value, "isSpec": spec}


def ref(type_name, object_id):
    return W(type_name, object_id, True)


def ok(wire=None):
    return {"ok": True, "result": wire} if wire is not None else {"ok": True}


def failed(message=None):
    return {"ok": False, "error": {"message": message}} if message is not None else {"ok": False, "error": {}}


# ------------------------------------------------------------ request shapes

def test_get_returns_the_decoded_result(addin, bridge):
    addin.result(ref("Workbook", 7)).result(W("String", "Book1"))
    workbook = bridge.Excel.workbook
    assert type(workbook).__name__ == "Workbook" and workbook._internal_id == 7
    assert workbook.name == "Book1"
    assert addin.requests == [{"method": "GET", "name": "workbook", "caller": 1},
                              {"method": "GET", "name": "name", "caller": 7}]
    assert [list(r) for r in addin.requests] == [["method", "name", "caller"]] * 2
    del workbook
    assert addin.requests[-1] == {"method": "DEL", "name": "__del__", "caller": 7}


@pytest.mark.parametrize("index, text", [
    (3, "3"), (-1, "-1"), (True, "True"),
    (slice(1, 5), "1:5:"), (slice(None, None, 2), "::2"), (slice(None), "::"),
    (slice(-3, None), "-3::"), (slice(None, None, -1), "::-1"), (slice(0, 10, 3), "0:10:3"),
])
def test_item_reads_send_the_index_text(addin, bridge, index, text):
    addin.result(W("Int", 1))
    assert bridge.Excel[index] == 1
    assert addin.requests == [{"method": "GETITEM", "name": text, "caller": 1}]


def test_iteration_by_item_reads_ends_with_the_attribute_error(addin, bridge):
    addin.result(W("Int", 10)).result(W("Int", 11)).reply(failed("index out of range"))
    seen = []
    with pytest.raises(AttributeError, match="^index out of range$"):
        for item in bridge.Excel:
            seen.append(item)
    assert seen == [10, 11] and [r["name"] for r in addin.requests] == ["0", "1", "2"]


@pytest.mark.parametrize("index", [1.5, "a", None, (1, 2)])
def test_other_indexes_are_refused_without_a_request(addin, bridge, index):
    with pytest.raises(TypeError, match="^Index must be an integer or a slice$"):
        bridge.Excel[index]
    assert addin.requests == []


def test_set_sends_the_wire_value(addin, bridge):
    addin.reply(ok())
    bridge.Excel.values = [[1, "a"]]
    assert addin.requests == [{
        "method": "SET", "name": "values",
        "value": W("Array", [W("Array", [W("Int", 1), W("String", "a")])]), "caller": 1}]
    assert list(addin.requests[0]) == ["method", "name", "value", "caller"]


def test_call_sends_placed_then_named_arguments(addin, bridge):
    addin.result(W("Int", 3)).result(W("Null", None))
    assert bridge.Union(1, "a", x=2, y=None) == 3
    assert addin.requests[0] == {"method": "CALL", "name": "__call__", "args": [
        {"arg_type": "PLACED", "value": W("Int", 1)},
        {"arg_type": "PLACED", "value": W("String", "a")},
        {"arg_type": "NAMED", "name": "x", "value": W("Int", 2)},
        {"arg_type": "NAMED", "name": "y", "value": W("Null", None)},
    ], "caller": 3}
    assert list(addin.requests[0]) == ["method", "name", "args", "caller"]
    assert bridge.GetSystemInfo() is None
    assert addin.requests[1] == {"method": "CALL", "name": "__call__", "args": [], "caller": 6}


def test_a_method_call_is_a_get_and_a_call(addin, bridge):
    addin.result(ref("Function", 12)).result(W("Bool", True))
    assert bridge.Context.sync(bridge.Excel) is True
    assert addin.methods()[:2] == [("GET", "sync", 0), ("CALL", "__call__", 12)]
    assert addin.requests[1]["args"] == [{"arg_type": "PLACED", "value": ref("Excel", 1)}]


def test_local_names_never_reach_the_addin(addin, bridge):
    proxy = hostproxy.OfficeJsObject(8, "Range")
    assert (proxy._internal_id, proxy._internal_typeName, proxy._typ, proxy._internal_cache) == \
        (8, "Range", "officejs_object", {})
    assert proxy._msg_guid == bridge.messaging._guid
    proxy._internal_id = 9
    proxy._typ = "other"
    assert proxy._internal_id == 9 and proxy._typ == "other"
    assert addin.requests == []
    addin.reply(ok())
    proxy._internal_cache = {}  # not a local name for writing
    assert addin.requests == [{"method": "SET", "name": "_internal_cache", "value": W("Dict", {}), "caller": 9}]


def test_only_attribute_reads_writes_items_and_calls_are_forwarded(addin, bridge):
    proxy = hostproxy.OfficeJsObject(8, "Range")
    with pytest.raises(TypeError):
        proxy[0] = 1
    with pytest.raises(TypeError):
        len(proxy)
    twin = hostproxy.OfficeJsObject(8, "Range")
    assert proxy == proxy and proxy != twin and len({proxy, twin}) == 2
    assert str(proxy) == repr(proxy) == "<OfficeJsObject Range id=8>"
    assert addin.requests == []


# ------------------------------------------------------------------ failures

@pytest.mark.parametrize("operation, error, message, fallback", [
    (lambda b: b.Excel.missing, AttributeError, "no such property", "GET failed for missing"),
    (lambda b: b.Excel[1:5], AttributeError, "bad index", "GET ITEM failed for slice(1, 5, None)"),
    (lambda b: setattr(b.Excel, "name", 1), AttributeError, "read only", "SET failed for name"),
    (lambda b: b.Union(1), RuntimeError, "bad arguments", "CALL failed"),
], ids=["GET", "GETITEM", "SET", "CALL"])
def test_failed_replies(addin, bridge, operation, error, message, fallback):
    addin.reply(failed(message), failed(), {"ok": False}, {"ok": False, "error": "text"}, {"result": W("Int", 1)})
    for text in (message, fallback, fallback, fallback, fallback):
        with pytest.raises(error) as raised:
            operation(bridge)
        assert str(raised.value) == text


@pytest.mark.parametrize("operation", [lambda b: b.Excel.x, lambda b: b.Excel[0], lambda b: b.Union()],
                         ids=["GET", "GETITEM", "CALL"])
def test_a_success_without_result_is_refused_by_from_wire(addin, bridge, operation):
    addin.reply(ok())
    with pytest.raises(TypeError, match="'wire'"):
        operation(bridge)


def test_set_ignores_the_result(addin, bridge):
    addin.reply(ok())
    assert setattr(bridge.Excel, "x", 1) is None


def test_hasattr_and_getattr_follow_attribute_errors(addin, bridge):
    addin.reply(failed("nope"), failed("nope"))
    assert hasattr(bridge.Excel, "missing") is False
    assert getattr(bridge.Excel, "missing", "default") == "default"
    addin.reply(TimeoutError("sys_request timeout after 30.0s: x"))
    with pytest.raises(TimeoutError):
        hasattr(bridge.Excel, "slow")


def test_the_send_functions_errors_reach_the_caller(bridge, monkeypatch):
    monkeypatch.setattr(bridge.messaging, "_send_handler", None)
    with pytest.raises(RuntimeError, match="^No send handler registered$"):
        bridge.Excel.anything
    hostproxy.OfficeJsObject(3, "Range")  # released at once: its DEL fails quietly


# ----------------------------------------------------------------- staleness

def test_stale_proxies_are_refused(addin, bridge):
    addin.result(ref("Range", 5))
    old = bridge.Excel.range
    old_function = hostproxy.OfficeJsObject(44, "Function")
    bridge.messaging.reset()
    for operation in (lambda: old.value, lambda: old[0], lambda: setattr(old, "value", 1), lambda: old(),
                      lambda: old_function(), lambda: bridge.GetSetting("x")):
        with pytest.raises(RuntimeError, match=f"^{STALE}$"):
            operation()
    with pytest.raises(TypeError, match="Index must be"):
        old["a"]  # the index is checked first
    assert old._internal_id == 5 and repr(old) == "<OfficeJsObject Range id=5>"
    old._typ = "still local"
    assert addin.requests == [{"method": "GET", "name": "range", "caller": 1}]
    del old, old_function
    assert addin.methods()[1:] == [("DEL", "__del__", 5), ("DEL", "__del__", 44)]


def test_context_and_excel_are_carried_into_the_new_context(addin, bridge):
    bridge.messaging.reset()
    assert bridge.Excel._msg_guid == bridge.Context._msg_guid == bridge.messaging._guid
    assert bridge.GetSetting._msg_guid != bridge.messaging._guid
    addin.result(W("Int", 1)).result(W("Int", 2))
    assert (bridge.Excel.a, bridge.Context.b) == (1, 2)


# ------------------------------------------------------------------ releases

def test_release_failures_are_swallowed(addin, bridge):
    addin.release_script.extend([ValueError("transport down"), RuntimeError("refused on the loop thread")])
    hostproxy.OfficeJsObject(21, "Range")
    hostproxy.OfficeJsObject(22, "Range")
    assert addin.methods() == [("DEL", "__del__", 21), ("DEL", "__del__", 22)]


def test_a_proxy_without_an_id_releases_without_a_request(addin):
    half_built = hostproxy.OfficeJsObject.__new__(hostproxy.OfficeJsObject, 1, "Range")
    del half_built
    gc.collect()
    assert addin.requests == []
    assert hostproxy._cw__del__(object()) is None


# --------------------------------------------------------------- tracebacks

def frame_names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


def test_internal_frames_are_cut_from_tracebacks(addin, bridge):
    addin.reply(failed("no such property"))
    try:
        raise KeyError("being handled")
    except KeyError:
        with pytest.raises(AttributeError) as raised:
            bridge.Excel.missing
    exc = raised.value
    assert not INTERNAL & set(frame_names(exc))
    assert exc.__cause__ is None and exc.__suppress_context__ is True


def test_frames_beyond_the_proxy_stay(addin, bridge, monkeypatch):
    addin.reply(TimeoutError("sys_request timeout after 30.0s: x"))
    with pytest.raises(TimeoutError) as raised:
        bridge.Excel.slow
    names = frame_names(raised.value)
    assert names[0] == "test_frames_beyond_the_proxy_stay"
    assert "send_request_sync" in names and not INTERNAL & set(names)
    # the module's list alone decides which leading frames go
    monkeypatch.setattr(hostproxy, "_internal_officejs_names", ["send_request_sync"])
    addin.reply(TimeoutError("again"))
    with pytest.raises(TimeoutError) as raised:
        bridge.Excel.slow
    assert "send_request_sync" not in frame_names(raised.value)


# ----------------------------------------------------------- the proxy class

def test_each_proxy_has_a_class_of_its_own():
    first, second = hostproxy.OfficeJsObject(1, "Excel"), hostproxy.OfficeJsObject(object_id=1, type_name="Excel")
    for proxy in (first, second):
        assert type(proxy).__name__ == "Excel" and type(proxy).__module__ == "qelvora.Excel"
        assert type(proxy).__bases__ == (hostproxy.OfficeJsObject,)
    assert type(first) is not type(second)
    assert repr(first) == "<OfficeJsObject Excel id=1>"

    class Special(hostproxy.OfficeJsObject):
        pass

    assert type(Special(4, "Chart")).__bases__ == (Special,)


@pytest.mark.parametrize("args, argument", [
    ((True, "Function"), "object_id"), ((1.0, "Function"), "object_id"), ((None, "Function"), "object_id"),
    ((1, None), "type_name"), ((1, type("Name", (str,), {})("X")), "type_name"),
])
def test_construction_checks_its_arguments(addin, args, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        hostproxy.OfficeJsObject(*args)
    assert addin.requests == []


def test_names_must_be_exact_texts(addin, bridge):
    with pytest.raises(TypeError, match="'name'"):
        getattr(bridge.Excel, type("Name", (str,), {})("x"))
    with pytest.raises(TypeError, match="'name'"):
        hostproxy._cw__setattr__(bridge.Excel, None, 1)
    assert addin.requests == []


def test_the_fixed_proxies(addin, bridge):
    expected = {"Context": (0, "RequestContext"), "Excel": (1, "Excel"), "GetSetting": (2, "Function"),
                "Union": (3, "Function"), "Intersect": (4, "Function"), "GetSystemInfo": (6, "Function")}
    classes = set()
    for name, (object_id, type_name) in expected.items():
        proxy = getattr(bridge, name)
        assert (proxy._internal_id, proxy._internal_typeName) == (object_id, type_name)
        assert type(proxy).__name__ == type_name and type(proxy).__module__ == "qelvora.Excel"
        assert isinstance(proxy, bridge.OfficeJsObject)
        classes.add(type(proxy))
    assert len(classes) == 6
    assert repr(bridge.GetSystemInfo) == "<OfficeJsObject Function id=6>"
    with pytest.raises(TypeError, match="^Only Function-typed SpecialObjects are callable$"):
        bridge.Excel()
    addin.result(ref("Range", 30))
    joined = bridge.Union(bridge.Excel, bridge.Context)
    assert addin.requests[0]["caller"] == 3 and type(joined).__name__ == "Range"


def test_proxies_from_several_threads(addin, bridge):
    addin.script.extend(lambda req: ok(W("String", req["name"].upper())) for _ in range(16))
    results, errors = {}, []

    def read(name):
        try:
            results[name] = getattr(bridge.Excel, name)
        except Exception as e:  # pragma: no cover - shown by the assertion below
            errors.append(e)

    threads = [threading.Thread(target=read, args=(f"name{i}",)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert errors == [] and results == {f"name{i}": f"NAME{i}" for i in range(16)}
