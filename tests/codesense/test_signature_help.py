"""Signature help: the first signature at a call, its parameters and the
active one."""

from __future__ import annotations

import logging

import pytest


def test_call_of_a_function_of_another_workbook_module(cs, workbook):
    code = "import utils\nutils.add(1, "
    result = cs.get_signature_help(code, 2, len("utils.add(1, "), "main", workbook)
    assert result == {
        "signatures": [{"label": "add(a, b=1)", "documentation": "Add two numbers.",
                        "parameters": [{"label": "a", "documentation": "param a"},
                                       {"label": "b", "documentation": "param b=1"}]}],
        "activeSignature": 0, "activeParameter": 1, "error": None}


def test_call_of_the_user_facing_package(cs):
    code = "import qelvora\nqelvora.show_message_box("
    sig, = cs.get_signature_help(code, 2, len("qelvora.show_message_box("))["signatures"]
    assert sig["label"] == 'show_message_box(message: str, title: str="Qelvora", type: str="Info") -> None'
    assert [p["label"] for p in sig["parameters"]] == ["message", "title", "type"]
    assert sig["documentation"] == "Show a message box in the workbook."


def test_call_of_a_package_on_added_paths(cs, tmp_path):
    (tmp_path / "extmod.py").write_text("def fetch(url, timeout=5):\n    pass\n", encoding="utf-8")
    cs.update_sys_paths([str(tmp_path)])
    sig, = cs.get_signature_help("import extmod\nextmod.fetch(", 2, 13)["signatures"]
    assert sig["label"] == "fetch(url, timeout=5)" and sig["documentation"] == ""


def test_outside_any_call(cs, lsp_log):
    assert cs.get_signature_help("x = 1\n", 1, 3) == {"signatures": [], "activeSignature": 0,
                                                      "activeParameter": 0, "error": None}
    assert "[LSP] No signatures found" in lsp_log.messages(logging.DEBUG)


def test_range_error(cs, lsp_log):
    assert cs.get_signature_help("f(", 0, 2) == {"signatures": [], "activeSignature": 0, "activeParameter": 0,
                                                 "error": "line must be a positive integer (1-based)"}
    assert lsp_log.messages(logging.ERROR) == [
        "[LSP] Error in get_signature_help: line must be a positive integer (1-based)"]


def test_signature_branches_real_jedi_does_not_reach(cs, jedi_spy, fake):
    def raising(exc):
        def raise_(**kwargs):
            raise exc
        return raise_

    params = [fake(name="a", description=""), fake(name="b"), fake(name="c", description="param c")]
    first = fake(name="", index=None, params=params, to_string=lambda: "(a, b, c)", docstring=raising(TypeError()))
    second = fake(name="other", index=2, params=[], to_string=lambda: "other()", docstring=lambda raw: "x")
    jedi_spy.results["get_signatures"] = [first, second]
    assert cs.get_signature_help("x", 1, 1) == {
        "signatures": [{"label": "function(a, b, c)", "documentation": "",
                        "parameters": [{"label": "a"}, {"label": "b"},
                                       {"label": "c", "documentation": "param c"}]}],
        "activeSignature": 0, "activeParameter": 0, "error": None}
    jedi_spy.results["get_signatures"] = [second]
    assert cs.get_signature_help("x", 1, 1)["activeParameter"] == 2
    # A failure of another kind while reading a parameter is the error result.
    class BadParam:
        name = "p"

        @property
        def description(self):
            raise ValueError("bad")

    jedi_spy.results["get_signatures"] = [fake(name="f", index=0, params=[BadParam()])]
    assert cs.get_signature_help("x", 1, 1) == {"signatures": [], "activeSignature": 0, "activeParameter": 0,
                                                "error": "bad"}
