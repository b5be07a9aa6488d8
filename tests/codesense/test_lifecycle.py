"""Construction, the warm-up thread, cleanup and the recorded workspace path."""

from __future__ import annotations

import gc
import logging
import os
import subprocess
import sys
import tempfile
import threading

import jedi
import pytest


def test_fresh_instance_state_and_log_line(cs_module, make_codesense, lsp_log):
    cs = make_codesense()
    assert list(vars(cs)) == ["_workspace_path", "_temp_dir", "_python_server_path", "_stubs_path",
                              "_jedi_project", "_hover_mode"]
    assert cs._workspace_path is None
    assert isinstance(cs._temp_dir, tempfile.TemporaryDirectory)
    temp = cs._temp_dir.name
    assert os.path.isabs(temp) and os.listdir(temp) == []
    server = os.path.dirname(os.path.abspath(cs_module.__file__))
    assert cs._python_server_path == server
    assert cs._stubs_path == os.path.join(server, "stubs")
    assert str(cs._jedi_project.path) == temp
    assert cs._jedi_project.added_sys_path == [cs._stubs_path]
    assert cs._hover_mode == "compact"
    assert (f"[LSP] CodeSense initialized (pylsp_available={cs_module.PYLSP_AVAILABLE}, "
            f"pyflakes_available={cs_module.PYFLAKES_AVAILABLE}, temp_dir={temp}, python_server={server}, "
            f"stubs={cs._stubs_path})") in lsp_log.messages(logging.INFO)
    # Each instance has a directory of its own.
    assert make_codesense()._temp_dir.name != temp


def test_construction_takes_no_arguments(cs_module):
    with pytest.raises(TypeError):
        cs_module.CodeSense("workspace")


def test_failed_construction_propagates_and_leaves_no_directory(cs_module, monkeypatch):
    made = []

    class Recorded(tempfile.TemporaryDirectory):
        def __init__(self):
            super().__init__()
            made.append(self.name)

    def broken_project(*args, **kwargs):
        raise RuntimeError("no project")

    monkeypatch.setattr(tempfile, "TemporaryDirectory", Recorded)
    monkeypatch.setattr(jedi, "Project", broken_project)
    with pytest.raises(RuntimeError, match="no project"):
        cs_module.CodeSense()
    gc.collect()
    assert len(made) == 1 and not os.path.exists(made[0])


class BlockingScript:
    """Stands in for jedi.Script: records its arguments and completes only
    once released."""

    calls: list = []
    release = threading.Event()

    def __init__(self, **kwargs):
        self.kwargs = kwargs

    def complete(self, **position):
        BlockingScript.calls.append((self.kwargs, position, threading.current_thread()))
        assert BlockingScript.release.wait(10)
        return iter(["a", "b", "c"])


def test_warmup_runs_on_a_daemon_thread_without_blocking_construction(
        cs_module, make_codesense, lsp_log, join_warmups, monkeypatch):
    BlockingScript.calls = []
    BlockingScript.release = threading.Event()
    monkeypatch.setattr(jedi, "Script", BlockingScript)
    cs = cs_module.CodeSense()
    try:
        # Construction has returned while the warm-up still waits inside jedi.
        for _ in range(1000):
            if BlockingScript.calls:
                break
            threading.Event().wait(0.01)
        (kwargs, position, thread), = BlockingScript.calls
        assert thread.name == "LSP-qelvora-preload" and thread.daemon and thread.is_alive()
        assert kwargs == {"code": "import qelvora\nqelvora.", "path": "<warmup>", "project": cs._jedi_project}
        assert position == {"line": 2, "column": 8}
    finally:
        BlockingScript.release.set()
        join_warmups()
        cs._temp_dir.cleanup()
    assert "[LSP] Started async qelvora module preloading" in lsp_log.messages(logging.DEBUG)
    done, = [r for r in lsp_log.records(logging.INFO) if "Preloaded" in r.getMessage()]
    assert done.getMessage() == "[LSP] Preloaded qelvora module cache (3 completions found)"
    assert done.threadName == "LSP-qelvora-preload"


def test_warmup_failure_is_a_warning_from_the_thread(make_codesense, lsp_log, monkeypatch):
    def broken_script(**kwargs):
        raise ValueError("jedi broke")

    monkeypatch.setattr(jedi, "Script", broken_script)
    cs = make_codesense()
    assert cs._hover_mode == "compact"
    warning, = lsp_log.records(logging.WARNING)
    assert warning.getMessage() == "[LSP] Failed to preload qelvora module: jedi broke"
    assert warning.threadName == "LSP-qelvora-preload"


def test_warmup_completes_on_the_qelvora_package_beside_the_module(cs, lsp_log):
    # The first update puts the module's own directory, which holds the
    # user-facing package, on the project's search path.
    cs.update_sys_paths([])
    lsp_log.clear()
    assert cs.preload_qelvora_module() is None
    found = jedi.Script("import qelvora\nqelvora.", project=cs._jedi_project).complete(2, 8)
    assert found
    assert lsp_log.messages() == [f"[LSP] Preloaded qelvora module cache ({len(found)} completions found)"]


def test_cleanup_removes_the_directory_once(cs, lsp_log):
    temp = cs._temp_dir.name
    project = cs._jedi_project
    cs.sync_modules({"analysis": "x = 1\n"})
    lsp_log.clear()
    cs.cleanup()
    assert not os.path.exists(temp)
    assert cs._temp_dir is None and cs._jedi_project is project
    assert lsp_log.messages() == ["[LSP] Cleaned up temporary directory"]
    lsp_log.clear()
    cs.cleanup()
    assert lsp_log.messages() == []


class FailingDirectory:
    def __init__(self, error):
        self.error = error
        self.name = "/nonexistent/sync"

    def cleanup(self):
        raise self.error


def test_failed_cleanup_still_forgets_the_directory(cs, lsp_log):
    real = cs._temp_dir
    cs._temp_dir = FailingDirectory(PermissionError("in use"))
    cs.cleanup()
    assert cs._temp_dir is None
    assert lsp_log.messages() == ["[LSP] Failed to cleanup temporary directory: in use"]
    real.cleanup()


def test_interrupted_cleanup_propagates_and_forgets_the_directory(cs, lsp_log):
    real = cs._temp_dir
    cs._temp_dir = FailingDirectory(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        cs.cleanup()
    assert cs._temp_dir is None
    assert lsp_log.messages() == []
    real.cleanup()


def test_a_finished_instance_refuses_file_work(cs):
    cs.cleanup()
    cs.sync_modules({})  # nothing to write
    with pytest.raises(AttributeError):
        cs.sync_modules({"analysis": "x = 1\n"})
    with pytest.raises(AttributeError):
        cs.delete_module("analysis")


def test_set_workspace_only_records_the_path(cs, lsp_log):
    project = cs._jedi_project
    cs.set_workspace("/work/book")
    assert cs._workspace_path == "/work/book"
    assert cs._jedi_project is project
    assert lsp_log.messages() == ["[LSP] Workspace path recorded: /work/book (using temp_dir for jedi.Project)"]


EXIT_DURING_WARMUP = """
from qelvora_master.python_server import codesense
codesense.CodeSense()
"""


def test_process_exit_during_the_warmup_is_clean():
    # The interpreter may end while the daemon warm-up is inside jedi; the
    # thread is then torn down and must not release objects as it goes.
    for _ in range(20):
        done = subprocess.run([sys.executable, "-c", EXIT_DURING_WARMUP], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr


def test_a_process_that_exits_while_the_warmup_runs_waits_for_it():
    # The interpreter's exit would end the thread while jedi runs on it
    # (before 3.14 by unwinding its stack through extension code, which
    # crashed the process); it finishes first.
    done = subprocess.run([sys.executable, "-c", """
from qelvora_master.python_server import codesense, kernel
codesense.CodeSense()
print("exiting", flush=True)
"""], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    assert done.returncode == 0, done.stdout
    lines = done.stdout.splitlines()
    assert "exiting" in lines and any("[LSP] Preloaded qelvora module cache" in line
                                      for line in lines[lines.index("exiting"):]), done.stdout
