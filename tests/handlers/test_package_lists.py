"""Workbook package lists: the edits, their replies, refusals and the set-up."""
from __future__ import annotations

import asyncio
import logging

import pytest

LOGGER = "qelvora_master.business_layer.packages.handlers"
IDE = "ide-1"  # the connected IDE, the workbook with kernel and add-in (conftest)
WB = "wb-1"


def add(name, version="1.0", **extra):
    return ("handle_add_workbook_package", {"workbook_id": WB, "package_name": name, "version": version, **extra})


def remove(name):
    return ("handle_remove_workbook_package", {"workbook_id": WB, "package_name": name})


def update(name, version, **extra):
    return ("handle_update_workbook_package", {"workbook_id": WB, "package_name": name, "version": version, **extra})


def status(name, value):
    return ("handle_update_package_status", {"workbook_id": WB, "package_name": name, "status": value})


def reorder(*names):
    return ("handle_reorder_workbook_packages", {"workbook_id": WB, "package_names": list(names)})


async def run(w, *requests):
    for handler, message in requests:
        await getattr(w.h, handler)(IDE, message)


def summary(packages):
    return [(p["name"], p["version"], p["extras"], p["status"]) for p in packages]


A = ("a", "1.0", [], "pending")
B = ("b", "1.0", [], "pending")
C = ("c", "1.0", [], "pending")


@pytest.mark.parametrize("requests, expected", [
    pytest.param([add("a"), add("a", "2.0")], [A, ("a", "2.0", [], "pending")], id="add-same-name-twice"),
    pytest.param([add("a", extras=["x", "y"])], [("a", "1.0", ["x", "y"], "pending")], id="add-with-extras"),
    pytest.param([add("a", extras=None)], [A], id="add-null-extras-stored-empty"),
    pytest.param([add("a"), add("b"), add("a"), remove("a")], [B], id="remove-every-entry-of-name"),
    pytest.param([add("a"), remove("zzz")], [A], id="remove-unknown-name"),
    pytest.param([add("a", extras=["x"]), add("a"), update("a", "2.0")],
                 [("a", "2.0", [], "pending_update"), A], id="update-first-entry-only-extras-reset"),
    pytest.param([add("a"), update("a", "2.0", extras=None)], [("a", "2.0", [], "pending_update")],
                 id="update-null-extras-stored-empty"),
    pytest.param([add("a"), update("zzz", "2.0")], [A], id="update-unknown-name"),
    pytest.param([add("a"), add("a"), status("a", "installed")], [("a", "1.0", [], "installed"), A],
                 id="status-first-entry-only"),
    pytest.param([add("a"), add("b"), add("c"), reorder("c", "a", "b")], [C, A, B], id="reorder-full"),
    pytest.param([add("a"), add("b"), add("c"), reorder("c")], [C, A, B], id="reorder-subset-keeps-the-rest"),
    pytest.param([add("a"), add("b"), add("c"), reorder("b", "b", "a")], [B, A, C], id="reorder-repeated-name"),
    pytest.param([add("a"), add("b"), reorder("nope")], [A, B], id="reorder-unknown-names-only"),
    pytest.param([add("a"), add("b"), add("a", "2.0"), reorder("b")], [B, A, ("a", "2.0", [], "pending")],
                 id="reorder-keeps-entries-sharing-a-name"),
])
async def test_list_edits(wired, requests, expected):
    await run(wired, *requests)
    packages = wired.manager.workbook_packages[WB]
    assert summary(packages) == expected
    # Every edit replied with the list form holding the list itself.
    assert len(wired.ide.messages) == len(requests)
    last = wired.ide.messages[-1]
    full = requests[-1][0] == "handle_update_package_status"
    assert list(last) == (["type", "workbook_id", "packages", "python_paths", "package_errors"] if full
                          else ["type", "workbook_id", "packages"])
    assert last["packages"] is packages


async def test_reorder_with_a_name_twice_puts_the_entry_in_once(wired):
    await run(wired, add("a"), add("b"), reorder("a", "a"), status("a", "installed"))
    packages = wired.manager.workbook_packages[WB]
    assert [p["name"] for p in packages] == ["a", "b"]
    assert len({id(p) for p in packages}) == 2


async def test_info_lines(wired, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    await run(wired, add("a", "1.0"), update("a", "2.0"), status("a", "ok"), reorder("a"), remove("a"))
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        f"Added package a==1.0 to workbook {WB}",
        f"Updated package a==2.0 in workbook {WB}",
        f"Updated status for package a to ok in workbook {WB}",
        f"Reordered packages for workbook {WB}",
        f"Removed package a from workbook {WB}",
    ]


async def test_restore_puts_a_copy_of_the_installed_list_in_place(wired):
    installed = [{"name": "a", "version": "1.0", "extras": ["x"], "status": "installed", "location": "/x"}]
    wired.manager.workbook_installed_packages[WB] = installed
    wired.manager.workbook_python_paths[WB] = ["/p"]
    await wired.h.handle_restore_workbook_packages(IDE, {"workbook_id": WB})
    restored = wired.manager.workbook_packages[WB]
    assert restored == installed
    # The push reached the IDE and the add-in.
    await wired.settle()
    push = wired.ide.messages[0]
    assert push["type"] == "workbook_packages_update" and push["python_paths"] == ["/p"]
    assert push["packages"] is restored
    assert wired.addin.of_type("save_workbook_packages")
    # Later edits of the workbook's list never show in the installed list.
    await run(wired, update("a", "2.0"), status("a", "pending"), add("b"))
    restored[0]["extras"].append("late")
    assert installed == [{"name": "a", "version": "1.0", "extras": ["x"], "status": "installed", "location": "/x"}]


async def test_restore_without_installed_entries_and_without_workbook_id(wired, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    await wired.h.handle_restore_workbook_packages(IDE, {"workbook_id": WB})
    assert wired.manager.workbook_packages[WB] == []
    await wired.h.handle_restore_workbook_packages(IDE, {})
    assert not [r for r in caplog.records if r.name == LOGGER]
    await wired.settle()
    assert len(wired.ide.messages) == 1  # the one push


async def test_install_all_starts_the_installer_as_a_kept_task(wired, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    started = asyncio.Event()
    finish = asyncio.Event()

    async def install_all(workbook_id):
        started.set()
        await finish.wait()
        raise RuntimeError(f"broken index for {workbook_id}")

    wired.h.init_handlers(wired.manager, None, install_all)
    await wired.h.handle_install_workbook_packages(IDE, {"workbook_id": WB})
    # The info line comes before the installation has done anything.
    assert caplog.records[-1].getMessage() == f"Starting package installation for workbook {WB}"
    assert not started.is_set()
    await asyncio.wait_for(started.wait(), 5)
    finish.set()
    await wired.settle()
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == [f"Package task failed: broken index for {WB}"]


async def test_get_the_list_and_resolved_deps(wired):
    await wired.h.handle_get_workbook_packages(IDE, {"workbook_id": "unknown"})
    await wired.h.handle_get_resolved_deps(IDE, {"workbook_id": "unknown"})
    first, second = wired.ide.messages
    assert list(first.items()) == [("type", "workbook_packages_update"), ("workbook_id", "unknown"),
                                   ("packages", []), ("package_errors", {}), ("python_paths", [])]
    assert list(second.items()) == [("type", "resolved_deps_response"), ("workbook_id", "unknown"), ("deps", [])]
    assert "unknown" not in wired.manager.workbook_packages
    wired.manager.workbook_resolved_deps[WB] = deps = [{"name": "a", "version": "1.0"}]
    wired.manager.package_errors[WB] = errors = {"a": "conflict"}
    await run(wired, add("a"))
    await wired.h.handle_get_workbook_packages(IDE, {"workbook_id": WB})
    await wired.h.handle_get_resolved_deps(IDE, {"workbook_id": WB})
    assert wired.ide.messages[-2]["package_errors"] is errors
    assert wired.ide.messages[-1]["deps"] is deps


@pytest.mark.parametrize("handler, message, warning", [
    ("handle_add_workbook_package", {"workbook_id": WB, "package_name": "a", "version": ""},
     "Received add_workbook_package without required parameters"),
    ("handle_add_workbook_package", {"package_name": "a", "version": "1"},
     "Received add_workbook_package without required parameters"),
    ("handle_remove_workbook_package", {"workbook_id": WB}, "Received remove_workbook_package without required parameters"),
    ("handle_update_workbook_package", {"workbook_id": WB, "package_name": "a", "version": None},
     "Received update_workbook_package without required parameters"),
    ("handle_update_package_status", {"workbook_id": WB, "package_name": "a"},
     "Received update_package_status without required parameters"),
    ("handle_reorder_workbook_packages", {"workbook_id": WB}, "Received reorder_workbook_packages without required parameters"),
    ("handle_reorder_workbook_packages", {"workbook_id": WB, "package_names": []},
     "Received reorder_workbook_packages without required parameters"),
    ("handle_install_workbook_packages", {}, "Received install_workbook_packages without workbook_id"),
    ("handle_get_workbook_packages", {"workbook_id": ""}, "Received get_workbook_packages without workbook_id"),
    ("handle_get_resolved_deps", {"workbook_id": None}, "Received get_resolved_deps without workbook_id"),
])
async def test_missing_fields_are_refused_with_a_warning(wired, caplog, handler, message, warning):
    await run(wired, add("a"))
    before = summary(wired.manager.workbook_packages[WB])
    caplog.set_level(logging.INFO, LOGGER)
    # Only what the refused message logs: the add's own line is kept too when
    # an earlier test (one that imports the kernel) lowered the level already.
    caplog.clear()
    await getattr(wired.h, handler)(IDE, message)
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [(logging.WARNING, warning)]
    assert len(wired.ide.messages) == 1 and not wired.installs
    assert summary(wired.manager.workbook_packages[WB]) == before


@pytest.mark.parametrize("request_", [remove("a"), update("a", "2"), status("a", "x"), reorder("a")],
                         ids=lambda r: r[0])
async def test_edits_for_a_workbook_without_a_list_are_dropped_silently(wired, caplog, request_):
    caplog.set_level(logging.DEBUG, LOGGER)
    handler, message = request_
    await getattr(wired.h, handler)(IDE, {**message, "workbook_id": "other"})
    assert not wired.ide.messages and not caplog.records
    assert "other" not in wired.manager.workbook_packages


@pytest.mark.parametrize("request_", [remove("a"), reorder("a")], ids=lambda r: r[0])
async def test_an_entry_without_a_name_ends_the_edit_before_the_list_changes(wired, request_):
    packages = [{"name": "a", "version": "1"}, {"version": "2"}]
    wired.manager.workbook_packages[WB] = packages
    with pytest.raises(KeyError):
        await run(wired, request_)
    assert wired.manager.workbook_packages[WB] is packages and not wired.ide.messages


async def test_reorder_with_unhashable_names_changes_nothing(wired):
    await run(wired, add("a"))
    packages = wired.manager.workbook_packages[WB]
    with pytest.raises(TypeError):
        await run(wired, reorder(["a"]))
    assert wired.manager.workbook_packages[WB] is packages


async def test_a_failed_reply_keeps_the_change_and_skips_the_info_line(wired, caplog, monkeypatch):
    # The manager itself copes with a broken IDE connection (it logs and
    # drops it); a reply can still fail as a whole, and the handler lets that
    # failure through.
    async def send_to_ide(message):
        raise ConnectionError("connection lost")

    caplog.set_level(logging.INFO, LOGGER)
    monkeypatch.setattr(wired.manager, "send_to_ide", send_to_ide)
    with pytest.raises(ConnectionError):
        await run(wired, add("a"))
    assert summary(wired.manager.workbook_packages[WB]) == [A]
    assert not caplog.records


async def test_a_broken_ide_connection_misses_the_reply_and_is_dropped(wired, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    wired.ide.fail = True
    await run(wired, add("a"))
    assert summary(wired.manager.workbook_packages[WB]) == [A]
    assert wired.manager.get_connection("ide", IDE) is None and not wired.ide.messages
    assert [(r.name.rsplit(".", 1)[-1], r.levelname) for r in caplog.records] == [
        ("connection_manager", "ERROR"), ("handlers", "INFO")]


class Text(str):
    pass


class Mapping(dict):
    pass


@pytest.mark.parametrize("args, name", [
    ((Text("c"), {}), "client_id"),
    ((None, {}), "client_id"),
    (("c", Mapping()), "message"),
    (("c", None), "message"),
])
def test_arguments_are_checked_when_called(wired, args, name):
    # Raised by the call itself: no coroutine object comes into being.
    for handler in ("handle_add_workbook_package", "handle_get_resolved_deps", "handle_update_python_paths",
                    "handle_package_install_request", "handle_get_package_info_request"):
        with pytest.raises(TypeError, match=f"'{name}'"):
            getattr(wired.h, handler)(*args)


def test_set_up_and_calling_convention(wired):
    h = wired.h
    coro = h.handle_add_workbook_package(client_id="c", message={})
    assert asyncio.iscoroutine(coro)
    coro.close()
    with pytest.raises(TypeError):
        h.init_handlers(1, 2)
    sentinel = object()
    h.init_handlers(manager=sentinel, package_manager=2, handle_workbook_packages_install_func=3)
    assert (h._manager, h._package_manager, h._handle_workbook_packages_install) == (sentinel, 2, 3)
    assert h.logger.name == LOGGER


async def test_handlers_before_set_up(wired):
    wired.h.init_handlers(None, None, None)
    with pytest.raises(AttributeError):
        await run(wired, add("a"))
    with pytest.raises(TypeError):
        await wired.h.handle_install_workbook_packages(IDE, {"workbook_id": WB})
