"""The unresolved-import check: what resolves, the markers' ranges and
order, and that no package code runs to find out."""

from __future__ import annotations

import ast
import json
import logging
import subprocess
import sys

import pytest

MSG = "import '{}' could not be resolved"


@pytest.fixture
def packages(tmp_path, monkeypatch):
    """On the import path: a package with a submodule, a plain module, and a
    package whose import would print and raise."""
    (tmp_path / "cspkg").mkdir()
    (tmp_path / "cspkg" / "__init__.py").write_text("", encoding="utf-8")
    (tmp_path / "cspkg" / "sub.py").write_text("def f(): pass\n", encoding="utf-8")
    (tmp_path / "cspkg" / "inner").mkdir()
    (tmp_path / "cspkg" / "inner" / "__init__.py").write_text("", encoding="utf-8")
    (tmp_path / "cspkg" / "inner" / "leaf.py").write_text("", encoding="utf-8")
    (tmp_path / "csplain.py").write_text("x = 1\n", encoding="utf-8")
    (tmp_path / "csnoisy").mkdir()
    (tmp_path / "csnoisy" / "__init__.py").write_text(
        "print('NOISY IMPORTED')\nraise RuntimeError('must not be imported')\n", encoding="utf-8")
    (tmp_path / "csnoisy" / "quiet.py").write_text("", encoding="utf-8")
    (tmp_path / "csnoisy_top.py").write_text("print('NOISY IMPORTED')\nraise SystemExit(3)\n", encoding="utf-8")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield tmp_path
    for name in list(sys.modules):
        if name.split(".")[0] in ("cspkg", "csplain", "csnoisy", "csnoisy_top"):
            del sys.modules[name]


@pytest.mark.parametrize("name, resolved", [
    ("os", True),
    ("os.path", True),
    ("json.decoder", True),
    ("qz_missing_mod", False),
    ("cspkg", True),
    ("cspkg.sub", True),
    ("cspkg.inner.leaf", True),
    ("cspkg.nothere", False),
    ("cspkg.inner.nothere", False),
    ("cspkg.sub.deeper", False),     # sub is a plain module
    ("csplain.anything", False),
    ("csnoisy", True),
    ("csnoisy.quiet", True),
    ("csnoisy.absent", False),
    ("csnoisy_top", True),
])
def test_resolution_runs_no_package_code(cs, packages, capsys, name, resolved):
    assert cs._can_resolve_import(name) is resolved
    assert "NOISY IMPORTED" not in capsys.readouterr().out
    assert not any(m.split(".")[0] in ("cspkg", "csplain", "csnoisy", "csnoisy_top") for m in sys.modules)


def test_noisy_imports_in_diagnostics(cs, packages, capsys):
    code = "import csnoisy.quiet\nimport csnoisy.absent\nfrom csnoisy_top import x\n"
    result = cs.get_diagnostics(code)
    assert [m["message"] for m in result["diagnostics"] if m["severity"] == 8] == [MSG.format("csnoisy.absent")]
    assert "NOISY IMPORTED" not in capsys.readouterr().out and "csnoisy" not in sys.modules


@pytest.mark.parametrize("code, expected", [
    ("import os", []),
    ("import numpy_absent_qz as np", [(1, 1, 1, 29, "numpy_absent_qz")]),
    ("import a_missing_qz, b_missing_qz", [(1, 1, 1, 34, "a_missing_qz"), (1, 1, 1, 34, "b_missing_qz")]),
    ("from . import x", []),
    ("from .tools_absent_qz import f", [(1, 1, 1, 31, "tools_absent_qz")]),
    ("from .json import f", []),
    ("from json.nosub_qz import f", [(1, 1, 1, 28, "json.nosub_qz")]),
    ("def f():\n    import fn_missing_qz\n", [(2, 5, 2, 25, "fn_missing_qz")]),
    ("try:\n    import try_missing_qz\nexcept ImportError:\n    pass\n", [(2, 5, 2, 26, "try_missing_qz")]),
    ("from multi_missing_qz import (\n    a,\n    b,\n)\n", [(1, 1, 4, 2, "multi_missing_qz")]),
])
def test_markers(cs, code, expected):
    assert cs._check_unresolved_imports(code, None) == [
        {"startLineNumber": a, "startColumn": b, "endLineNumber": c, "endColumn": d, "message": MSG.format(name),
         "severity": 8} for a, b, c, d, name in expected]


NESTED = """
import top_a_qz
def f():
    import in_f_qz
    if x:
        import in_if_qz
    else:
        from in_else_qz import y
class K:
    import in_class_qz
    def m(self):
        try:
            import in_try_qz
        except ImportError:
            import in_handler_qz
        finally:
            import in_finally_qz
for i in y:
    import in_for_qz
else:
    import in_for_else_qz
with z:
    import in_with_qz
match v:
    case 1:
        import in_case_qz
while w:
    import in_while_qz
import top_b_qz
"""


def test_order_is_that_of_a_breadth_first_walk(cs):
    reference = [n.names[0].name if isinstance(n, ast.Import) else n.module
                 for n in ast.walk(ast.parse(NESTED)) if isinstance(n, (ast.Import, ast.ImportFrom))]
    found = [m["message"].split("'")[1] for m in cs._check_unresolved_imports(NESTED)]
    assert found == reference and len(found) == 14


# In a child interpreter: importing the kernel module sets up the package's
# logging, which this process's tests must not inherit.
THROUGH_KERNEL_LOADER = """
import json, sys
from qelvora_master.python_server import codesense, kernel
loader, = [f for f in sys.meta_path if isinstance(f, kernel.InMemoryModuleLoader)]
loader.source_cache["wb_only_module"] = "print('WORKBOOK MODULE RAN')\\n"
cs = codesense.CodeSense()
found = cs.get_diagnostics("import wb_only_module\\nimport wb_absent_qz\\n", "main")["diagnostics"]
print(json.dumps({"resolves": cs._can_resolve_import("wb_only_module"), "imported": "wb_only_module" in sys.modules,
                  "markers": [m["message"] for m in found if m["severity"] == 8]}))
cs.cleanup()
"""


def test_workbook_modules_resolve_through_the_kernel_loader():
    done = subprocess.run([sys.executable, "-c", THROUGH_KERNEL_LOADER], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "WORKBOOK MODULE RAN" not in done.stdout
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {
        "resolves": True, "imported": False, "markers": [MSG.format("wb_absent_qz")]}


def test_unsaved_modules_resolve_once_mirrored(cs):
    assert cs._can_resolve_import("draft_mod") is False
    cs.get_completions("x", 1, 1, "main", None, {"draft_mod": "y = 1\n"})
    assert cs._can_resolve_import("draft_mod") is True
    cs.cleanup()
    assert cs._can_resolve_import("draft_mod") is False


def test_a_failing_lookup_is_logged_and_the_walk_goes_on(cs, monkeypatch, lsp_log):
    class Exploding:
        @staticmethod
        def find_spec(name, path=None, target=None):
            if name == "boom_qz":
                raise RuntimeError("finder broke")
            return None

    monkeypatch.setattr(sys, "meta_path", [Exploding] + sys.meta_path)
    found = cs._check_unresolved_imports("import first_qz\nimport boom_qz\nimport after_qz\n")
    assert [m["message"] for m in found] == [MSG.format("first_qz"), MSG.format("after_qz")]
    assert lsp_log.messages(logging.WARNING) == ["[LSP] Import check failed: finder broke"]
    assert cs._check_unresolved_imports("def f(:\n") == []


@pytest.fixture
def namespace_inside(tmp_path, monkeypatch):
    """A regular package csrp holding a namespace package ns (no __init__.py)."""
    (tmp_path / "csrp" / "ns").mkdir(parents=True)
    (tmp_path / "csrp" / "__init__.py").write_text("print('NOISY IMPORTED')\n", encoding="utf-8")
    (tmp_path / "csrp" / "ns" / "leaf.py").write_text("", encoding="utf-8")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    for name in [n for n in sys.modules if n.split(".")[0] == "csrp"]:
        del sys.modules[name]


@pytest.mark.parametrize("name", ["csrp.ns", "csrp.ns.leaf", "csrp.ns.absent", "csrp.ns.leaf.deeper"])
def test_a_namespace_package_inside_a_package_resolves_as_find_spec_does(cs, namespace_inside, capsys, lsp_log,
                                                                        name):
    import importlib.util

    resolved = cs._can_resolve_import(name)
    assert "csrp" not in sys.modules and "NOISY IMPORTED" not in capsys.readouterr().out
    try:
        expected = importlib.util.find_spec(name) is not None  # imports the parents
    except ModuleNotFoundError:
        expected = False
    assert resolved is expected
    assert lsp_log.messages(logging.WARNING) == []


def test_a_namespace_package_inside_a_package_keeps_the_walk_going(cs, namespace_inside, lsp_log):
    found = cs._check_unresolved_imports("import csrp.ns.leaf\nimport no_such_module_xyz\n")
    assert [(m["startLineNumber"], m["message"]) for m in found] == [(2, MSG.format("no_such_module_xyz"))]
    assert lsp_log.messages(logging.WARNING) == []


def test_argument_refusals(cs):
    with pytest.raises(TypeError, match="Argument 'module_name' has incorrect type"):
        cs._can_resolve_import(None)
    with pytest.raises(TypeError, match="Argument 'code' has incorrect type"):
        cs._check_unresolved_imports(b"import os")
