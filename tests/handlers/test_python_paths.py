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
