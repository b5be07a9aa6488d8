"""The sync-to-disk directory: writing, keeping and deleting module files,
names that must never lead outside it, and the module-name test."""

from __future__ import annotations

import json
import logging
import os
import tempfile

import pytest


def files(cs) -> dict[str, bytes]:
    directory = cs._temp_dir.name
    paths = {name: os.path.join(directory, name) for name in sorted(os.listdir(directory))}
    return {name: open(path, "rb").read() for name, path in paths.items() if os.path.isfile(path)}


@pytest.mark.parametrize("path, expected", [
    ("analysis", True),
    ("Sheet1_tools", True),
    ("class", True),
    ("naïve", True),
    ("_private", True),
    ("", False),
    ("<editor>", False),
    (".hidden", False),
    ("pkg.mod", False),
    ("analysis.py", False),
    ("dir/analysis", False),
    ("dir\\analysis", False),
    ("/abs/analysis", False),
    ("2nd_module", False),
    ("has space", False),
])
def test_is_module_name(cs, path, expected):
    assert cs._is_module_name(path) is expected


def test_dirty_texts_override_and_follow_saved_modules(cs, lsp_log):
    modules = {"a": "x = 1"}
    dirty = {"a": "x = 2", "b": "y = 3"}
    cs.sync_modules(modules, dirty)
    assert files(cs) == {"a.py": b"x = 2", "b.py": b"y = 3"}
    assert modules == {"a": "x = 1"} and dirty == {"a": "x = 2", "b": "y = 3"}
    directory = cs._temp_dir.name
    assert lsp_log.messages() == [f"[LSP] Synced module 'a' to {os.path.join(directory, 'a.py')}",
                                  f"[LSP] Synced module 'b' to {os.path.join(directory, 'b.py')}"]
    assert {r.levelno for r in lsp_log.records()} == {logging.DEBUG}


@pytest.mark.parametrize("dirty_files", [None, {}])
def test_no_dirty_texts_writes_the_saved_modules(cs, dirty_files):
    cs.sync_modules({"a": "x = 1", "b": "y = 2"}, dirty_files=dirty_files)
    assert files(cs) == {"a.py": b"x = 1", "b.py": b"y = 2"}


def test_files_are_rewritten_in_utf8_and_never_pruned(cs):
    cs.sync_modules({"a": "x = 1", "b": "y = 2"})
    cs.sync_modules({"a": "naïve = 'é'\n"})
    assert files(cs) == {"a.py": "naïve = 'é'\n".encode("utf-8").replace(b"\n", os.linesep.encode()),
                         "b.py": b"y = 2"}


def test_failed_write_is_logged_and_the_rest_still_written(cs, lsp_log):
    os.mkdir(os.path.join(cs._temp_dir.name, "blocked.py"))
    cs.sync_modules({"a": "x = 1", "bad": 42, "blocked": "z = 0", "c": "y = 2"})
    written = files(cs)
    assert written["a.py"] == b"x = 1" and written["c.py"] == b"y = 2"
    assert written["bad.py"] == b""  # opened, then the write failed
    warnings = lsp_log.messages(logging.WARNING)
    assert warnings[0] == "[LSP] Failed to sync module 'bad': write() argument must be str, not int"
    assert warnings[1].startswith("[LSP] Failed to sync module 'blocked': [Errno 21] Is a directory")
    assert len(warnings) == 2


def test_only_module_names_become_files(cs, lsp_log):
    cs.sync_modules({7: "n = 7", "pkg.mod": "x = 1", "2nd": "y = 2", "ok": "z = 3"})
    assert files(cs) == {"ok.py": b"z = 3"}
    assert [m.split("'")[1] for m in lsp_log.messages(logging.WARNING)] == ["7", "pkg.mod", "2nd"]


UNSAFE_NAMES = ["../victim", "..", ".", "sub/mod", "sub\\mod", "/tmp/abs", "C:victim", "a\x00b", "a:stream",
                os.path.join("..", "victim"), "CON", "nul", "Com1", "lpt9", "aux", ".hidden", "<editor>", ""]


@pytest.fixture
def nested(cs, tmp_path):
    """The sync directory placed inside tmp_path, with a file beside it that
    an escaping name would reach."""
    real = cs._temp_dir
    cs._temp_dir = tempfile.TemporaryDirectory(dir=tmp_path)
    victim = tmp_path / "victim.py"
    victim.write_text("keep me", encoding="utf-8")
    yield victim
    cs._temp_dir.cleanup()
    cs._temp_dir = real


@pytest.mark.parametrize("name", UNSAFE_NAMES)
def test_names_leading_outside_are_refused_for_writing(cs, lsp_log, nested, tmp_path, name):
    before = sorted(os.listdir(tmp_path))
    cs.sync_modules({name: "pwned", "ok": "x = 1"})
    assert files(cs) == {"ok.py": b"x = 1"}
    assert sorted(os.listdir(tmp_path)) == before
    assert nested.read_text(encoding="utf-8") == "keep me"
    assert lsp_log.messages(logging.WARNING) == [
        f"[LSP] Failed to sync module '{name}': module name is not a plain file name inside the sync directory"]


@pytest.mark.parametrize("name", UNSAFE_NAMES)
def test_names_leading_outside_are_refused_for_deleting(cs, lsp_log, nested, name):
    cs.delete_module(name)
    assert nested.exists()
    assert lsp_log.messages() == [
        f"[LSP] Failed to delete module file '{name}': module name is not a plain file name inside the sync directory"]


@pytest.fixture
def linked(cs, tmp_path):
    """a.py in the sync directory is a link to a file outside it."""
    victim = tmp_path / "victim.py"
    victim.write_text("keep me", encoding="utf-8")
    os.symlink(victim, os.path.join(cs._temp_dir.name, "a.py"))
    return victim


def test_a_linked_module_file_is_never_written_through(cs, lsp_log, linked):
    cs.sync_modules({"a": "pwned", "b": "y = 1"})
    assert linked.read_text(encoding="utf-8") == "keep me"
    assert files(cs)["b.py"] == b"y = 1"
    assert lsp_log.messages(logging.WARNING) == [
        "[LSP] Failed to sync module 'a': module file is a link or does not lie inside the sync directory"]


def test_a_linked_module_file_is_never_deleted_through(cs, lsp_log, linked):
    cs.delete_module("a")
    assert linked.exists() and os.path.islink(os.path.join(cs._temp_dir.name, "a.py"))
    assert lsp_log.messages() == [
        "[LSP] Failed to delete module file 'a': module file is a link or does not lie inside the sync directory"]


def test_unchanged_texts_are_not_written_again(cs, lsp_log):
    cs.sync_modules({"a": "x = 1\n", "b": "y = 2"})
    path = os.path.join(cs._temp_dir.name, "a.py")
    os.utime(path, ns=(1_000_000_000, 1_000_000_000))
    lsp_log.clear()
    cs.sync_modules({"a": "x = 1\n", "b": "y = 3"})
    assert os.stat(path).st_mtime_ns == 1_000_000_000  # untouched
    assert files(cs)["b.py"] == b"y = 3"
    assert [m.split("'")[1] for m in lsp_log.messages()] == ["b"]
    # A file changed behind our back is written again.
    with open(path, "w", encoding="utf-8") as f:
        f.write("tampered")
    cs.sync_modules({"a": "x = 1\n"})
    assert files(cs)["a.py"] == b"x = 1" + os.linesep.encode()


def test_delete_module_removes_only_its_file(cs, lsp_log):
    cs.sync_modules({"a": "x = 1", "b": "y = 2"})
    lsp_log.clear()
    cs.delete_module("a")
    assert files(cs) == {"b.py": b"y = 2"}
    assert lsp_log.messages() == ["[LSP] Deleted module file 'a'"]
    assert lsp_log.records()[0].levelno == logging.DEBUG
    lsp_log.clear()
    cs.delete_module("a")
    assert lsp_log.messages() == []


def test_failed_delete_is_a_warning(cs, lsp_log):
    os.mkdir(os.path.join(cs._temp_dir.name, "blocked.py"))
    cs.delete_module("blocked")
    assert os.path.isdir(os.path.join(cs._temp_dir.name, "blocked.py"))
    warning, = lsp_log.messages()
    assert warning.startswith("[LSP] Failed to delete module file 'blocked': [Errno 21] Is a directory")


HELPERS_BODY = ('def greet(name, sep=", "):\n    """Say hello to the café."""\n    return "café" + sep + name\n\n\n'
                'class Menu:\n    """Plats du jour: crêpe, café."""\n    prix = 3\n')
MAIN = "import helpers\nhelpers.greet('x', \nhelpers.Menu\nhelpers.gr"


def answers(cs, head):
    """What the language services say about a module whose text starts with
    `head`, as seen from another module."""
    modules = {"helpers": head + HELPERS_BODY, "main": MAIN}
    cs.set_hover_mode("detailed")
    own = modules["helpers"] + "\ngreet('y', "
    return [cs.get_signature_help(MAIN, 2, 19, "main", modules),
            cs.get_hover(MAIN, 2, 10, "main", modules),
            cs.get_hover(MAIN, 3, 10, "main", modules),
            cs.get_completions(MAIN, 4, 10, "main", modules),
            cs.get_signature_help(own, own.count("\n") + 1, len("greet('y', "), "helpers", modules)]


@pytest.mark.parametrize("declaration", [
    "# -*- coding: latin-1 -*-\n",
    "# -*- coding: utf-16 -*-\n",
    "#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\n",
    "# coding=ascii\n",
])
def test_a_coding_declaration_changes_no_answer(make_codesense, lsp_log, declaration):
    # The kernel runs a module's text as given; the declaration names an
    # encoding the text was never stored in.
    plain = "#\n" * declaration.count("\n")
    expected = answers(make_codesense(), plain)
    assert "Say hello to the café." in json.dumps(expected, ensure_ascii=False)
    cs = make_codesense()
    assert answers(cs, declaration) == expected
    lsp_log.clear()
    cs.sync_modules({"helpers": declaration + HELPERS_BODY})  # what the file holds counts as unchanged
    assert not any(m.startswith("[LSP] Synced module") for m in lsp_log.messages())
