"""Seeded, bounded fuzz of the IDE's package messages: every handler either
answers or refuses with a TypeError, and the records stay well formed."""
from __future__ import annotations

import asyncio
import json
import random

IDE = "ide-1"
WB = "wb-1"

HANDLERS = [
    "handle_add_workbook_package", "handle_remove_workbook_package", "handle_update_workbook_package",
    "handle_restore_workbook_packages", "handle_update_package_status", "handle_reorder_workbook_packages",
    "handle_install_workbook_packages", "handle_get_workbook_packages", "handle_get_resolved_deps",
    "handle_update_python_paths", "handle_package_install_request", "handle_get_package_versions_request",
    "handle_get_package_extras_request", "handle_get_package_info_request",
]
FIELDS = ["workbook_id", "package_name", "version", "extras", "status", "package_names", "python_paths",
          "package", "request_id", "type"]
VALUES = [None, "", "a", "b", WB, "wb-2", "1.0", "-r x", "a @ https://127.0.0.1/a.whl", 0, 1, True, 2.5,
          [], ["a"], ["a", "b", "a"], [["a"]], {}, {"a": 1}, "é" * 300, ["/x", "/y"], [1]]


class Quiet:
    """A package manager that answers at once and runs nothing."""

    async def install_package(self, package_spec):
        yield ("stdout", package_spec)
        yield ("success", "ok")

    async def get_available_versions(self, name):
        return ["1.0"]

    async def get_package_extras(self, name, version):
        return []

    async def get_package_info(self, name):
        return {"name": name}


async def test_fuzzed_messages(wired):
    rng = random.Random(1717)
    wired.h.init_handlers(wired.manager, Quiet(), wired.h._handle_workbook_packages_install)
    refused = 0
    for _ in range(1500):
        message = {rng.choice(FIELDS): rng.choice(VALUES) for _ in range(rng.randint(0, 6))}
        try:
            await getattr(wired.h, rng.choice(HANDLERS))(IDE, message)
        except TypeError:
            refused += 1
        await asyncio.sleep(0)
    await wired.settle()
    assert 0 < refused < 1500
    for workbook_id, packages in wired.manager.workbook_packages.items():
        assert isinstance(packages, list)
        assert all(isinstance(p, dict) and "name" in p for p in packages)
    for conn in (wired.ide, wired.kernel, wired.addin):
        json.dumps(conn.messages)  # everything sent can travel as JSON
    # The requirement-only rule held for every install request.
    assert not [m for m in wired.ide.of_type("pip_output") if m["content"] in ("-r x", "a @ https://127.0.0.1/a.whl")]
