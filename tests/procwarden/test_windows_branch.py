"""The Windows branch, on this machine: a patched platform and a recording
`taskkill` first on PATH that ends the tree as /T /F would."""

from __future__ import annotations

import subprocess
import sys

import pytest

TASKKILL = """#!/bin/sh
echo "$@" >> "{record}"
[ "$1 $2 $3" = "/F /T /PID" ] || exit 1
# The tree of the process: here, its process group.
kill -9 "-$4" 2>/dev/null || exit 128
"""


@pytest.fixture
def taskkill(tmp_path, monkeypatch):
    """The argument lines taskkill was run with."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "taskkill.log"
    script = bin_dir / "taskkill"
    script.write_text(TASKKILL.format(record=record))
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:{subprocess.os.environ['PATH']}")
    return lambda: record.read_text().splitlines() if record.exists() else []


def test_stop_runs_taskkill_on_the_tree(make_warden, server, taskkill, monkeypatch, tools):
    server.switch(grandchild=True)
    warden = make_warden()
    warden.start()  # created here as elsewhere; only the stop goes the Windows way
    pids = server.pids()
    process = warden._process
    monkeypatch.setattr(sys, "platform", "win32")
    warden.stop()
    assert taskkill() == [f"/F /T /PID {pids['server']}"]
    assert warden._process is None
    assert process.wait(5) is not None and tools.wait_gone(pids.values(), 2)


def test_stop_after_the_server_exited_completes(make_warden, server, taskkill, monkeypatch):
    warden = make_warden()
    warden.start()
    server.pids()
    process = warden._process
    process.kill()
    process.wait(5)
    monkeypatch.setattr(sys, "platform", "win32")
    warden.stop()  # taskkill fails (exit status 128) quietly
    assert taskkill() == [f"/F /T /PID {process.pid}"]
    assert warden._process is None
    # The exit hook after the stop finds no child and runs nothing.
    warden._terminate_process()
    assert len(taskkill()) == 1
