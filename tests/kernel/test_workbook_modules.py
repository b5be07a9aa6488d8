"""Workbook modules served from memory: update, import, tracebacks, delete.

Imports run on the kernel's own worker threads, in this process; every
workbook module a test adds is forgotten again at its end (source, module
table and line cache).
"""
import asyncio
import importlib
import linecache
import logging
import os
import sys
import traceback

import pytest


@pytest.fixture
def loader(kmod):
    loader = kmod.in_memory_loader
    before = set(loader.source_cache)
    yield loader
    for name in set(loader.source_cache) - before:
        loader.delete_module(name)


async def on_worker(kernel, fn, *args):
    return await asyncio.get_running_loop().run_in_executor(kernel._thread_pool, fn, *args)


async def exchange(kernel, peer, message, reply_type):
    start = len(peer.frames)
    await kernel.handle_message(message)
    return await peer.wait_for_type(reply_type, start=start)


def import_error(name):
    """Imports `name`; the exception it raised, with its formatted traceback."""
    try:
        importlib.import_module(name)
    except Exception as e:  # noqa: BLE001
        return e, "".join(traceback.format_exception(e))
    raise AssertionError(f"import of {name} did not fail")


M_SOURCE = "x = 1\n\n\ndef boom():\n    raise ValueError('from m')\n"


async def test_update_then_import_on_a_worker(wired_kernel, routing_peer, loader, kmod, kernel_log):
    reply = await exchange(wired_kernel, routing_peer, {"type": "update_module", "module_name": "m", "code": M_SOURCE},
                           "module_updated")
    assert reply == {"type": "module_updated", "module_name": "m"}
    assert loader.source_cache["m"] == M_SOURCE

    m = await on_worker(wired_kernel, importlib.import_module, "m")
    assert m.x == 1 and sys.modules["m"] is m
    assert m.__spec__.loader is loader and m.__spec__.origin is None
    assert m.__spec__.submodule_search_locations is None and not hasattr(m, "__file__")

    def call_boom():
        try:
            m.boom()
        except ValueError:
            return traceback.format_exc()
    text = await on_worker(wired_kernel, call_boom)
    assert "  File \"<virtual:m>\", line 5, in boom\n    raise ValueError('from m')\n" in text
    assert kmod._parse_error_location(text, {"m"}) == {"module": "m", "line": 5, "file": "<virtual:m>"}

    assert "[Kernel] Updated virtual module: m" in kernel_log(logging.INFO)
    assert not any("to force reload" in line for line in kernel_log())


async def test_second_update_reloads_and_earlier_imports_keep_old_values(wired_kernel, routing_peer, loader, kernel_log):
    await exchange(wired_kernel, routing_peer, {"type": "update_module", "module_name": "m", "code": "x = 1"},
                   "module_updated")
    await exchange(wired_kernel, routing_peer, {"type": "update_module", "module_name": "n", "code": "from m import x"},
                   "module_updated")
    n = await on_worker(wired_kernel, importlib.import_module, "n")
    first = sys.modules["m"]

    await exchange(wired_kernel, routing_peer, {"type": "update_module", "module_name": "m", "code": "x = 2"},
                   "module_updated")
    assert "m" not in sys.modules
    assert "[InMemoryModuleLoader] Removed 'm' from sys.modules to force reload" in kernel_log()
    second = await on_worker(wired_kernel, importlib.import_module, "m")
    assert second is not first and second.x == 2
    assert n.x == 1 and sys.modules["n"] is n  # only the updated name is dropped


@pytest.mark.parametrize("source, error, frame", [
    ("x = 1\ndef broken(:\n    pass\n", SyntaxError, '  File "<virtual:bad>", line 2\n    def broken(:\n'),
    ("x = 1\nraise KeyError('k')\n", KeyError, '  File "<virtual:bad>", line 2, in <module>\n    raise KeyError(\'k\')\n'),
])
async def test_a_failing_module_raises_to_the_importer(wired_kernel, routing_peer, loader, kernel_log,
                                                       source, error, frame):
    await exchange(wired_kernel, routing_peer, {"type": "update_module", "module_name": "bad", "code": source},
                   "module_updated")
    exc, text = await on_worker(wired_kernel, import_error, "bad")
    assert type(exc) is error
    assert exc.__cause__ is None and exc.__suppress_context__
    assert frame in text and "During handling" not in text
    assert "bad" not in sys.modules
    assert linecache.getlines("<virtual:bad>") == source.splitlines(keepends=True)
    assert any(line.startswith("[InMemoryModuleLoader] Error executing module 'bad': ")
               for line in kernel_log(logging.ERROR))


@pytest.mark.parametrize("source, lines", [
    ("", []),
    ("a = 1", ["a = 1\n"]),
    ("a = 1\r\nb = 'é'\rc = 3\n", ["a = 1\n", "b = 'é'\n", "c = 3\n"]),
])
def test_line_cache_entry_of_a_virtual_file(loader, source, lines):
    loader.update_module("lines_probe", source)
    importlib.import_module("lines_probe")
    assert linecache.cache["<virtual:lines_probe>"] == (len(source), None, lines, "<virtual:lines_probe>")
    linecache.checkcache()  # never dropped for want of a file
    assert "<virtual:lines_probe>" in linecache.cache


async def test_update_without_code_gives_an_empty_module(wired_kernel, routing_peer, loader):
    await exchange(wired_kernel, routing_peer, {"type": "update_module", "module_name": "m"}, "module_updated")
    assert loader.source_cache["m"] == ""
    m = await on_worker(wired_kernel, importlib.import_module, "m")
    assert [k for k in vars(m) if not k.startswith("__")] == []


def test_a_workbook_module_comes_before_an_installed_one(loader):
    name = "colorsys"
    if name in sys.modules:
        pytest.skip(f"{name} is already imported in this process")
    loader.update_module(name, "WORKBOOK = True")
    try:
        assert importlib.import_module(name).WORKBOOK is True
    finally:
        loader.delete_module(name)


async def test_delete_forgets_the_module_everywhere(wired_kernel, routing_peer, loader, kernel_log):
    await exchange(wired_kernel, routing_peer, {"type": "update_module", "module_name": "m", "code": M_SOURCE},
                   "module_updated")
    await on_worker(wired_kernel, importlib.import_module, "m")
    # A language request gives the language services the workbook's modules.
    await exchange(wired_kernel, routing_peer, {"type": "hover_request", "code": "x", "line": 1, "column": 0},
                   "hover_response")
    synced = os.path.join(wired_kernel._codesense._state()["temp_dir"], "m.py")
    assert os.path.exists(synced)

    reply = await exchange(wired_kernel, routing_peer, {"type": "delete_module", "module_name": "m"}, "module_deleted")
    assert reply == {"type": "module_deleted", "module_name": "m"}
    assert "m" not in loader.source_cache and "m" not in sys.modules
    assert "<virtual:m>" not in linecache.cache
    # The file goes on the language services' thread, before any later
    # language request is answered.
    await exchange(wired_kernel, routing_peer, {"type": "hover_request", "code": "x", "line": 1, "column": 0},
                   "hover_response")
    assert not os.path.exists(synced)
    log = kernel_log()
    assert log.index("[InMemoryModuleLoader] Removed 'm' from source_cache") \
        < log.index("[InMemoryModuleLoader] Removed 'm' from sys.modules") \
        < log.index("[InMemoryModuleLoader] Removed '<virtual:m>' from linecache") \
        < log.index("[Kernel] Deleted virtual module: m")
    exc, _ = await on_worker(wired_kernel, import_error, "m")
    assert type(exc) is ModuleNotFoundError

    # A name that is no workbook module (here a loaded standard module):
    # nothing is unloaded, the name is logged, and the delete is acknowledged.
    import json
    before = len(kernel_log())
    reply = await exchange(wired_kernel, routing_peer, {"type": "delete_module", "module_name": "json"},
                           "module_deleted")
    assert reply == {"type": "module_deleted", "module_name": "json"}
    assert sys.modules["json"] is json
    assert [line for line in kernel_log()[before:] if "[InMemoryModuleLoader]" in line] == [
        "[InMemoryModuleLoader] 'json' is not a workbook module: nothing deleted"]


@pytest.mark.parametrize("message_type", ["update_module", "delete_module"])
@pytest.mark.parametrize("name, answer", [
    (None, "{type} requires module_name"),
    ("", "{type} requires module_name"),
    ("a-b", "Invalid module name: a-b"),
    ("1m", "Invalid module name: 1m"),
    ("m.", "Invalid module name: m."),
    (".m", "Invalid module name: .m"),
    ("a..b", "Invalid module name: a..b"),
    ("m n", "Invalid module name: m n"),
    ("../m", "Invalid module name: ../m"),
    ("m\n", "Invalid module name: m\n"),
])
async def test_bad_module_names_are_refused_and_change_nothing(wired_kernel, routing_peer, loader, message_type,
                                                               name, answer):
    loader.update_module("m", "x = 1")
    m = importlib.import_module("m")
    before = dict(loader.source_cache)
    message = {"type": message_type, "code": "x = 2"}
    if name is not None:
        message["module_name"] = name
    reply = await exchange(wired_kernel, routing_peer, message, "error")
    assert reply == {"type": "error", "message": answer.format(type=message_type)}
    assert loader.source_cache == before and sys.modules["m"] is m


@pytest.mark.parametrize("message", [
    {"type": "update_module", "module_name": 5, "code": "x = 1"},
    {"type": "update_module", "module_name": "m", "code": ["x = 1"]},
    {"type": "delete_module", "module_name": ["m"]},
])
async def test_names_and_code_that_are_not_texts_raise_type_error(wired_kernel, loader, message):
    with pytest.raises(TypeError, match="incorrect type"):
        await wired_kernel.handle_message(message)
    assert "m" not in loader.source_cache


def test_loader_refusals(loader):
    import types

    with pytest.raises(ImportError, match="^No source code found for module 'ghost'$"):
        loader.exec_module(types.ModuleType("ghost"))
    assert loader.find_spec("ghost", None) is None
    for call in (lambda: loader.find_spec(b"m", None), lambda: loader.update_module("m", None),
                 lambda: loader.delete_module(None)):
        with pytest.raises(TypeError, match="incorrect type"):
            call()


A_THEN_B = ('Traceback (most recent call last):\n'
            '  File "<virtual:a>", line 3, in <module>\n    b.f()\n'
            '  File "<virtual:b>", line 7, in f\n    1/0\nZeroDivisionError: division by zero\n')
DOTTED = ('Traceback (most recent call last):\n'
          '  File "/lib/runner.py", line 10, in run\n    tools.go()\n'
          '  File "<virtual:pkg.tools>", line 4, in go\n    1/0\nZeroDivisionError: division by zero\n')
LIBRARY_ONLY = ('Traceback (most recent call last):\n'
                "  File '/site-packages/a/pkg.tools.py', line 12, in load\n    raise E\nE\n")


@pytest.mark.parametrize("text, names, location", [
    (A_THEN_B, set(), {"module": "b", "line": 7, "file": "<virtual:b>"}),
    (A_THEN_B.replace('"', "'"), set(), {"module": "b", "line": 7, "file": "<virtual:b>"}),
    (DOTTED, {"pkg.tools"}, {"module": "pkg.tools", "line": 4, "file": "<virtual:pkg.tools>"}),
    (DOTTED, set(), {}),
    (DOTTED, {"pkg", "tools"}, {}),
    # Only workbook frames count: a library path that holds the name is no location.
    (LIBRARY_ONLY, {"a", "pkg.tools", "tools"}, {}),
    ("", {"a"}, {}),
])
def test_parse_error_location(kmod, text, names, location):
    result = kmod._parse_error_location(text, names)
    assert result == location and list(result) == list(location)


@pytest.mark.parametrize("args", [(A_THEN_B, ["b"]), (A_THEN_B, frozenset()), (A_THEN_B, {}.keys()),
                                  (A_THEN_B, None), (b"x", set())])
def test_parse_error_location_argument_types(kmod, args):
    with pytest.raises(TypeError, match="incorrect type"):
        kmod._parse_error_location(*args)


async def test_module_messages_in_a_kernel_process(routing_peer, kernel_runner):
    child = await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    for message, reply in [
        ({"type": "update_module", "module_name": "m", "code": "x = 1"}, {"type": "module_updated", "module_name": "m"}),
        ({"type": "update_module", "module_name": "m-1", "code": "x = 1"},
         {"type": "error", "message": "Invalid module name: m-1"}),
        ({"type": "delete_module", "module_name": "m"}, {"type": "module_deleted", "module_name": "m"}),
        ({"type": "delete_module"}, {"type": "error", "message": "delete_module requires module_name"}),
    ]:
        start = len(routing_peer.frames)
        await routing_peer.send(message)
        assert await routing_peer.wait_for(lambda f: True, start=start) == reply
    await child.wait_for_output("[Kernel] Received delete_module without module_name")


def call(name, function_name, request_id, *args):
    return {"type": "custom_function_call", "module_name": name, "function_name": function_name,
            "request_id": request_id, "workbook_id": "wb1",
            "args": [{"type": "Int", "value": a, "isSpec": False} for a in args]}


async def test_workbook_modules_named_like_the_kernels_own_imports(workbook_kernel):
    # Saving them drops the standard modules of those names from sys.modules;
    # worksheet calls and streams still import and report as before.
    for name in ("importlib", "traceback"):
        await workbook_kernel.load(name, "x = 1\n")
    await workbook_kernel.load("uses", "def double(n):\n    return 2 * n\n"
                                       "def upto(n):\n    yield from range(n)\n"
                                       "def fails():\n    raise ValueError('own failure')\n"
                                       "def fails_streaming(n):\n    yield 1\n    raise ValueError('own failure')\n")
    done = await workbook_kernel.request(call("uses", "double", "c1", 2), "function_execution_result")
    assert (done[-1]["status"], done[-1]["result"]["value"]) == ("success", 4), done
    failed = await workbook_kernel.request(call("uses", "fails", "c2"), "function_execution_result")
    assert failed[-1]["status"] == "error" and "ValueError: own failure" in failed[-1]["error"], failed
    for function_name, request_id in (("upto", "s1"), ("fails_streaming", "s2")):
        start = len(workbook_kernel.peer.frames)
        await workbook_kernel.peer.send({**call("uses", function_name, request_id, 2),
                                         "type": "execute_streaming_function"})
        last = await workbook_kernel.peer.wait_for(lambda f: f.get("request_id") == request_id and f.get("done"),
                                                   start=start)
        items = [f["result"]["value"] for f in workbook_kernel.peer.frames[start:]
                 if f.get("request_id") == request_id and f.get("type") == "streaming_function_result"
                 and not f.get("done")]
        if function_name == "upto":
            assert items == [0, 1] and "error" not in last, last
        else:
            assert items == [1] and last["error"] == "own failure", last
    await workbook_kernel.still_answers()


async def test_a_workbook_module_named_os_leaves_the_import_paths_working(workbook_kernel, tmp_path):
    # The path handlers use os and os.path bound when the kernel started, not
    # whatever a later import of those names finds.
    await workbook_kernel.load("os", "x = 1\n")
    start = len(workbook_kernel.peer.frames)
    await workbook_kernel.peer.send({"type": "set_python_paths", "new_paths": [str(tmp_path)]})
    reply = await workbook_kernel.peer.wait_for(lambda f: f.get("type") in ("python_paths_updated", "error"),
                                                start=start)
    assert reply["type"] == "python_paths_updated" and reply["paths_added"] == 1, reply
    await workbook_kernel.still_answers()


# A module whose import runs until the test lets it end: the import is
# under way when the module is saved again or deleted.
SLOW = '''
import os
import time
print("importing")
while not os.path.exists({flag!r}):
    time.sleep(0.01)
VALUE = "old"
def value():
    return VALUE
'''


@pytest.mark.parametrize("importer", ["call", "user code"])
@pytest.mark.parametrize("change", ["update_module", "delete_module"])
async def test_a_module_saved_or_deleted_while_a_call_imports_it(workbook_kernel, tmp_path, importer, change):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    flag = tmp_path / "go"
    await kernel.load("slow", SLOW.format(flag=str(flag)))
    await kernel.load("user", "def slow_value():\n    import slow\n    return slow.VALUE\n")
    start = len(peer.frames)
    await peer.send(call("slow", "value", "first") if importer == "call" else call("user", "slow_value", "first"))
    await peer.wait_for(lambda f: f.get("request_id") == "first" and f.get("type") == "stdout", start=start)
    changed = {"type": change, "module_name": "slow"}
    if change == "update_module":
        changed["code"] = "VALUE = 'new'\ndef value():\n    return VALUE\n"
    await peer.send(changed)
    await peer.wait_for(lambda f: f.get("type") in ("module_updated", "module_deleted"), start=start)
    flag.touch()
    first = await peer.wait_for(lambda f: f.get("request_id") == "first"
                                and f.get("type") == "function_execution_result", start=start)
    # The import that was under way finishes with the module it ran.
    assert (first["status"], first["result"]["value"]) == ("success", "old"), first
    later = []
    for n in range(2):
        answer = await kernel.request(call("slow", "value", f"later-{n}"), "function_execution_result")
        later.append(answer[-1]["result"]["value"] if answer[-1]["status"] == "success" else answer[-1]["error"])
    # A kernel call that imported the module dropped it once read; an import
    # by user code leaves that to a thread that waits for the import's end.
    if importer == "user code":
        later = later[1:]
    if change == "update_module":
        assert set(later) == {"new"}, later
    else:
        assert all("No module named 'slow'" in text for text in later), later
    await kernel.still_answers()
