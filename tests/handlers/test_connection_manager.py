"""The connection manager and path normalisation the handlers rely on."""
from __future__ import annotations

import os

import pytest

from qelvora_master.business_layer.bl_master import normalize_python_paths
from qelvora_master.business_layer.connection_manager import ConnectionManager, WebSocketConnection

WB = "wb-1"


async def test_messages_reach_the_addressed_connection_in_order(wired):
    m = wired.manager
    await m.send_message("kernel", WB, {"type": "one"})
    await m.send_message("ide", "ide-1", {"type": "two"})
    await m.send_message("kernel", WB, {"type": "three"})
    assert [x["type"] for x in wired.kernel.messages] == ["one", "three"]
    assert [x["type"] for x in wired.ide.messages] == ["two"]
    assert m.get_connection("addin", WB) is wired.addin
    assert m.get_connection("addin", "other") is None


async def test_a_message_for_a_connection_that_is_not_open_is_dropped(wired, caplog):
    wired.manager.disconnect("kernel", WB)
    await wired.manager.send_message("kernel", WB, {"type": "x"})
    assert caplog.records[-1].getMessage() == "Dropped x message: no kernel connection for wb-1"
    assert not wired.kernel.messages
    # A connection that fails is a failed send.
    wired.ide.fail = True
    with pytest.raises(ConnectionError):
        await wired.manager.send_message("ide", "ide-1", {"type": "x"})
    with pytest.raises(ValueError):
        wired.manager.get_connection("printer", WB)


async def test_send_to_ide_reaches_every_ide_connection(wired):
    class Other:
        def __init__(self):
            self.sent = []

        async def send(self, text):
            self.sent.append(text)

    ws = Other()
    wired.manager.connect("ide", "ide-2", WebSocketConnection(ws))
    await wired.manager.send_to_ide({"type": "hello", "n": 1})
    assert wired.ide.messages == [{"type": "hello", "n": 1}]
    assert ws.sent == ['{"type": "hello", "n": 1}']


def test_records_start_empty():
    m = ConnectionManager()
    assert (m.workbook_packages, m.workbook_installed_packages, m.workbook_python_paths, m.package_errors,
            m.workbook_resolved_deps) == ({}, {}, {}, {}, {})


@pytest.mark.parametrize("given, expected", [
    (None, []),
    ([], []),
    ([" /a/b/ ", "", "   ", "/a/b", "/a//c/../d"], ["/a/b", "/a/d"]),
    (("rel/x",), ["rel/x"]),
    (["~/lib"], [os.path.expanduser("~/lib")]),
])
def test_normalize_python_paths(given, expected):
    assert normalize_python_paths(given) == expected


@pytest.mark.parametrize("given", ["/a", [1], [None], {"a": 1}])
def test_normalize_python_paths_refuses_what_is_not_a_list_of_texts(given):
    with pytest.raises(TypeError):
        normalize_python_paths(given)
