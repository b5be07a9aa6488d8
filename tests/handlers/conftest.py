"""Fixtures of the package handler tests: the handlers module wired to the
real connection manager, with recording connections for the IDE, the
workbook's kernel and its add-in."""
from __future__ import annotations

import asyncio
import time
from dataclasses import dataclass, field

import pytest

from qelvora_master.business_layer.connection_manager import ConnectionManager
from qelvora_master.business_layer.packages import handlers as handlers_module

LOGGER = "qelvora_master.business_layer.packages.handlers"
IDE = "ide-1"
WB = "wb-1"


class RecordingConnection:
    """A connection that keeps every message it is sent, with the time it arrived.
    `fail` makes the next sends raise ConnectionError."""

    def __init__(self) -> None:
        self.messages: list[dict] = []
        self.times: list[float] = []
        self.fail = False
        self.arrived = asyncio.Event()

    async def send_json(self, message: dict) -> None:
        if self.fail:
            raise ConnectionError("connection lost")
        self.messages.append(message)
        self.times.append(time.monotonic())
        self.arrived.set()

    def of_type(self, message_type: str) -> list[dict]:
        return [m for m in self.messages if m.get("type") == message_type]

    async def wait_for(self, predicate, timeout: float = 10.0) -> dict:
        """The first message that satisfies predicate, waiting up to `timeout`."""
        async def scan():
            seen = 0
            while True:
                for message in self.messages[seen:]:
                    if predicate(message):
                        return message
                seen = len(self.messages)
                self.arrived.clear()
                await self.arrived.wait()
        return await asyncio.wait_for(scan(), timeout)


@dataclass
class Wired:
    h: object
    manager: ConnectionManager
    ide: RecordingConnection
    kernel: RecordingConnection
    addin: RecordingConnection
    installs: list = field(default_factory=list)

    async def settle(self, timeout: float = 10.0) -> None:
        """Wait until every task the handlers started has ended."""
        caller = asyncio.current_task()

        async def drain():
            while True:
                pending = [t for t in asyncio.all_tasks() if t not in (caller, asyncio.current_task())]
                if not pending:
                    return
                await asyncio.wait(pending)
        await asyncio.wait_for(drain(), timeout)


@pytest.fixture
def wired():
    """The handlers wired to a connection manager with an IDE, a kernel and an
    add-in connected for WB; the whole-list installer records its calls."""
    manager = ConnectionManager()
    w = Wired(handlers_module, manager, RecordingConnection(), RecordingConnection(), RecordingConnection())
    manager.connect("ide", IDE, w.ide)
    manager.connect("kernel", WB, w.kernel)
    manager.connect("addin", WB, w.addin)

    async def install_all(workbook_id):
        w.installs.append(workbook_id)

    handlers_module.init_handlers(manager, None, install_all)
    yield w
    handlers_module.init_handlers(None, None, None)


def make_wheel(directory, name: str, version: str = "1.0", *, extras=(), summary: str = "",
               requires=(), payload: str = "") -> str:
    """Builds a tiny pure-Python wheel of the module `name` in `directory`; its path."""
    import base64
    import hashlib
    import zipfile
    from pathlib import Path

    dist = f"{name.replace('-', '_')}-{version}"
    info = f"{dist}.dist-info"
    metadata = [f"Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
    if summary:
        metadata.append(f"Summary: {summary}")
    metadata += [f"Provides-Extra: {e}" for e in extras]
    metadata += [f"Requires-Dist: {r}" for r in requires]
    files = {
        f"{name.replace('-', '_')}/__init__.py": f"VERSION = {version!r}\n{payload}",
        f"{info}/METADATA": "\n".join(metadata) + "\n",
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(text.encode())}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = "\n".join(record) + "\n"
    wheel = Path(directory) / f"{dist}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, text in files.items():
            archive.writestr(path, text)
    return str(wheel)


@pytest.fixture
def wheelhouse(tmp_path):
    """A find-links directory with a few tiny wheels."""
    house = tmp_path / "wheelhouse"
    house.mkdir()
    make_wheel(house, "tinypkg", "1.0", summary="A tiny package")
    make_wheel(house, "tinypkg", "1.2", extras=["fast", "docs"], summary="A tiny package, newer")
    make_wheel(house, "tinypkg", "2.0rc1", summary="Prerelease")
    make_wheel(house, "brokenpkg", "1.0", requires=["does-not-exist-anywhere>=1"])
    return house


@pytest.fixture
def package_manager(tmp_path, wheelhouse):
    """The real package manager, offline: pip reads only the wheelhouse."""
    from qelvora_master.business_layer.package_manager import PackageManager
    return PackageManager({"packages_dir": str(tmp_path / "packages"), "find_links": [str(wheelhouse)],
                           "no_index": True})


@pytest.fixture(autouse=True)
def _offline_pip(isolated_pip_configuration):
    pass
