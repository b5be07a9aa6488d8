"""The module's surface: names in their order, the classes, the optional
polars and COM support, and the user-facing package built on it."""

from __future__ import annotations

import importlib.util
import itertools
import sys
import types

import pytest

from qelvora_master.python_server import qelvora
from qelvora_master.python_server.qelvora import hostproxy, old_com

NAME = "qelvora_master.python_server.qelvora.hostproxy"

ORDER = ["base64", "concurrent", "dt", "threading", "uuid", "pd", "np", "Any", "Dict", "pl", "_HAS_POLARS",
         "serialize_com_object", "deserialize_com_object", "is_com_object", "_HAS_COM", "Serializer", "Messaging",
         "_cw__getattr__", "_cw__getitem__", "_cw__setattr__", "_cw__call__", "_cw__del__",
         "_internal_officejs_names", "OfficeJsObject", "OfficeJsArray", "OfficeJsDict", "UNIQUE_TRANSACTION_ID",
         "OfficeJsTransaction", "messaging", "Context", "Excel", "GetSetting", "Union", "Intersect", "GetSystemInfo"]


def test_names_are_bound_in_order(monkeypatch):
    # In a copy loaded now: a name other tests patch and put back moves to the end.
    copy = load_copy(monkeypatch, com_module=old_com)
    names = [n for n in vars(copy) if n in ORDER]
    assert names == ORDER
    assert hostproxy._internal_officejs_names == [
        "_cw__getattr__", "_cw__getitem__", "_cw__setattr__", "_cw__call__", "_cw__del__",
        "__getattr__", "__getitem__", "__setattr__", "__call__", "__del__"]
    assert hostproxy.UNIQUE_TRANSACTION_ID == 5
    assert isinstance(hostproxy.messaging, hostproxy.Messaging)
    assert "Office.js object model" in hostproxy.__doc__ and "Excel" in hostproxy.__doc__


def test_classes_and_functions():
    for cls in (hostproxy.Serializer, hostproxy.Messaging, hostproxy.OfficeJsObject, hostproxy.OfficeJsArray,
                hostproxy.OfficeJsDict, hostproxy.OfficeJsTransaction):
        assert cls.__module__ == NAME
    assert hostproxy.OfficeJsArray.__bases__ == (list,) and hostproxy.OfficeJsDict.__bases__ == (dict,)
    assert hostproxy.OfficeJsTransaction.__bases__ == (object,)
    assert hostproxy.OfficeJsObject.__doc__.startswith("Dynamic proxy class for Office.js objects.")
    assert hostproxy.OfficeJsArray.__doc__ == "Specialized proxy for arrays returned from Office.js."
    assert hostproxy.OfficeJsDict.__doc__ == "Specialized proxy for dictionaries returned from Office.js."
    assert hostproxy.OfficeJsTransaction.__doc__ == \
        "Transaction object to batch multiple set operations into a single request."
    assert hostproxy._cw__getattr__.__doc__ == "Get attribute proxy method for OfficeJsObject."
    assert hostproxy._cw__call__.__doc__ == "Call proxy method for OfficeJsObject (Function type)."
    assert hostproxy._cw__del__.__doc__ == "Delete proxy method for OfficeJsObject."


COPIES = itertools.count()


def load_copy(monkeypatch, *, polars=True, com_module=...):
    """A further copy of the module, loaded inside a package of our own (a new
    one each time: a module is made once per name) whose COM module is
    `com_module` (None: it cannot be imported)."""
    name = f"bridge_copy_{next(COPIES)}"
    package = types.ModuleType(name)
    package.__path__ = []
    monkeypatch.setitem(sys.modules, name, package)
    if com_module is not ...:
        monkeypatch.setitem(sys.modules, f"{name}.old_com", com_module)
    if not polars:
        monkeypatch.setitem(sys.modules, "polars", None)
    spec = importlib.util.spec_from_file_location(f"{name}.hostproxy", hostproxy.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_import_without_polars_and_without_com(monkeypatch):
    copy = load_copy(monkeypatch, polars=False, com_module=None)
    assert copy is not hostproxy and copy.messaging is not hostproxy.messaging
    assert copy._HAS_POLARS is False and copy.pl is None
    assert copy._HAS_COM is False
    assert copy.serialize_com_object is None and copy.deserialize_com_object is None
    assert not hasattr(copy, "is_com_object")
    assert copy.Serializer.to_wire(copy.Excel) == {"type": "Excel", "value": 1, "isSpec": True}
    assert copy.Serializer.from_wire({"type": "COM_Object", "value": "x"}) == "x"


def test_import_with_com(monkeypatch):
    copy = load_copy(monkeypatch, com_module=old_com)
    assert copy._HAS_COM is True and copy.is_com_object is old_com.is_com_object
    assert copy._HAS_POLARS is hostproxy._HAS_POLARS


def test_a_com_module_that_lacks_a_function_counts_as_missing(monkeypatch):
    partial = types.ModuleType("old_com")
    partial.serialize_com_object = partial.deserialize_com_object = lambda v: v
    assert load_copy(monkeypatch, com_module=partial)._HAS_COM is False


def test_a_com_module_that_fails_otherwise_fails_the_import(monkeypatch):
    class Broken(types.ModuleType):
        def __getattr__(self, name):
            raise ZeroDivisionError(name)

    # The failure itself reaches the importer, not an ImportError wrapped round it.
    with pytest.raises(ZeroDivisionError):
        load_copy(monkeypatch, com_module=Broken("old_com"))


def test_the_package_hands_out_the_bridge():
    assert qelvora.messaging is hostproxy.messaging
    assert qelvora.Serializer is hostproxy.Serializer
    assert qelvora.excel is hostproxy.Excel
    assert qelvora.context is hostproxy.Context
    assert qelvora.hostproxy is hostproxy


class FakeDispatch:
    """What win32com.client.CDispatch looks like to the COM module."""


@pytest.mark.parametrize("com_available", [False, True])
def test_com_functions_of_the_package(monkeypatch, com_available):
    for name in ("is_com_object", "serialize_com_object", "deserialize_com_object"):
        assert callable(getattr(old_com, name))
    if com_available:
        client = types.SimpleNamespace(CDispatch=FakeDispatch)
        monkeypatch.setattr(old_com, "win32com", types.SimpleNamespace(client=client))
    else:
        monkeypatch.setattr(old_com, "win32com", None)
    assert old_com.is_com_object(FakeDispatch()) is com_available
    assert old_com.is_com_object(object()) is False
    # the bridge probes with the package's function and takes what it says;
    # converting COM values belongs to the desktop integration, which this
    # package's stand-in does not include
    if com_available:
        with pytest.raises(RuntimeError, match="desktop integration"):
            hostproxy.Serializer.to_wire(FakeDispatch())
    else:
        assert hostproxy.Serializer.to_wire(FakeDispatch())["type"] == "String"
