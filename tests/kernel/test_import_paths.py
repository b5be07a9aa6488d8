"""Per-workbook import paths: the path messages, the unload rule and their refusals.

The in-process tests change this process's `sys.path` and `sys.modules`:
the `import_state` fixture puts both back. One test drives a kernel process.
"""
import asyncio
import importlib
import logging
import os
import sys
import textwrap

import pytest

PKG = "wbpkg_paths"  # the test packages' names all begin with this


@pytest.fixture
def import_state():
    path = list(sys.path)
    yield
    sys.path[:] = path
    for name in [n for n in sys.modules if n.startswith(PKG)]:
        del sys.modules[name]
    importlib.invalidate_caches()


@pytest.fixture
def kernel(wired_kernel, import_state):
    return wired_kernel


def package(directory, name=PKG, version=1):
    """A package `name` with a submodule `core` in `directory`; the directory as a text."""
    root = directory / name
    root.mkdir(parents=True)
    (root / "__init__.py").write_text(f"VERSION = {version}\n")
    (root / "core.py").write_text("CORE = True\n")
    return str(directory)


def import_from(directory, *names):
    sys.path.insert(0, directory)
    try:
        importlib.invalidate_caches()
        for name in names:
            importlib.import_module(name)
    finally:
        sys.path.remove(directory)


async def exchange(kernel, peer, message, reply_type):
    start = len(peer.frames)
    await kernel.handle_message(message)
    return await peer.wait_for_type(reply_type, start=start)


async def test_add_twice_then_remove(kernel, routing_peer, tmp_path):
    d = str(tmp_path)
    first = await exchange(kernel, routing_peer, {"type": "add_path", "path": d}, "path_added")
    assert first == {"type": "path_added", "path": d, "current_paths": sys.path}
    assert sys.path[0] == d and kernel.virtual_env.get_paths() == [d]

    second = await exchange(kernel, routing_peer, {"type": "add_path", "path": d}, "path_added")
    assert second == first and sys.path.count(d) == 1 and kernel.virtual_env.custom_paths == [d]

    removed = await exchange(kernel, routing_peer, {"type": "remove_path", "path": d}, "path_removed")
    assert d not in sys.path and kernel.virtual_env.custom_paths == []
    assert removed == {"type": "path_removed", "path": d, "current_paths": sys.path}
    again = await exchange(kernel, routing_peer, {"type": "remove_path", "path": d}, "path_removed")
    assert again == removed


async def test_paths_the_workbook_did_not_add(kernel, routing_peer, tmp_path):
    # A path already on sys.path keeps its place; removing it takes it out.
    had = str(tmp_path / "had")
    sys.path.insert(2, had)
    await exchange(kernel, routing_peer, {"type": "add_path", "path": had}, "path_added")
    assert sys.path.index(had) == 2 and kernel.virtual_env.custom_paths == [had]
    await exchange(kernel, routing_peer, {"type": "remove_path", "path": had}, "path_removed")
    assert had not in sys.path

    # A python path is not a workbook path: remove_path leaves it.
    q = str(tmp_path)
    await exchange(kernel, routing_peer, {"type": "set_python_paths", "new_paths": [q]}, "python_paths_updated")
    reply = await exchange(kernel, routing_peer, {"type": "remove_path", "path": q}, "path_removed")
    assert sys.path[-1] == q and reply["current_paths"][-1] == q


async def test_reset_undoes_every_change(kernel, routing_peer, tmp_path):
    original = list(sys.path)
    assert kernel.virtual_env.original_path == original
    dirs = [str(tmp_path / n) for n in ("a", "b", "c")]
    await exchange(kernel, routing_peer, {"type": "add_path", "path": dirs[0]}, "path_added")
    await exchange(kernel, routing_peer, {"type": "set_package_paths", "new_paths": [dirs[1]]}, "package_paths_updated")
    await exchange(kernel, routing_peer, {"type": "set_python_paths", "new_paths": [dirs[2]]}, "python_paths_updated")
    path_object = sys.path
    sys.path.append("added by a library")

    reply = await exchange(kernel, routing_peer, {"type": "reset_path"}, "path_reset")
    assert sys.path is path_object and sys.path == original
    assert reply == {"type": "path_reset", "current_paths": original}
    assert kernel.virtual_env.custom_paths == []


async def test_package_paths_unload_deepest_first(kernel, routing_peer, tmp_path, kernel_log):
    d1 = package(tmp_path / "a")
    d2 = package(tmp_path / "new", version=2)
    d3 = str(tmp_path / "new2")
    # A directory whose name merely begins with d1's: its modules stay.
    neighbour = tmp_path / "ab"
    (neighbour / f"{PKG}_other").mkdir(parents=True)
    (neighbour / f"{PKG}_other" / "__init__.py").write_text("")
    import_from(d1, PKG, f"{PKG}.core")
    import_from(str(neighbour), f"{PKG}_other")
    sys.modules[f"{PKG}.virtual"] = type(sys)(f"{PKG}.virtual")  # no file: selected by its package
    sys.path.insert(0, d1)

    reply = await exchange(kernel, routing_peer,
                           {"type": "set_package_paths", "old_paths": [d1], "new_paths": [d2, d3]},
                           "package_paths_updated")
    assert reply == {"type": "package_paths_updated", "paths_added": 2, "modules_unloaded": 3, "workbook_id": "wb1"}
    assert not any(n == PKG or n.startswith(PKG + ".") for n in sys.modules)
    assert f"{PKG}_other" in sys.modules
    unloaded = [line for line in kernel_log() if line.startswith("Unloaded module: ")]
    assert unloaded[-1] == f"Unloaded module: {PKG}" and len(unloaded) == 3
    assert d1 not in sys.path
    assert sys.path[:2] == [d2, d3] and kernel.virtual_env.custom_paths == [d2, d3]
    assert (await language_state(kernel, routing_peer))["added_sys_path"][2:4] == [d2, d3]  # the whole import path
    assert "Package paths updated: 2 paths added, 3 modules unloaded" in kernel_log(logging.INFO)

    fresh = await asyncio.get_running_loop().run_in_executor(kernel._thread_pool, importlib.import_module, PKG)
    assert fresh.VERSION == 2


async def test_package_paths_remove_the_old_directory(kernel, routing_peer, tmp_path):
    d1, d2 = str(tmp_path / "old"), str(tmp_path / "new")
    sys.path.insert(0, d1)
    sys.path.insert(3, d2)  # a new path already present stays where it is
    reply = await exchange(kernel, routing_peer, {"type": "set_package_paths", "old_paths": [d1], "new_paths": [d2]},
                           "package_paths_updated")
    assert reply["modules_unloaded"] == 0 and reply["paths_added"] == 1
    assert d1 not in sys.path and sys.path.index(d2) == 2


@pytest.mark.parametrize("present", [False, True])
async def test_python_paths_are_appended(kernel, routing_peer, tmp_path, present):
    old, q1, q2 = (str(tmp_path / n) for n in ("old", "q1", "q2"))
    sys.path.append(old)
    if present:
        sys.path.insert(1, q1)
    reply = await exchange(kernel, routing_peer, {"type": "set_python_paths", "old_paths": [old], "new_paths": [q1, q2]},
                           "python_paths_updated")
    assert reply == {"type": "python_paths_updated", "paths_added": 2, "workbook_id": "wb1"}
    assert old not in sys.path
    if present:
        assert sys.path[1] == q1 and sys.path[-1] == q2 and sys.path.count(q1) == 1
    else:
        assert sys.path[-2:] == [q1, q2]
    assert (await language_state(kernel, routing_peer))["added_sys_path"][-2:] == sys.path[-2:]  # the whole import path
    assert kernel.virtual_env.custom_paths == []


@pytest.mark.parametrize("paths, unloaded, cleared", [
    (None, 0, 0),
    ([], 0, 0),
    (["{d}", "{other}"], 2, 2),
    (["{d}/"], 2, 1),  # compared as directories; sys.path entries as written
    (["{d}x"], 0, 1),  # a sibling directory whose name begins with d's
])
async def test_unload_and_clear_paths(kernel, routing_peer, tmp_path, paths, unloaded, cleared):
    d = package(tmp_path / "pkgs")
    import_from(d, PKG, f"{PKG}.core")
    sys.path.insert(0, d)
    message = {"type": "unload_and_clear_paths"}
    if paths is not None:
        message["paths"] = [p.format(d=d, other=str(tmp_path / "other")) for p in paths]
    reply = await exchange(kernel, routing_peer, message, "modules_unloaded")
    assert reply == {"type": "modules_unloaded", "modules_unloaded": unloaded, "paths_cleared": cleared,
                     "workbook_id": "wb1"}
    assert (PKG in sys.modules, f"{PKG}.core" in sys.modules) == (not unloaded, not unloaded)
    assert (d in sys.path) == (d not in message.get("paths", []))


# The last one no file name can hold: JSON carries it as an escape, and on
# sys.path it would make every later import fail with UnicodeEncodeError.
BAD_PATHS = ["", "relative/dir", "/", "//", "/tmp/../", "/opt/lib\x00x", "/opt/lib\ud800x"]


@pytest.mark.parametrize("bad", BAD_PATHS)
@pytest.mark.parametrize("shape", ["add_path", "remove_path", "set_package_paths:old_paths",
                                   "set_package_paths:new_paths", "set_python_paths:new_paths",
                                   "unload_and_clear_paths:paths"])
async def test_unusable_paths_are_refused_and_change_nothing(kernel, routing_peer, tmp_path, kernel_log, shape, bad):
    good = package(tmp_path / "pkgs")
    import_from(good, PKG, f"{PKG}.core")
    kernel.virtual_env.add_path(good)
    state = lambda: (list(sys.path), list(kernel.virtual_env.custom_paths),  # noqa: E731
                     sorted(n for n in sys.modules if n.startswith(PKG)))
    before = state()

    message_type, _, field = shape.partition(":")
    message = {"type": message_type}
    if field:
        message[field] = [good, bad]  # a good entry first: still nothing happens
    else:
        message["path"] = bad
    reply = await exchange(kernel, routing_peer, message, "error")
    assert reply == {"type": "error", "message": f"Invalid path: {bad}"}
    assert state() == before
    shown = repr(bad) if "\ud800" in bad else bad  # a log line shows such a text by its repr
    assert f"[Kernel] {message_type} refused: Invalid path: {shown}" in kernel_log(logging.WARNING)
    importlib.invalidate_caches()
    with pytest.raises(ModuleNotFoundError):  # not UnicodeEncodeError from a path left behind
        importlib.import_module(f"{PKG}_absent")


async def test_a_name_with_an_undecodable_byte_is_a_usable_path(kernel, routing_peer, tmp_path):
    # Such a name comes to Python with a surrogate standing for the byte; the
    # file system can name it, so it is not refused and imports from it work.
    d = tmp_path / os.fsdecode(b"lib\x80")
    package(d)
    reply = await exchange(kernel, routing_peer, {"type": "add_path", "path": str(d)}, "path_added")
    assert reply["current_paths"][0] == str(d)
    fresh = await asyncio.get_running_loop().run_in_executor(kernel._thread_pool, importlib.import_module, PKG)
    assert fresh.VERSION == 1


async def test_unusable_old_python_paths_are_skipped(kernel, routing_peer, tmp_path):
    # The sender's record may hold a path an earlier message had refused: it
    # was never added, so the swap goes on without it, and sys.path's own
    # entries that look like it ("" for the current directory) stay.
    good, new = str(tmp_path / "good"), str(tmp_path / "new")
    await exchange(kernel, routing_peer, {"type": "set_python_paths", "new_paths": [good]}, "python_paths_updated")
    sys.path.insert(0, "")
    reply = await exchange(kernel, routing_peer, {"type": "set_python_paths", "old_paths": BAD_PATHS + [good],
                                                  "new_paths": [new]}, "python_paths_updated")
    assert reply == {"type": "python_paths_updated", "paths_added": 1, "workbook_id": "wb1"}
    assert good not in sys.path and sys.path[-1] == new and sys.path[0] == ""


@pytest.mark.parametrize("message, text", [
    ({"type": "add_path", "path": 5}, "Argument 'path' has incorrect type (expected str, got int)"),
    ({"type": "set_python_paths", "new_paths": None},
     "Argument 'new_paths' has incorrect type (expected list, got NoneType)"),
    ({"type": "set_package_paths", "old_paths": ["/tmp/x", 7]},
     "Argument 'old_paths[1]' has incorrect type (expected str, got int)"),
    ({"type": "set_python_paths", "old_paths": ["lib", 7]},
     "Argument 'old_paths[1]' has incorrect type (expected str, got int)"),
    ({"type": "unload_and_clear_paths", "paths": "/tmp/x"},
     "Argument 'paths' has incorrect type (expected list, got str)"),
])
async def test_paths_that_are_not_texts_raise_type_error(kernel, message, text):
    before = list(sys.path)
    with pytest.raises(TypeError) as raised:
        await kernel.handle_message(message)
    assert str(raised.value) == text and sys.path == before


def test_virtual_environment_methods(kmod, import_state):
    env = kmod.VirtualEnvironment("wb9")
    assert (env.workbook_id, env.original_path, env.custom_paths) == ("wb9", sys.path, [])
    assert env.original_path is not sys.path
    env.add_path("/tmp/venv-probe")
    paths = env.get_paths()
    paths.append("x")
    assert env.custom_paths == ["/tmp/venv-probe"] and sys.path[0] == "/tmp/venv-probe"
    with pytest.raises(TypeError, match="expected str, got NoneType"):
        env.remove_path(None)
    with pytest.raises(TypeError):
        kmod.VirtualEnvironment(None)


async def test_path_messages_in_a_kernel_process(routing_peer, kernel_runner, tmp_path):
    """A kernel process that had a package imported from its old package
    directory: the package leaves with its submodules, deepest first."""
    old = package(tmp_path / "old")
    new = str(tmp_path / "new")
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {old!r})
        import {PKG}.core
        from qelvora_master.python_server import run_kernel
        sys.exit(run_kernel.main(["--workbook-id", "wb1", "--port", "{routing_peer.port}"]))
    """)
    env = dict(routing_peer.kernel_env, QELVORA_LOG_LEVEL="DEBUG")
    child = await kernel_runner.start([sys.executable, "-c", script], env)
    await routing_peer.wait_connected()

    async def ask(message):
        start = len(routing_peer.frames)
        await routing_peer.send(message)
        return await routing_peer.wait_for(lambda f: True, start=start)

    added = await ask({"type": "add_path", "path": new})
    assert added["type"] == "path_added" and added["current_paths"][:2] == [new, old]
    assert await ask({"type": "add_path", "path": new}) == added
    assert await ask({"type": "add_path", "path": "lib"}) == {"type": "error", "message": "Invalid path: lib"}
    reply = await ask({"type": "set_package_paths", "old_paths": [old], "new_paths": [new]})
    assert reply == {"type": "package_paths_updated", "paths_added": 1, "modules_unloaded": 2, "workbook_id": "wb1"}
    err = await child.wait_for_output(f"Unloaded module: {PKG}\n")
    assert err.index(f"Unloaded module: {PKG}.core") < err.index(f"Unloaded module: {PKG}\n")
    reset = await ask({"type": "reset_path"})
    assert reset["current_paths"][0] == old  # as the kernel found it


async def language_state(kernel, routing_peer):
    """What the language services hold once the work queued before has run
    (a language request is answered after it)."""
    await exchange(kernel, routing_peer, {"type": "hover_request", "code": "x", "line": 1, "column": 0},
                   "hover_response")
    return kernel._codesense._state()


def module_dir(directory, name, body):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / f"{name}.py").write_text(body)
    return str(directory)


async def test_language_services_follow_every_import_path_change(kernel, routing_peer, tmp_path):
    """After every change of the import path, completions see what the
    kernel can import: the language services get the whole import path."""
    b = module_dir(tmp_path / "b", f"{PKG}_b", "def from_b():\n    pass\n")
    c = module_dir(tmp_path / "c", f"{PKG}_c", "def from_c():\n    pass\n")
    a = package(tmp_path / "a")

    def completes(name):
        code = f"import {name}\n{name}."
        result = kernel._codesense.get_completions(code, 2, len(name) + 1)
        return [item["label"] for item in result["completions"]]

    def search_path():
        project = kernel._codesense._state()["added_sys_path"]
        return [p for p in project if p in sys.path]

    async def change(message, reply):
        # The language services take the path on their own thread, before
        # they answer the next language request.
        await exchange(kernel, routing_peer, message, reply)
        await exchange(kernel, routing_peer, {"type": "hover_request", "code": "x", "line": 1, "column": 0},
                       "hover_response")

    steps = [({"type": "set_python_paths", "new_paths": [b]}, "python_paths_updated"),
             ({"type": "set_package_paths", "new_paths": [a]}, "package_paths_updated"),
             ({"type": "add_path", "path": c}, "path_added")]
    for message, reply in steps:
        await change(message, reply)
        assert search_path() == list(dict.fromkeys(sys.path)), message["type"]
        assert "from_b" in completes(f"{PKG}_b"), message["type"]
    assert "from_c" in completes(f"{PKG}_c")

    for message, reply in [({"type": "remove_path", "path": c}, "path_removed"),
                           ({"type": "unload_and_clear_paths", "paths": [a]}, "modules_unloaded"),
                           ({"type": "reset_path"}, "path_reset")]:
        await change(message, reply)
        assert search_path() == list(dict.fromkeys(sys.path)), message["type"]
    assert c not in kernel._codesense._state()["added_sys_path"]


def fake_distribution(folder, name, version, top_level_txt=False):
    """A distribution `name` at `version` in `folder`, as pip --target leaves
    one: its module, and a dist-info whose RECORD (or top_level.txt) names it."""
    (folder / name).mkdir(parents=True)
    (folder / name / "__init__.py").write_text(f"__version__ = {version!r}\n")
    info = folder / f"{name}-{version}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
    (info / "RECORD").write_text(f"{name}/__init__.py,,\n{info.name}/METADATA,,\n{info.name}/RECORD,,\n")
    if top_level_txt:
        (info / "top_level.txt").write_text(f"{name}\n")


async def test_a_folder_cannot_replace_a_package_the_kernel_has_imported(workbook_kernel, tmp_path):
    """A workbook folder holding its own numpy (which the kernel imports when
    it starts) and a package nobody imported yet: the kernel warns once, on
    its console output (sent as stderr), and its add_path reply names numpy."""
    import importlib.metadata
    folder = tmp_path / "pkgs"
    fake_distribution(folder, "numpy", "0.0.1")
    fake_distribution(folder, f"{PKG}_fresh", "2.0", top_level_txt=True)
    path = str(folder)
    peer, child = workbook_kernel.peer, workbook_kernel.child

    start = len(peer.frames)
    await peer.send({"type": "add_path", "path": path})
    reply = await peer.wait_for_type("path_added", start=start)
    in_use = importlib.metadata.version("numpy")
    assert reply["path"] == path and reply["current_paths"][0] == path
    assert reply["packages_not_used"] == [{"package": "numpy", "version_in_use": in_use,
                                           "version_not_used": "0.0.1"}]
    warning = f"Warning: numpy 0.0.1 in {path} is not used: numpy {in_use}"
    await child.wait_for_output(warning)
    sent = await peer.wait_for(lambda f: f.get("type") == "stderr" and warning in f.get("content", ""), start=start)
    assert "numpy" in sent["content"] and f"{PKG}_fresh" not in sent["content"]

    start = len(peer.frames)
    await peer.send({"type": "add_path", "path": path})  # already added: no second warning
    again = await peer.wait_for_type("path_added", start=start)
    assert "packages_not_used" not in again
    await workbook_kernel.still_answers()
    assert child.stderr.count(warning) == 1


@pytest.mark.parametrize("message, reply", [
    ({"type": "set_package_paths", "new_paths": ["{d}"]}, "package_paths_updated"),
    ({"type": "set_python_paths", "new_paths": ["{d}"]}, "python_paths_updated"),
    ({"type": "add_path", "path": "{d}"}, "path_added"),
])
async def test_every_branch_that_adds_a_folder_warns_of_packages_not_used(kernel, routing_peer, tmp_path, capsys,
                                                                          message, reply):
    import importlib.metadata
    import numpy  # noqa: F401 - imported by the kernel module already
    folder = tmp_path / "pkgs"
    fake_distribution(folder, "numpy", "0.0.1", top_level_txt=True)
    (folder / "broken-1.0.dist-info").mkdir()  # no METADATA: skipped
    d = str(folder)
    in_use = importlib.metadata.version("numpy")  # read before the folder comes first on sys.path
    message = {k: ([d] if isinstance(v, list) else d) if k != "type" else v for k, v in message.items()}
    await exchange(kernel, routing_peer, message, reply)
    err = capsys.readouterr().err
    warning = f"Warning: numpy 0.0.1 in {d} is not used: numpy {in_use}"
    assert err.count(warning) == 1, err
