"""The jedi project: rebuilt whole by update_sys_paths, and resolving the
workbook's modules from the sync-to-disk directory."""

from __future__ import annotations

import logging

import jedi
import pytest


def summary(total, given, stubs):
    return f"[LSP] Updated jedi project with {total} total paths ({given} package paths, stubs path: {stubs})"


@pytest.mark.parametrize("new_paths, added", [
    ([], []),
    (["/p", "/p", "{stubs}"], ["/p"]),
    (["{server}", "/q", "/p"], ["/q", "/p"]),
    # Texts are compared as given: two spellings of one directory both stay.
    (["/a/b", "/a/b/", "/a/./b"], ["/a/b", "/a/b/", "/a/./b"]),
])
def test_search_paths_are_stubs_module_directory_then_new_paths(cs, lsp_log, new_paths, added):
    new_paths = [p.format(stubs=cs._stubs_path, server=cs._python_server_path) for p in new_paths]
    old = cs._jedi_project
    assert cs.update_sys_paths(new_paths) is None
    project = cs._jedi_project
    assert project is not old
    assert project.added_sys_path == [cs._stubs_path, cs._python_server_path] + added
    assert str(project.path) == cs._temp_dir.name
    assert lsp_log.messages() == [summary(2 + len(added), len(new_paths), cs._stubs_path)]


def test_failed_rebuild_keeps_the_previous_project(cs, lsp_log, monkeypatch):
    old = cs._jedi_project

    def broken_project(*args, **kwargs):
        raise OSError("cannot read project")

    monkeypatch.setattr(jedi, "Project", broken_project)
    cs.update_sys_paths(["/p"])
    assert cs._jedi_project is old
    record, = lsp_log.records()
    assert record.levelno == logging.ERROR
    assert record.getMessage() == "[LSP] Failed to update sys paths: cannot read project"
    assert isinstance(record.exc_info[1], OSError) and record.exc_info[2] is not None


def test_unequal_items_are_compared_by_value_inside_the_guard(cs, lsp_log):
    class Uncomparable(str):
        def __eq__(self, other):
            raise ValueError("no comparing")
        __hash__ = str.__hash__

    old = cs._jedi_project
    cs.update_sys_paths([Uncomparable("/p")])
    assert cs._jedi_project is old
    assert lsp_log.messages(logging.ERROR) == ["[LSP] Failed to update sys paths: no comparing"]


def test_project_resolves_synced_modules_and_added_paths(cs, tmp_path):
    (tmp_path / "helpers.py").write_text("def helper_fn():\n    pass\n", encoding="utf-8")
    cs.update_sys_paths([str(tmp_path)])
    cs.sync_modules({"analysis": "def total(values):\n    return sum(values)\n"})
    code = "import analysis\nimport helpers\nanalysis.\nhelpers."
    script = jedi.Script(code, path=f"{cs._temp_dir.name}/main.py", project=cs._jedi_project)
    assert "total" in [c.name for c in script.complete(3, 9)]
    assert "helper_fn" in [c.name for c in script.complete(4, 8)]
