"""A workbook's Python paths: normalised, stored and fanned out to kernel, add-in and IDE."""
from __future__ import annotations

import logging
import os

import pytest

LOGGER = "qelvora_master.business_layer.packages.handlers"
IDE = "ide-1"
WB = "wb-1"


async def set_paths(w, paths, workbook_id=WB):
    await w.h.handle_update_python_paths(IDE, {"workbook_id": workbook_id, "python_paths": paths})


async def test_fan_out_to_kernel_addin_and_ide(wired, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    wired.manager.workbook_packages[WB] = packages = [{"name": "a", "version": "1", "extras": [], "status": "x"}]
    await set_paths(wired, [" /lib/one/ ", "/lib/one", "", "/lib/two"])
    stored = wired.manager.workbook_python_paths[WB]
    assert stored == ["/lib/one", "/lib/two"]
    (kernel,) = wired.kernel.messages
    (addin,) = wired.addin.messages
    (ide,) = wired.ide.messages
    assert list(kernel.items()) == [("type", "set_python_paths"), ("old_paths", []), ("new_paths", stored)]
    assert list(addin.items()) == [("type", "save_workbook_packages"), ("packages", packages),
                                   ("python_paths", stored)]
    assert list(ide.items()) == [("type", "workbook_packages_update"), ("workbook_id", WB), ("packages", packages),
                                 ("python_paths", stored), ("package_errors", {})]
    assert kernel["new_paths"] is addin["python_paths"] is ide["python_paths"] is stored
    # The counts count the normalised list.
    assert [r.getMessage() for r in caplog.records] == [
        f"Sent 2 python paths to kernel for workbook {WB}",
        "Sent python paths to addin for storage: 2 paths",
        f"Updated python paths for workbook {WB}: 2 paths",
    ]


async def test_clearing_repeating_and_empty_lists(wired, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    await set_paths(wired, [])  # nothing before, nothing now: the kernel is not told
    assert not wired.kernel.messages and len(wired.addin.messages) == len(wired.ide.messages) == 1
    await set_paths(wired, ["/a"])
    await set_paths(wired, ["/a"])
    await set_paths(wired, None)
    old_new = [(m["old_paths"], m["new_paths"]) for m in wired.kernel.messages]
    assert old_new == [([], ["/a"]), (["/a"], ["/a"]), (["/a"], [])]
    assert f"Sent 0 python paths to kernel for workbook {WB}" in [r.getMessage() for r in caplog.records]
    assert wired.ide.messages[-1]["python_paths"] == []


async def test_without_an_addin_the_ide_is_still_told(wired, caplog):
    wired.manager.disconnect("addin", WB)
    await set_paths(wired, ["/a"])
    assert f"Cannot save python paths: addin not connected for {WB}" in [
        r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert wired.ide.messages[-1]["python_paths"] == ["/a"]


@pytest.mark.parametrize("before", [None, ["/old"]], ids=["no-paths-before", "paths-before"])
async def test_a_failed_kernel_send_puts_the_stored_paths_back(wired, before):
    if before is not None:
        wired.manager.workbook_python_paths[WB] = before
    wired.kernel.fail = True
    with pytest.raises(ConnectionError):
        await set_paths(wired, ["/new"])
    assert wired.manager.workbook_python_paths.get(WB) is before
    assert not wired.addin.messages and not wired.ide.messages


async def test_a_failed_kernel_send_leaves_a_later_request_alone(wired):
    # Another request stores its list while the kernel send is pending: it stays.
    class SlowFailingKernel:
        async def send_json(self, message):
            wired.manager.workbook_python_paths[WB] = ["/later"]
            raise ConnectionError("gone")

    wired.manager.connect("kernel", WB, SlowFailingKernel())
    with pytest.raises(ConnectionError):
        await set_paths(wired, ["/new"])
    assert wired.manager.workbook_python_paths[WB] == ["/later"]


async def test_refusals_store_and_send_nothing(wired, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    await wired.h.handle_update_python_paths(IDE, {"python_paths": 5})  # not normalised: no workbook
    assert [r.getMessage() for r in caplog.records] == ["Received update_python_paths without workbook_id"]
    with pytest.raises(TypeError):
        await set_paths(wired, [1, 2])  # the normalisation refuses it
    assert WB not in wired.manager.workbook_python_paths
    assert not (wired.kernel.messages or wired.addin.messages or wired.ide.messages)


async def test_paths_reach_the_normalisation_as_sent(wired):
    await set_paths(wired, ["~/x"])
    assert wired.manager.workbook_python_paths[WB] == [os.path.expanduser("~/x")]


async def test_what_everyone_is_told_is_what_a_kernel_process_has(wired, routing_peer, kernel_runner, tmp_path):
    """The handlers and the connection manager in front of a kernel process:
    a list holding an unusable path is refused before it is stored, and
    removing the good path later takes it off the kernel's import path."""
    from qelvora_master.business_layer.connection_manager import WebSocketConnection

    child = await kernel_runner.start_kernel(WB, routing_peer.port, env=routing_peer.kernel_env)
    kernel_socket = (await routing_peer.wait_connected()).websocket
    wired.manager.connect("kernel", WB, WebSocketConnection(kernel_socket))
    ours = tmp_path / "paths"  # the kernel runs in tmp_path, which is on its import path
    good = str(ours / "good")
    probe = f"import sys\n\ndef ours():\n    return '|'.join(p for p in sys.path if p.startswith({str(ours)!r}))\n"
    start = len(routing_peer.frames)
    await routing_peer.send({"type": "update_module", "module_name": "path_probe", "code": probe})
    await routing_peer.wait_for(lambda f: f.get("type") == "module_updated", start=start)
    calls = 0

    async def kernel_paths():
        nonlocal calls
        calls += 1
        request_id = f"probe-{calls}"
        start = len(routing_peer.frames)
        await routing_peer.send({"type": "custom_function_call", "module_name": "path_probe",
                                 "function_name": "ours", "args": [], "request_id": request_id,
                                 "workbook_id": WB})
        answer = await routing_peer.wait_for(lambda f: f.get("type") == "function_execution_result"
                                             and f.get("request_id") == request_id, start=start)
        assert answer["status"] == "success", answer
        return answer["result"]["value"]

    def told():
        return wired.ide.messages[-1]["python_paths"], wired.addin.messages[-1]["python_paths"]

    start = len(routing_peer.frames)
    await set_paths(wired, [good])
    await routing_peer.wait_for_type("python_paths_updated", start=start)
    assert told() == ([good], [good])
    assert await kernel_paths() == good

    with pytest.raises(ValueError, match="Invalid path: lib"):
        await set_paths(wired, [good, "lib"])
    assert wired.manager.workbook_python_paths[WB] == [good] and told() == ([good], [good])

    start = len(routing_peer.frames)
    await set_paths(wired, [])
    await routing_peer.wait_for_type("python_paths_updated", start=start)
    assert told() == ([], [])
    await set_paths(wired, [])
    assert told() == ([], [])
    assert await kernel_paths() == ""
    assert [f for f in routing_peer.frames if f.get("type") == "error"] == []
    assert child.returncode is None, child.describe()
