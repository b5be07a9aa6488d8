"""The kernel's sibling modules: COM event manager and debugger."""

import json

import pytest

from qelvora_master.python_server.debugger import QelvoraDebugger
from qelvora_master.python_server.win32_event_manager import (
    Win32ComEventRegistrar, Win32ComWatcher, get_win32_events_dictionary,
    get_win32_workbook_tree)


def test_event_definitions_are_json_and_fresh_per_call():
    definitions = get_win32_events_dictionary()
    assert json.loads(json.dumps(definitions)) == definitions
    assert {"Workbook", "Worksheet"} <= definitions.keys()
    assert all(isinstance(names, list) and names for names in definitions.values())
    definitions["Workbook"].clear()
    assert get_win32_events_dictionary()["Workbook"]
    json.dumps(get_win32_workbook_tree())


@pytest.mark.parametrize("service_class", [Win32ComWatcher, Win32ComEventRegistrar])
def test_start_propagates_the_tools_error_and_stop_always_works(service_class):
    kernel = object()
    service = service_class(kernel)
    service.stop()  # before any start

    def no_com():
        raise RuntimeError("Windows COM is not available on linux")

    with pytest.raises(RuntimeError, match="not available"):
        service.start(no_com)
    assert not service.running
    service.stop()

    service.start(lambda: ("client", "pythoncom"))
    assert service.running and service.kernel is kernel
    service.stop()
    service.stop()
    assert not service.running


def test_registrar_takes_what_the_kernel_hands_it():
    registrar = Win32ComEventRegistrar(object())
    assert registrar.apply_config({"Workbook": ["Open"]}) is None
    assert registrar.deliver_com_response("r1", {"status": "nok"}) is None
    assert registrar.deliver_com_response(None, {"status": "ok", "return_value": 1}) is None


def test_debugger_is_true_and_accepts_breakpoints_and_stop():
    async def send_message(message):
        pass

    debugger = QelvoraDebugger(send_message, "wb1")
    assert debugger
    assert (debugger.send_message, debugger.workbook_id) == (send_message, "wb1")
    assert debugger.set_breakpoints([{"module": "m", "line": 3}]) is None
    assert debugger.stop() is None
