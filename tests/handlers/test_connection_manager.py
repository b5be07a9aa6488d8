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


class TextSocket:
    """The sending side of a WebSocket; `fail` makes its sends raise."""

    def __init__(self, fail: bool = False):
        self.sent = []
        self.fail = fail

    async def send(self, text):
        if self.fail:
            raise OSError("broken pipe")
        self.sent.append(text)


async def test_send_to_ide_reaches_every_ide_connection(wired):
    ws = TextSocket()
    wired.manager.connect("ide", "ide-2", WebSocketConnection(ws))
    await wired.manager.send_to_ide({"type": "hello", "n": 1})
    assert wired.ide.messages == [{"type": "hello", "n": 1}]
    assert ws.sent == ['{"type": "hello", "n": 1}']


async def test_send_to_ide_goes_past_failing_connections_and_drops_them(wired, caplog):
    # ide-1 (registered first) and ide-3 fail; ide-2 and ide-4 still get the message.
    m = wired.manager
    wired.ide.fail = True
    sockets = {name: TextSocket(fail=name == "ide-3") for name in ("ide-2", "ide-3", "ide-4")}
    for name, ws in sockets.items():
        m.connect("ide", name, WebSocketConnection(ws))
    await m.send_to_ide({"type": "hello", "n": 1})
    assert [ws.sent for ws in sockets.values()] == [['{"type": "hello", "n": 1}'], [], ['{"type": "hello", "n": 1}']]
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("ERROR", "Sending hello to IDE ide-1 failed, dropping the connection: ConnectionError: connection lost"),
        ("ERROR", "Sending hello to IDE ide-3 failed, dropping the connection: OSError: broken pipe"),
    ]
    assert m.get_connection("ide", "ide-1") is None and m.get_connection("ide", "ide-3") is None
    # The next message goes to the connections left, with nothing more logged.
    caplog.clear()
    await m.send_to_ide({"type": "again"})
    assert [ws.sent for ws in sockets.values()] == [['{"type": "hello", "n": 1}', '{"type": "again"}'], [],
                                                    ['{"type": "hello", "n": 1}', '{"type": "again"}']]
    assert not caplog.records and wired.ide.messages == []


def test_records_start_empty():
    m = ConnectionManager()
    assert (m.workbook_packages, m.workbook_installed_packages, m.workbook_python_paths, m.package_errors,
            m.workbook_resolved_deps) == ({}, {}, {}, {}, {})


@pytest.mark.parametrize("given, expected", [
    (None, []),
    ([], []),
    ([" /a/b/ ", "", "   ", "/a/b", "/a//c/../d"], ["/a/b", "/a/d"]),
    (("/rel/x",), ["/rel/x"]),
    (["~/lib"], [os.path.expanduser("~/lib")]),
])
def test_normalize_python_paths(given, expected):
    assert normalize_python_paths(given) == expected


@pytest.mark.parametrize("given", ["/a", [1], [None], {"a": 1}])
def test_normalize_python_paths_refuses_what_is_not_a_list_of_texts(given):
    with pytest.raises(TypeError):
        normalize_python_paths(given)


@pytest.mark.parametrize("path, shown", [
    ("lib", "lib"),
    (" rel/x ", "rel/x"),
    ("/", "/"),
    ("/a/..", "/a/.."),                          # a root once normalised
    ("/opt/lib\x00x", "/opt/lib\x00x"),
    ("~no_such_user_qz/lib", "~no_such_user_qz/lib"),  # left relative by the expansion
])
def test_normalize_python_paths_refuses_what_a_kernel_cannot_use(path, shown):
    with pytest.raises(ValueError) as refused:
        normalize_python_paths(["/good", path])
    assert str(refused.value) == f"Invalid path: {shown}"
