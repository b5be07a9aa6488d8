"""The hover-mode switch, and the exact argument checks of every method."""

from __future__ import annotations

import logging
import os

import pytest


def test_hover_mode_switches_only_to_known_modes(cs, lsp_log):
    cs.set_hover_mode("Detailed")
    assert cs._hover_mode == "compact"
    assert lsp_log.messages() == ["[LSP] Invalid hover mode 'Detailed', keeping current: compact"]
    assert lsp_log.records()[0].levelno == logging.WARNING
    lsp_log.clear()
    for mode in ("detailed", "detailed", "compact"):
        cs.set_hover_mode(mode)
    assert cs._hover_mode == "compact"
    assert lsp_log.messages(logging.INFO) == ["[LSP] Hover mode set to: detailed",
                                              "[LSP] Hover mode set to: detailed",
                                              "[LSP] Hover mode set to: compact"]


def test_invalid_hover_mode_text_is_logged_as_given(cs, lsp_log):
    cs.set_hover_mode("detailed")
    lsp_log.clear()
    cs.set_hover_mode("%s %d")
    assert cs._hover_mode == "detailed"
    assert lsp_log.messages() == ["[LSP] Invalid hover mode '%s %d', keeping current: detailed"]


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize("method, args, kwargs, message", [
    ("set_hover_mode", (None,), {}, "Argument 'mode' has incorrect type (expected str, got NoneType)"),
    ("set_hover_mode", (StrSub("compact"),), {}, "Argument 'mode' has incorrect type (expected str, got StrSub)"),
    ("update_sys_paths", (("/p",),), {}, "Argument 'new_paths' has incorrect type (expected list, got tuple)"),
    ("update_sys_paths", (), {"new_paths": None},
     "Argument 'new_paths' has incorrect type (expected list, got NoneType)"),
    ("_is_module_name", (None,), {}, "Argument 'path' has incorrect type (expected str, got NoneType)"),
    ("_is_module_name", (StrSub("a"),), {}, "Argument 'path' has incorrect type (expected str, got StrSub)"),
    ("sync_modules", (None,), {}, "Argument 'modules' has incorrect type (expected dict, got NoneType)"),
    ("sync_modules", (DictSub(a="x"),), {}, "Argument 'modules' has incorrect type (expected dict, got DictSub)"),
    ("sync_modules", ({"a": "x"}, [("b", "y")]), {},
     "Argument 'dirty_files' has incorrect type (expected dict, got list)"),
    ("sync_modules", (), {"modules": {"a": "x"}, "dirty_files": DictSub()},
     "Argument 'dirty_files' has incorrect type (expected dict, got DictSub)"),
    ("delete_module", (b"a",), {}, "Argument 'module_name' has incorrect type (expected str, got bytes)"),
    ("set_workspace", (None,), {}, "Argument 'workspace_path' has incorrect type (expected str, got NoneType)"),
])
def test_wrong_argument_types_are_refused_before_anything_changes(cs, lsp_log, method, args, kwargs, message):
    before = dict(vars(cs))
    with pytest.raises(TypeError) as raised:
        getattr(cs, method)(*args, **kwargs)
    assert str(raised.value) == message
    assert vars(cs) == before
    assert lsp_log.messages() == []
    assert not os.listdir(cs._temp_dir.name)


@pytest.mark.parametrize("method, args", [
    ("set_hover_mode", ()),
    ("update_sys_paths", ([], [])),
    ("sync_modules", ()),
    ("delete_module", ("a", "b")),
    ("cleanup", ("now",)),
])
def test_wrong_argument_counts_raise_type_error(cs, method, args):
    with pytest.raises(TypeError):
        getattr(cs, method)(*args)


def test_arguments_by_keyword(cs):
    cs.sync_modules(modules={"a": "x = 1"}, dirty_files={"a": "x = 2"})
    cs.set_hover_mode(mode="detailed")
    cs.update_sys_paths(new_paths=["/p"])
    assert cs._is_module_name(path="a") is True
    cs.delete_module(module_name="a")
    cs.set_workspace(workspace_path="/w")
    assert (cs._hover_mode, cs._workspace_path, cs._jedi_project.added_sys_path[-1]) == ("detailed", "/w", "/p")
