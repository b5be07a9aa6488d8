"""Diagnostics: syntax, pyflakes and unresolved-import markers, errors first
in a stable order."""

from __future__ import annotations

import ast
import io
import json
import logging
import subprocess
import sys

import pytest


def marker(line, col, end_col, message, severity, end_line=None):
    return {"startLineNumber": line, "startColumn": col, "endLineNumber": end_line or line, "endColumn": end_col,
            "message": message, "severity": severity}


@pytest.mark.parametrize("code, expected", [
    ("", []),
    ("x = 1\n", []),
    ("import os\n", [marker(1, 1, 3, "'os' imported but unused", 4)]),
    ("import os, sys\n", [marker(1, 1, 3, "'os' imported but unused", 4),
                          marker(1, 1, 4, "'sys' imported but unused", 4)]),
    ("def f():\n    return undefined_name\n", [marker(2, 12, 13, "undefined name 'undefined_name'", 4)]),
    ("import qz_missing_mod\nprint(zz)\n", [marker(1, 1, 22, "import 'qz_missing_mod' could not be resolved", 8),
                                          marker(1, 1, 15, "'qz_missing_mod' imported but unused", 4),
                                          marker(2, 7, 8, "undefined name 'zz'", 4)]),
    ("def f(:\n    pass\nimport qz_missing_mod\n", [marker(1, 7, 8, "invalid syntax", 8)]),
    ("x = (\n", [marker(1, 5, 6, "'(' was never closed", 8)]),
])
def test_snippets_and_their_markers(cs, code, expected):
    assert cs.get_diagnostics(code, "sheet_utils") == {"diagnostics": expected, "error": None}


def test_file_name_only_shows_inside_the_checks(cs, cs_module, monkeypatch):
    seen = []
    real_check = cs_module.pyflakes_api.check
    monkeypatch.setattr(cs_module.pyflakes_api, "check", lambda code, name, rep: seen.append(name)
                        or real_check(code, name, rep))
    for module_name in (None, "", "sheet_utils"):
        cs.get_diagnostics("import os\n", module_name)
    assert seen == ["<editor>", "<editor>", "<sheet_utils>"]


def test_errors_first_and_stable(cs, cs_module, monkeypatch):
    def check(code, filename, reporter):
        reporter._stdout.write(f"{filename}:1:1: first warning\n{filename}:2:1: second warning\n")
        reporter._stderr.write(f"{filename}:3:1: an error\n")

    monkeypatch.setattr(cs_module.pyflakes_api, "check", check)
    result = cs.get_diagnostics("import qz_missing_mod\n")["diagnostics"]
    assert [m["message"] for m in result] == ["an error", "import 'qz_missing_mod' could not be resolved",
                                              "first warning", "second warning"]


def test_pyflakes_failure_keeps_the_other_markers(cs, cs_module, monkeypatch, lsp_log):
    def check(code, filename, reporter):
        raise RuntimeError("pyflakes broke")

    monkeypatch.setattr(cs_module.pyflakes_api, "check", check)
    result = cs.get_diagnostics("import qz_missing_mod\n")
    assert [m["severity"] for m in result["diagnostics"]] == [8] and result["error"] is None
    assert "[LSP] Pyflakes check failed: pyflakes broke" in lsp_log.messages(logging.WARNING)


@pytest.mark.parametrize("raised, expected", [
    (SyntaxError(""), {"diagnostics": [marker(1, 1, 2, "Syntax error", 8)], "error": None}),
    (ValueError("source code string cannot contain null bytes"),
     {"diagnostics": [], "error": "source code string cannot contain null bytes"}),
])
def test_parser_failures(cs, monkeypatch, lsp_log, raised, expected):
    def parse(*args, **kwargs):
        raise raised

    monkeypatch.setattr(ast, "parse", parse)
    assert cs.get_diagnostics("x = 1\n") == expected
    if expected["error"]:
        assert lsp_log.messages(logging.ERROR) == [f"[LSP] Error in get_diagnostics: {expected['error']}"]


@pytest.mark.parametrize("message, severity, expected", [
    ("<m>:3:1: 'os' imported but unused", 4, marker(3, 1, 3, "'os' imported but unused", 4)),
    ("<m>:5:7: undefined name 'x'", 8, marker(5, 7, 8, "undefined name 'x'", 8)),
    ("<m>:4: no column here", 4, marker(4, 1, 2, "no column here", 4)),
    ("C:\\work\\m.py:2:3:   spaced", 4, marker(2, 3, 4, "spaced", 4)),
    ("<m>:9:2: 'long_name' shadowed", 4, marker(9, 2, 11, "'long_name' shadowed", 4)),
    ("", 4, None),
    ("not a report line", 4, None),
    ("<m>: no position", 4, None),
    ("<m>:x:1: read as file <m>:x, line 1", 4, marker(1, 1, 2, "read as file <m>:x, line 1", 4)),
])
def test_parse_pyflakes_message(cs, message, severity, expected):
    assert cs._parse_pyflakes_message(message, severity) == expected


def test_argument_refusals(cs):
    for call, name in [(lambda: cs.get_diagnostics(None), "code"), (lambda: cs.get_diagnostics("x", 3), "module_name"),
                       (lambda: cs._run_pyflakes("x", None), "filename"),
                       (lambda: cs._parse_pyflakes_message(b"x", 4), "message")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            call()


# The fall-back path: pyflakes cannot be imported in this interpreter.
WITHOUT_PYFLAKES = """
import json, sys
sys.modules["pyflakes"] = None
from qelvora_master.python_server import codesense
cs = codesense.CodeSense()
results = [cs.get_diagnostics(code, "m") for code in (
    "import os\\nimport qz_missing_mod\\nx = undefined\\n", "def f(:\\n")]
print(json.dumps({"available": codesense.PYFLAKES_AVAILABLE, "results": results}))
cs.cleanup()
"""


def test_without_pyflakes_only_syntax_and_imports_are_checked():
    done = subprocess.run([sys.executable, "-c", WITHOUT_PYFLAKES], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["available"] is False
    assert out["results"] == [
        {"diagnostics": [marker(2, 1, 22, "import 'qz_missing_mod' could not be resolved", 8)], "error": None},
        {"diagnostics": [marker(1, 7, 8, "invalid syntax", 8)], "error": None},
    ]
