"""Installing one package: pip's output streamed to the IDE while pip runs,
the new path to the kernel, the failure paths and the requirement-only rule."""
from __future__ import annotations

import asyncio
import logging
import os

import pytest

LOGGER = "qelvora_master.business_layer.packages.handlers"
IDE = "ide-1"
WB = "wb-1"


def pip_outputs(conn):
    return [(m["output_type"], m["content"]) for m in conn.of_type("pip_output")]


async def request_install(w, package, workbook_id=WB):
    await w.h.handle_package_install_request(IDE, {"type": "package_install_request", "workbook_id": workbook_id,
                                                   "package": package})
    await w.settle(timeout=120)


async def test_a_tiny_wheel_streams_while_pip_runs_and_lands_in_the_workbook_target(wired, package_manager):
    wired.h.init_handlers(wired.manager, package_manager, None)
    target = package_manager.target_dir(WB)
    installed_when_seen = []
    record = wired.ide.send_json

    async def watch(message):
        installed_when_seen.append((message["output_type"], (target / "tinypkg" / "__init__.py").exists()))
        await record(message)

    wired.ide.send_json = watch
    await request_install(wired, "tinypkg[fast]==1.2")

    outputs = pip_outputs(wired.ide)
    assert outputs[-1] == ("success", "Successfully installed tinypkg[fast]==1.2")
    assert any("Successfully installed tinypkg-1.2" in content for kind, content in outputs if kind == "stdout")
    # pip's first lines reached the IDE before pip had put the package in place.
    assert installed_when_seen[0] == ("stdout", False)
    assert installed_when_seen[-1] == ("success", True)
    assert (target / "tinypkg" / "__init__.py").read_text().startswith("VERSION = '1.2'")
    # One add_path, after the success, naming the workbook's own target.
    assert wired.kernel.messages == [{"type": "add_path", "path": str(target)}]
    first = wired.ide.messages[0]
    assert list(first) == ["type", "workbook_id", "output_type", "content"]
    assert first["workbook_id"] == WB and first["type"] == "pip_output"
    # Another workbook gets its own directory.
    assert package_manager.target_dir("wb-2") != target
    assert package_manager.target_dir("../..").parent == package_manager.target_dir(WB).parent


async def test_a_failed_pip_run_is_reported_and_adds_no_path(wired, package_manager, caplog):
    wired.h.init_handlers(wired.manager, package_manager, None)
    await request_install(wired, "brokenpkg")
    outputs = pip_outputs(wired.ide)
    assert outputs[-1][0] == "error" and "pip exited with code" in outputs[-1][1]
    assert any(kind == "stderr" and "does-not-exist-anywhere" in content for kind, content in outputs)
    assert not wired.kernel.messages
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]  # an error item is no task failure


@pytest.mark.parametrize("spec", [
    "--index-url=http://127.0.0.1:9/simple",
    "-r requirements.txt",
    "-e .",
    "tinypkg --target /tmp/elsewhere",
    "tinypkg; --pre",
    "https://127.0.0.1/tinypkg-1.0-py3-none-any.whl",
    "tinypkg @ https://127.0.0.1/tinypkg-1.0-py3-none-any.whl",
    "tinypkg @ file:///tmp/tinypkg-1.0-py3-none-any.whl",
    "./wheelhouse/tinypkg-1.0-py3-none-any.whl",
    "/tmp/wheelhouse/tinypkg-1.0-py3-none-any.whl",
    "tinypkg-1.0-py3-none-any.whl ../x",
])
async def test_only_a_requirement_is_installed(wired, package_manager, caplog, spec):
    wired.h.init_handlers(wired.manager, package_manager, None)
    await request_install(wired, spec)
    ((kind, content),) = pip_outputs(wired.ide)
    assert kind == "error"
    assert content.startswith("Installation error: Only a package requirement can be installed, not ")
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        f"Error during package installation: {content.removeprefix('Installation error: ')}"]
    assert not package_manager.packages_dir.exists()  # pip never ran
    assert not wired.kernel.messages
    # The package manager refuses them on its own as well.
    with pytest.raises(ValueError):
        await anext(package_manager.install_package(spec, workbook_id=WB))


class Scripted:
    """A package manager whose install yields a fixed list of items."""

    def __init__(self, items, fail_after=None):
        self.items = items
        self.fail_after = fail_after
        self.calls = []

    async def install_package(self, package_spec, workbook_id=None):
        self.calls.append((package_spec, workbook_id))
        for i, item in enumerate(self.items):
            if self.fail_after == i:
                raise RuntimeError("installer broke")
            yield item


IDE_MSG = "ide"
KERNEL_MSG = "kernel"


@pytest.mark.parametrize("items, expected", [
    pytest.param([("stdout", "A"), ("path", "/P"), ("stderr", "B"), ("success", "S")],
                 [("ide", "stdout", "A"), ("ide", "stderr", "B"), ("ide", "success", "S"), ("kernel", "/P")],
                 id="path-then-success"),
    pytest.param([("success", "S")], [("ide", "success", "S")], id="success-without-path"),
    pytest.param([("path", ""), ("success", "S")], [("ide", "success", "S")], id="empty-path"),
    pytest.param([("path", "/1"), ("path", "/2"), ("success", "S"), ("path", "/3")],
                 [("ide", "success", "S"), ("kernel", "/2")], id="later-path-wins-and-late-path-unsent"),
    pytest.param([("path", "/1"), ("success", "S1"), ("success", "S2")],
                 [("ide", "success", "S1"), ("kernel", "/1"), ("ide", "success", "S2"), ("kernel", "/1")],
                 id="two-successes"),
    pytest.param([("path", "/1"), ("error", "E"), ("success", "S")],
                 [("ide", "error", "E"), ("ide", "success", "S"), ("kernel", "/1")], id="error-then-success"),
    pytest.param([("progress", "50%"), ("stdout", "A")], [("ide", "stdout", "A")], id="unknown-type-ignored"),
    pytest.param([("stdout", "A", "extra"), ("stdout", "B")],
                 [("ide", "error", "Installation error: too many values to unpack (expected 2)")],
                 id="three-values"),
    pytest.param([("stdout", "A")], [("ide", "stdout", "A")], id="ends-without-final-item"),
])
async def test_installer_items(wired, items, expected):
    wired.h.init_handlers(wired.manager, Scripted(items), None)
    await request_install(wired, "pkg")
    got = []
    for conn, name in ((wired.ide, "ide"), (wired.kernel, "kernel")):
        for message, when in zip(conn.messages, conn.times):
            entry = (name, message["output_type"], message["content"]) if name == "ide" else (name, message["path"])
            got.append((when, entry))
    assert [entry for _, entry in sorted(got, key=lambda x: x[0])] == expected
    for message in wired.kernel.messages:
        assert list(message) == ["type", "path"]


async def test_installer_failure_and_failed_sends(wired, caplog):
    wired.h.init_handlers(wired.manager, Scripted([("stdout", "A"), ("stdout", "B")], fail_after=1), None)
    await request_install(wired, "pkg")
    assert pip_outputs(wired.ide) == [("stdout", "A"), ("error", "Installation error: installer broke")]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        "Error during package installation: installer broke"]
    # When the IDE cannot be told at all, the task's failure is logged.
    caplog.clear()
    wired.ide.fail = True
    await request_install(wired, "pkg")
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        "Error during package installation: connection lost", "Package task failed: connection lost"]


async def test_install_requests_that_are_dropped_or_refused(wired, caplog):
    scripted = Scripted([("success", "S")])
    wired.h.init_handlers(wired.manager, scripted, None)
    for message in ({"workbook_id": WB, "package_name": "pkg"}, {"workbook_id": "", "package": "pkg"}, {}):
        await wired.h.handle_package_install_request(IDE, message)
    with pytest.raises(TypeError, match="'package_spec'"):
        await wired.h.handle_package_install_request(IDE, {"workbook_id": WB, "package": ["pkg"]})
    with pytest.raises(TypeError, match="'workbook_id'"):
        await wired.h.handle_package_install_request(IDE, {"workbook_id": 7, "package": "pkg"})
    await wired.settle()
    assert not scripted.calls and not wired.ide.messages and not caplog.records
    # The worker checks its own arguments when called.
    with pytest.raises(TypeError, match="'ide_client_id'"):
        wired.h.handle_package_install(None, WB, "pkg")
    await wired.h.handle_package_install(ide_client_id=IDE, workbook_id=WB, package_spec="pkg >= 1")
    assert scripted.calls == [("pkg >= 1", WB)]
