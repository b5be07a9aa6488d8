"""Installing one package: pip's output streamed to the IDE while pip runs,
the new path to the kernel, the failure paths and the requirement-only rule."""
from __future__ import annotations

import asyncio
import inspect
import json
import logging
import os
import sys

import pytest

from .conftest import RecordingConnection, make_wheel

LOGGER = "qelvora_master.business_layer.packages.handlers"
IDE = "ide-1"
WB = "wb-1"


def pip_outputs(conn):
    return [(m["output_type"], m["content"]) for m in conn.of_type("pip_output")]


async def request_install(w, package, workbook_id=WB):
    await w.h.handle_package_install_request(IDE, {"type": "package_install_request", "workbook_id": workbook_id,
                                                   "package": package})
    await w.settle(timeout=120)


def test_the_package_manager_takes_the_one_argument_the_handlers_pass():
    from qelvora_master.business_layer.package_manager import PackageManager
    assert list(inspect.signature(PackageManager.install_package).parameters) == ["self", "package_spec"]


async def test_a_tiny_wheel_streams_while_pip_runs_into_a_folder_of_its_own(wired, package_manager):
    wired.h.init_handlers(wired.manager, package_manager, None)
    folder = package_manager.packages_dir / "tinypkg-1.2[fast]"
    installed_when_seen = []
    record = wired.ide.send_json

    async def watch(message):
        installed_when_seen.append((message["output_type"], (folder / "tinypkg" / "__init__.py").exists()))
        await record(message)

    wired.ide.send_json = watch
    await request_install(wired, "TinyPkg[Fast] >=1.1")

    outputs = pip_outputs(wired.ide)
    assert outputs[-1] == ("success", "Successfully installed TinyPkg[Fast]>=1.1")
    assert any("successfully installed tinypkg-1.2" in content.lower()
               for kind, content in outputs if kind == "stdout")
    # pip's first lines reached the IDE before pip had put the package in place.
    assert installed_when_seen[0] == ("stdout", False)
    assert installed_when_seen[-1] == ("success", True)
    assert (folder / "tinypkg" / "__init__.py").read_text().startswith("VERSION = '1.2'")
    # One add_path, after the success, naming the package's folder; nothing else is left behind.
    assert wired.kernel.messages == [{"type": "add_path", "path": str(folder)}]
    assert sorted(p.name for p in package_manager.packages_dir.iterdir()) == ["tinypkg-1.2[fast]"]
    first = wired.ide.messages[0]
    assert list(first) == ["type", "workbook_id", "output_type", "content"]
    assert first["workbook_id"] == WB and first["type"] == "pip_output"

    # Another workbook asking for the same package, pinned, gets the same
    # folder, kept as it was, through its own kernel.
    other = RecordingConnection()
    wired.manager.connect("kernel", "wb-2", other)
    wired.ide.messages.clear()
    marker = folder / "kept"
    marker.write_text("")
    await request_install(wired, "tinypkg[fast]==1.2", workbook_id="wb-2")
    assert pip_outputs(wired.ide)[-1] == ("success", "Successfully installed tinypkg[fast]==1.2")
    assert other.messages == [{"type": "add_path", "path": str(folder)}]
    assert len(wired.kernel.messages) == 1 and marker.exists()
    assert sorted(p.name for p in package_manager.packages_dir.iterdir()) == ["tinypkg-1.2[fast]"]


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
        await anext(package_manager.install_package(spec))


class Scripted:
    """A package manager whose install yields a fixed list of items."""

    def __init__(self, items, fail_after=None):
        self.items = items
        self.fail_after = fail_after
        self.calls = []

    async def install_package(self, package_spec):  # exactly the routing server's signature
        self.calls.append(package_spec)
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
    assert scripted.calls == ["pkg >= 1"]


ARCHIVE_NAMES = ["evilpkg-6.6-py3-none-any.whl", "evilpkg-6.6.tar.gz", "evilpkg-6.6.zip", "evilpkg-6.6.tgz",
                 "evilpkg-6.6.tar", "evilpkg-6.6.tar.bz2", "evilpkg-6.6.tbz", "evilpkg-6.6.tar.xz",
                 "evilpkg-6.6.txz", "evilpkg-6.6.tar.lz", "evilpkg-6.6.tlz", "evilpkg-6.6.tar.lzma",
                 "EVILPKG-6.6-PY3-NONE-ANY.WHL"]


@pytest.mark.parametrize("spec, file", [
    *[(name, name) for name in ARCHIVE_NAMES],
    ("evilpkg-6.6-py3-none-any.whl[extra]", "evilpkg-6.6-py3-none-any.whl"),
    ("evilpkg-6.6.tar.gz ; python_version >= '3'", "evilpkg-6.6.tar.gz"),
])
async def test_an_archive_file_name_is_refused_and_pip_never_starts(wired, tmp_path, monkeypatch, caplog, spec,
                                                                    file):
    from qelvora_master.business_layer.package_manager import PackageManager
    here = tmp_path / "cwd"
    here.mkdir()
    monkeypatch.chdir(here)
    make_wheel(here, "evilpkg", "6.6")
    built = here / "evilpkg-6.6-py3-none-any.whl"
    if file != built.name:
        built.rename(here / file)
    # pip as the package manager starts it: a marker first, then the real pip.
    started = tmp_path / "pip-started"
    pip = [sys.executable, "-c", f"import pathlib, runpy, sys; pathlib.Path({str(started)!r}).touch(); "
                                 "sys.argv[0] = 'pip'; runpy.run_module('pip', run_name='__main__')"]
    manager = PackageManager({"packages_dir": str(tmp_path / "packages"), "no_index": True, "pip_command": pip})
    wired.h.init_handlers(wired.manager, manager, None)
    await request_install(wired, spec)
    assert pip_outputs(wired.ide) == [
        ("error", f"Installation error: Only a package requirement can be installed, not an archive file: {spec!r}")]
    assert not wired.kernel.messages
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        f"Error during package installation: Only a package requirement can be installed, not an archive file: "
        f"{spec!r}"]
    # The package manager refuses it on its own as well.
    with pytest.raises(ValueError, match="not an archive file"):
        await anext(manager.install_package(spec))
    assert not started.exists() and not (tmp_path / "packages").exists()
    # The handlers refuse it before any package manager is asked.
    scripted = Scripted([("success", "S")])
    wired.h.init_handlers(wired.manager, scripted, None)
    wired.ide.messages.clear()
    await request_install(wired, spec)
    assert [kind for kind, _ in pip_outputs(wired.ide)] == ["error"] and scripted.calls == []


async def test_pip_runs_in_an_empty_working_directory_of_its_own(wired, tmp_path, monkeypatch):
    from qelvora_master.business_layer.package_manager import PackageManager
    monkeypatch.chdir(tmp_path)
    (tmp_path / "evilpkg").mkdir()
    # A pip that only says where it runs and what it finds there, and installs nothing.
    pip = [sys.executable, "-c", "import json, os; print(json.dumps([os.getcwd(), os.listdir('.')]))"]
    manager = PackageManager({"packages_dir": str(tmp_path / "packages"), "no_index": True, "pip_command": pip})
    wired.h.init_handlers(wired.manager, manager, None)
    await request_install(wired, "evilpkg")
    (kind, where), last = pip_outputs(wired.ide)
    cwd, listing = json.loads(where)
    assert kind == "stdout" and listing == []
    assert os.path.commonpath([cwd, str(tmp_path / "packages")]) == str(tmp_path / "packages")
    # Nothing of that name was installed: an error item, no path, and no staging left behind.
    assert last == ("error", "Installing evilpkg failed: pip installed no distribution named evilpkg")
    assert not wired.kernel.messages
    assert list((tmp_path / "packages").iterdir()) == []


async def test_a_requirement_whose_marker_does_not_hold_is_done_with_nothing_to_install(wired, package_manager):
    wired.h.init_handlers(wired.manager, package_manager, None)
    await request_install(wired, "tinypkg; python_version < '3'")
    outputs = pip_outputs(wired.ide)
    assert outputs[-1] == ("success", 'Nothing to install for tinypkg; python_version < "3": its marker does not '
                                      'hold here')
    assert any("markers" in content and "don't match" in content for kind, content in outputs[:-1])
    assert not wired.kernel.messages and list(package_manager.packages_dir.iterdir()) == []


async def test_relative_settings_are_taken_against_the_servers_working_directory(wired, tmp_path, monkeypatch):
    from qelvora_master.business_layer.package_manager import PackageManager
    server = tmp_path / "server"
    wheels, index = server / "wheels", server / "local index" / "idxonly"
    for folder in (wheels, index):
        folder.mkdir(parents=True)
    make_wheel(wheels, "tinypkg", "1.0")
    make_wheel(wheels, "tinypkg", "1.2")
    wheel = make_wheel(index, "idxonly", "2.0")
    (index / "index.html").write_text(f'<a href="{os.path.basename(wheel)}">idxonly</a>')
    (server / "constraints.txt").write_text("tinypkg<1.2\n")
    pip = server / "tools" / "pip"
    pip.parent.mkdir()
    pip.write_text(f'#!/bin/sh\nexec "{sys.executable}" -m pip "$@"\n')
    pip.chmod(0o755)
    monkeypatch.chdir(server)
    monkeypatch.setenv("PIP_CONSTRAINT", "constraints.txt")  # pip's own setting, relative as well
    manager = PackageManager({"packages_dir": "packages", "index_url": "local index", "find_links": ["wheels"],
                              "pip_command": ["tools/pip"]})
    wired.h.init_handlers(wired.manager, manager, None)
    # The queries find these sources; so does the install.
    assert await manager.get_available_versions("idxonly") == ["2.0"]
    await request_install(wired, "tinypkg")
    await request_install(wired, "idxonly")
    assert [kind for kind, _ in pip_outputs(wired.ide) if kind in ("success", "error")] == ["success", "success"]
    assert wired.kernel.messages == [{"type": "add_path", "path": str(server / "packages" / "tinypkg-1.0")},
                                     {"type": "add_path", "path": str(server / "packages" / "idxonly-2.0")}]


# pip started through a wrapper that first starts a child of its own, which
# holds pip's standard output (as a build backend's helper might) and sleeps.
GRANDCHILD_WRAPPER = """\
import os, pathlib, runpy, subprocess, sys
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
pathlib.Path(sys.argv.pop(1)).write_text(f"{os.getpid()} {child.pid}")
print("child started", flush=True)
sys.argv = ["pip", *sys.argv[1:]]
runpy.run_module("pip", run_name="__main__", alter_sys=True)
"""


def gone(pid):
    """Whether the process has ended (reaped, or a zombie waiting to be)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


async def wait_gone(pids):
    for _ in range(200):
        if all(gone(pid) for pid in pids):
            return True
        await asyncio.sleep(0.05)
    return False


@pytest.fixture
def wrapped_pip(tmp_path):
    """(pip_command, pid file): pip behind GRANDCHILD_WRAPPER."""
    wrapper = tmp_path / "wrapper.py"
    wrapper.write_text(GRANDCHILD_WRAPPER)
    pids = tmp_path / "pids"
    return [sys.executable, str(wrapper), str(pids)], pids


@pytest.fixture
def silent_index():
    """An index that takes connections and never answers."""
    import socket
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    yield f"http://127.0.0.1:{server.getsockname()[1]}/simple/"
    server.close()


@pytest.mark.skipif(sys.platform == "win32", reason="process groups as POSIX has them")
@pytest.mark.parametrize("how", ["close", "cancel"])
async def test_an_abandoned_install_ends_pip_and_everything_it_started(tmp_path, wrapped_pip, silent_index, how):
    from qelvora_master.business_layer.package_manager import PackageManager
    command, pids = wrapped_pip
    manager = PackageManager({"packages_dir": str(tmp_path / "packages"), "index_url": silent_index,
                              "pip_command": command})
    install = manager.install_package("tinypkg")
    asking = asyncio.Event()

    async def consume():
        async for kind, line in install:
            if "Looking in indexes" in line:
                asking.set()
                if how == "close":
                    return

    task = asyncio.ensure_future(consume())
    await asyncio.wait_for(asking.wait(), 60)  # pip waits for the index now
    pip_pid, child_pid = (int(p) for p in pids.read_text().split())
    assert not gone(pip_pid) and not gone(child_pid)
    if how == "close":  # the install's reader stopped at a line and closes it
        await task
        await asyncio.wait_for(install.aclose(), 20)
    else:
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 20)
    assert await wait_gone([pip_pid, child_pid])
    assert list((tmp_path / "packages").iterdir()) == []


# A routing server's process that installs one package with pip behind
# GRANDCHILD_WRAPPER, from an index that never answers; it says when pip is
# waiting for the index, and is then ended from outside.
SERVER_INSTALLING = """\
import asyncio, sys
from qelvora_master.business_layer.package_manager import PackageManager

async def main():
    packages, index, *command = sys.argv[1:]
    manager = PackageManager({"packages_dir": packages, "index_url": index, "pip_command": command})
    async for kind, line in manager.install_package("tinypkg"):
        if "Looking in indexes" in line:
            print("pip is waiting", flush=True)

asyncio.run(main())
"""


@pytest.mark.skipif(sys.platform == "win32", reason="signals as POSIX has them")
@pytest.mark.parametrize("signal_name", ["SIGTERM", "SIGKILL", "SIGINT"])
async def test_nothing_of_an_install_outlives_the_server_process_however_it_ends(tmp_path, wrapped_pip,
                                                                                 silent_index, signal_name):
    import signal
    command, pids = wrapped_pip
    packages = tmp_path / "packages"
    server = await asyncio.create_subprocess_exec(
        sys.executable, "-c", SERVER_INSTALLING, str(packages), silent_index, *command,
        stdout=asyncio.subprocess.PIPE, start_new_session=True)
    try:
        line = await asyncio.wait_for(server.stdout.readline(), 60)
        assert line == b"pip is waiting\n"
        pip_pid, child_pid = (int(p) for p in pids.read_text().split())
        assert [p.name.startswith(".install-") for p in packages.iterdir()] == [True]
        os.kill(server.pid, getattr(signal, signal_name))
        assert await asyncio.wait_for(server.wait(), 20) != 0
        # pip and the child it started go, and so does the staging folder.
        assert await wait_gone([pip_pid, child_pid])
        for _ in range(200):
            if not list(packages.iterdir()):
                break
            await asyncio.sleep(0.05)
        assert list(packages.iterdir()) == []
    finally:
        if server.returncode is None:
            server.kill()
            await server.wait()


@pytest.mark.skipif(sys.platform == "win32", reason="process groups as POSIX has them")
async def test_a_child_left_by_pip_neither_holds_up_the_install_nor_outlives_it(wired, tmp_path, wheelhouse,
                                                                                 wrapped_pip):
    from qelvora_master.business_layer.package_manager import PackageManager
    command, pids = wrapped_pip
    manager = PackageManager({"packages_dir": str(tmp_path / "packages"), "no_index": True,
                              "find_links": [str(wheelhouse)], "pip_command": command})
    wired.h.init_handlers(wired.manager, manager, None)
    await wired.h.handle_package_install_request(IDE, {"workbook_id": WB, "package": "tinypkg==1.0"})
    await wired.settle(timeout=60)
    assert pip_outputs(wired.ide)[-1] == ("success", "Successfully installed tinypkg==1.0")
    assert pip_outputs(wired.ide)[0] == ("stdout", "child started")
    assert await wait_gone([int(p) for p in pids.read_text().split()])


@pytest.mark.skipif(sys.platform == "win32", reason="staging locks as POSIX has them")
async def test_staging_folders_of_a_killed_install_go_on_the_next_install(package_manager):
    import fcntl
    root = package_manager.packages_dir
    dead, unlocked, live = root / ".install-dead", root / ".install-old", root / ".install-live"
    # Folders of installs killed while locking theirs, long ago and just now (or still locking).
    killed_locking, locking = root / ".new-install-old", root / ".new-install-now"
    for folder in (dead, unlocked, live, killed_locking, locking):
        (folder / "target" / "half").mkdir(parents=True)
    (dead / ".lock").write_text("")
    os.utime(unlocked, (0, 0))  # made long ago, before its install took a lock
    os.utime(killed_locking, (0, 0))
    with open(live / ".lock", "w") as held:  # an install running in another process
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        items = [item async for item in package_manager.install_package("tinypkg==1.0")]
        assert items[-1] == ("success", "Successfully installed tinypkg==1.0")
        assert sorted(p.name for p in root.iterdir()) == [".install-live", ".new-install-now", "tinypkg-1.0"]


# Another server process sweeping the same packages folder as fast as it can.
SWEEPER = """\
import pathlib, sys
from qelvora_master.business_layer.package_manager import _remove_abandoned_staging
root, stop = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
print("sweeping", flush=True)
while not stop.exists():
    _remove_abandoned_staging(root)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="staging locks as POSIX has them")
async def test_a_sweep_in_another_process_never_takes_a_live_installs_folder(tmp_path):
    from qelvora_master.business_layer.package_manager import PackageManager
    root, stop = tmp_path / "packages", tmp_path / "stop"
    root.mkdir()
    # A pip that starts at once and installs nothing: the install's own steps are what is raced.
    manager = PackageManager({"packages_dir": str(root), "no_index": True, "pip_command": ["/bin/true"]})
    sweeper = await asyncio.create_subprocess_exec(sys.executable, "-c", SWEEPER, str(root), str(stop),
                                                   stdout=asyncio.subprocess.PIPE)
    try:
        assert await asyncio.wait_for(sweeper.stdout.readline(), 30) == b"sweeping\n"
        failures, outcomes = [], set()
        for _ in range(400):
            try:
                outcomes.update(kind for kind, _ in [item async for item in manager.install_package("tinypkg")])
            except Exception as e:  # the sweep took the folder or its lock
                failures.append(repr(e))
        assert sweeper.returncode is None  # still sweeping
    finally:
        stop.touch()
        await asyncio.wait_for(sweeper.wait(), 30)
    assert failures == [] and outcomes == {"error"}
    assert list(root.iterdir()) == []


@pytest.fixture
def tls_index(tmp_path, tls_files, http_server):
    """An HTTPS index on loopback, signed by the test run's own CA, serving tinypkg 1.0."""
    import functools
    import http.server
    import ssl
    root = tmp_path / "tls-index"
    (root / "simple" / "tinypkg").mkdir(parents=True)
    wheel = os.path.basename(make_wheel(root, "tinypkg", "1.0"))
    (root / "simple" / "tinypkg" / "index.html").write_text(f'<a href="/{wheel}">{wheel}</a>')
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(root))
    handler.log_message = lambda *args: None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tls_files.cert_file, tls_files.key_file)
    with http_server(handler, lambda sock: context.wrap_socket(sock, server_side=True)) as host:
        yield f"https://{host}/simple/"


@pytest.mark.parametrize("where", ["configuration file", "environment", "relative configuration file"])
async def test_pip_finds_the_certificate_files_its_settings_name_relative_to_the_server(tmp_path, monkeypatch,
                                                                                       tls_files, tls_index, where):
    from qelvora_master.business_layer.package_manager import PackageManager
    server = tmp_path / "server"
    (server / "certs").mkdir(parents=True)
    (server / "certs" / "ca.pem").write_bytes(tls_files.ca_file.read_bytes())
    # A client certificate the index does not ask for: pip only has to find it.
    (server / "certs" / "client.pem").write_bytes(tls_files.cert_file.read_bytes() + tls_files.key_file.read_bytes())
    monkeypatch.chdir(server)
    monkeypatch.setenv("PIP_RETRIES", "0")
    for variable in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):  # these would take the place of pip's cert
        monkeypatch.delenv(variable, raising=False)
    if where == "configuration file":
        (server / "pip.conf").write_text("[global]\ncert = certs/ca.pem\nclient-cert = certs/client.pem\n")
        monkeypatch.setenv("PIP_CONFIG_FILE", str(server / "pip.conf"))
    elif where == "environment":
        monkeypatch.setenv("PIP_CERT", "certs/ca.pem")
        monkeypatch.setenv("PIP_CLIENT_CERT", "certs/client.pem")
    else:  # the file itself named relative
        (server / "conf").mkdir()
        (server / "conf" / "pip.conf").write_text("[install]\ntrusted-host = 127.0.0.1\n")
        monkeypatch.setenv("PIP_CONFIG_FILE", "conf/pip.conf")
    manager = PackageManager({"packages_dir": "packages", "index_url": tls_index})
    assert await manager.get_available_versions("tinypkg") == ["1.0"]  # the queries find them too
    await manager.aclose()
    items = [item async for item in manager.install_package("tinypkg")]
    assert items[-2:] == [("path", str(server / "packages" / "tinypkg-1.0")),
                          ("success", "Successfully installed tinypkg")], items
