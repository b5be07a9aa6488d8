"""Hover: compact and detailed texts from jedi's inference, and the help
look-up when inference finds nothing."""

from __future__ import annotations

import logging

import pytest

SEP = "\n\n---\n\n"


def fence(text):
    return f"```python\n{text}\n```"


def value(result):
    assert result["error"] is None, result["error"]
    assert list(result) == ["contents", "error"] and list(result["contents"]) == ["kind", "value"]
    assert result["contents"]["kind"] == "markdown"
    return result["contents"]["value"]


CODE = "import utils\nimport os\nb = utils.Box()\nutils.add(1)\nutils.Box\nos\nb.size\n"


@pytest.mark.parametrize("mode, line, column, expected", [
    ("compact", 4, 7, fence("(function) add(a, b=1)")),
    ("detailed", 4, 7, fence("utils.add(a, b=1)") + SEP + "add(a, b=1)\n\nAdd two numbers."),
    ("compact", 5, 7, fence("(class) Box")),
    ("detailed", 5, 7, fence("class utils.Box") + SEP + "Box()\n\nA box of things."),
    ("compact", 6, 0, fence("(module) os")),
    ("compact", 7, 3, fence("(instance) int: instance int")),
    ("detailed", 7, 3, fence("builtins.int: instance int") + SEP),
])
def test_hover_modes_over_workbook_modules(cs, workbook, mode, line, column, expected):
    cs.set_hover_mode(mode)
    text = value(cs.get_hover(CODE, line, column, "main", workbook))
    if expected.endswith(SEP):
        assert text.startswith(expected)  # followed by int's own docstring
    else:
        assert text == expected


def test_detailed_module_hover_carries_its_docstring(cs):
    cs.set_hover_mode("detailed")
    text = value(cs.get_hover("import os\nos", 2, 0))
    assert text.startswith(fence("module os") + SEP + "OS routines")


def test_user_facing_package_through_its_stubs(cs):
    code = "import qelvora\nqelvora.save_object\nqelvora.excel"
    assert value(cs.get_hover(code, 2, 10)) == fence("(function) save_object(key: str, value: Any) -> None")
    cs.set_hover_mode("detailed")
    assert value(cs.get_hover(code, 2, 10)) == (
        fence("qelvora.save_object(key: str, value: Any) -> None") + SEP
        + "save_object(key: str, value: Any) -> None\n\nKeep ``value`` under ``key`` in the kernel between calls.")


def test_package_on_added_python_paths(cs, tmp_path):
    (tmp_path / "extmod.py").write_text("class Client:\n    '''Talks to a server.'''\n", encoding="utf-8")
    cs.update_sys_paths([str(tmp_path)])
    cs.set_hover_mode("detailed")
    assert value(cs.get_hover("import extmod\nextmod.Client", 2, 9)) == (
        fence("class extmod.Client") + SEP + "Client()\n\nTalks to a server.")


def test_help_fallback_on_a_keyword(cs, lsp_log):
    text = value(cs.get_hover("for i in []: pass", 1, 1))
    assert text.startswith(fence("(keyword for) for") + SEP)
    assert "[LSP] infer() returned empty, trying help() as fallback" in lsp_log.messages(logging.DEBUG)


def test_nothing_to_show(cs, lsp_log):
    assert cs.get_hover("x = 1\n\n", 2, 0) == {"contents": None, "error": None}
    assert "[LSP] No type information found for hover" in lsp_log.messages(logging.DEBUG)


def test_range_error(cs):
    assert cs.get_hover("x", 0, 0) == {"contents": None, "error": "line must be a positive integer (1-based)"}


def test_hover_branches_real_jedi_does_not_reach(cs, jedi_spy, fake, lsp_log):
    def raising(*args, **kwargs):
        raise RuntimeError("boom")

    # Compact texts that all fail: nothing to show, no error.
    jedi_spy.results["infer"] = [fake(name="a", type="function", get_signatures=lambda: [])]
    type_less = fake(name="x")
    jedi_spy.results["infer"] = [type_less, type_less]
    assert cs.get_hover("x", 1, 0) == {"contents": None, "error": None}
    assert any(m.startswith("[LSP] Error formatting compact hover: ") for m in lsp_log.messages(logging.DEBUG))
    # Two definitions, one without a name; signatures that raise; a type word
    # whose description is empty shows twice.
    jedi_spy.results["infer"] = [fake(name=None, type="function", get_signatures=raising),
                                 fake(name="v", type="statement", description="")]
    assert value(cs.get_hover("x", 1, 0)) == fence("(function) ") + SEP + fence("(statement) v: statement")
    # Help results: name and description, name alone, docstring alone, a failing docstring.
    jedi_spy.results["infer"] = []
    jedi_spy.results["help"] = [fake(name="n", description="d", docstring=lambda: "doc"),
                                fake(name="m", docstring=raising),
                                fake(name="", description="d", docstring=lambda: "only doc")]
    for mode in ("compact", "detailed"):
        cs.set_hover_mode(mode)
        assert value(cs.get_hover("x", 1, 0)) == SEP.join([fence("(d) n"), "doc", fence("m"), "only doc"])
    jedi_spy.results["help"] = raising
    assert cs.get_hover("x", 1, 0) == {"contents": None, "error": None}
    assert "[LSP] help() fallback failed: boom" in lsp_log.messages(logging.DEBUG)
    # In the detailed form a failure to read the type is the error result.
    jedi_spy.results["infer"] = [fake(name="n", full_name="m.n")]
    assert cs.get_hover("x", 1, 0) == {"contents": None, "error": "'Fake' object has no attribute 'type'"}


def test_type_description(cs, fake):
    assert cs._get_type_description(fake(description="instance int"), "statement") == "instance int"
    assert cs._get_type_description(fake(description=""), "statement") == "statement"
    assert cs._get_type_description(fake(), "param") == "param"
    with pytest.raises(TypeError, match="Argument 'fallback_type' has incorrect type"):
        cs._get_type_description(fake(), None)
