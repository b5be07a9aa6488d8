"""The user-facing package and its Windows COM helpers, as the kernel and the
bridge use them."""

import sys

import pytest

from qelvora_master.python_server import qelvora
from qelvora_master.python_server.qelvora import hostproxy, old_com

KERNEL_FUNCTIONS = [
    # (package call, the kernel method and arguments it must reach)
    (lambda: qelvora.save_object("k", [1]), ("save_object", ("k", [1]))),
    (lambda: qelvora.get_object("k"), ("get_object", ("k",))),
    (lambda: qelvora.clear_object("k"), ("clear_object", ("k",))),
    (lambda: qelvora.clear_all_objects(), ("clear_all_objects", ())),
    (lambda: qelvora.get_object_registry(), ("get_object_registry", ())),
    (lambda: qelvora.set_enable_events(False), ("set_enable_events", (False,))),
    (lambda: qelvora.show_message_box("hi"), ("show_message_box", ("hi", "Qelvora", "Info"))),
    (lambda: qelvora.show_message_box("hi", title="T", type="Error"),
     ("show_message_box", ("hi", "T", "Error"))),
]
IDS = [method for _, (method, _args) in KERNEL_FUNCTIONS]


class RecordingKernel:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def method(*args):
            self.calls.append((name, args))
            return f"{name} result"
        return method


def test_surface_the_kernel_reads_and_writes():
    assert qelvora.connection_args == {}
    assert qelvora._kernel_instance is None
    for name in ("excel", "context", "messaging", "Serializer", "_get_win32"):
        assert getattr(qelvora, name) is not None, name
    for package_name, bridge_name in [("excel", "Excel"), ("context", "Context"),
                                      ("messaging", "messaging"), ("Serializer", "Serializer")]:
        if getattr(hostproxy, bridge_name, None) is not None:
            assert getattr(qelvora, package_name) is getattr(hostproxy, bridge_name)


@pytest.mark.parametrize("call, expected", KERNEL_FUNCTIONS, ids=IDS)
def test_functions_reach_the_connected_kernel(monkeypatch, call, expected):
    kernel = RecordingKernel()
    monkeypatch.setattr(qelvora, "_kernel_instance", kernel)
    assert call() == f"{expected[0]} result"
    assert kernel.calls == [expected]


@pytest.mark.parametrize("call, expected", KERNEL_FUNCTIONS, ids=IDS)
def test_functions_refuse_without_a_kernel(call, expected):
    with pytest.raises(RuntimeError, match=rf"qelvora\.{expected[0]}\(\) needs a connected kernel"):
        call()


@pytest.mark.skipif(sys.platform == "win32", reason="COM exists on Windows")
def test_win32_tools_are_refused_off_windows():
    with pytest.raises(RuntimeError, match="Windows COM is not available"):
        qelvora._get_win32()


@pytest.mark.skipif(sys.platform == "win32", reason="COM exists on Windows")
@pytest.mark.parametrize("call", [
    lambda: old_com.init_excel_host("qelvora_id", "wb1"),
    lambda: old_com.serialize_com_object(object()),
    lambda: old_com.deserialize_com_object({"id": 1}),
], ids=["init_excel_host", "serialize", "deserialize"])
def test_com_conversions_are_refused_off_windows(call):
    with pytest.raises(RuntimeError, match="needs Windows COM"):
        call()


@pytest.mark.skipif(sys.platform == "win32", reason="COM exists on Windows")
@pytest.mark.parametrize("value", [None, 1, "x", object(), type("CDispatch", (), {})()])
def test_nothing_is_a_com_object_off_windows(value):
    assert old_com.is_com_object(value) is False
