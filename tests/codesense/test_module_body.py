"""The module body: the constants the queries share and the optional
dependency probes (each probe case imports the module in a child process,
with a dependency hidden or broken)."""

from __future__ import annotations

import json
import re
import subprocess
import sys
import textwrap

import pytest


def test_completion_kind_table_is_exact_and_ordered(cs_module):
    assert list(cs_module.JEDI_TO_MONACO_KIND.items()) == [
        ("function", 1), ("class", 5), ("module", 7), ("property", 8), ("instance", 4),
        ("param", 4), ("statement", 4), ("keyword", 13), ("path", 17),
    ]
    assert (cs_module.MONACO_MARKER_SEVERITY_ERROR, cs_module.MONACO_MARKER_SEVERITY_WARNING) == (8, 4)


@pytest.mark.parametrize("line, groups", [
    ("analysis.py:3:5: undefined name 'x'", ("analysis.py", "3", "5", "undefined name 'x'")),
    ("analysis.py:12:   'os' imported but unused", ("analysis.py", "12", None, "'os' imported but unused")),
    # The file name is the shortest text before a colon and digits.
    (r"C:\wb\a.py:7:1: invalid syntax", (r"C:\wb\a.py", "7", "1", "invalid syntax")),
    ("a.py:2:3:4: odd", ("a.py", "2", "3", "4: odd")),
    ("a.py: no line number", None),
    ("a.py:3:", None),
])
def test_pyflakes_message_pattern(cs_module, line, groups):
    match = cs_module.PYFLAKES_MESSAGE_PATTERN.match(line)
    assert (match.groups() if match else None) == groups
    assert cs_module.PYFLAKES_MESSAGE_PATTERN.flags == re.UNICODE  # compiled without flags


@pytest.mark.parametrize("text, matches", [
    ("import numpy as", True),
    ("import numpy as np", True),
    ("import numpy as ", True),
    ("    import os.path as p", True),
    ("from pkg.sub import name as", True),
    ("from pkg import name as al", True),
    ("import numpy", False),
    ("import numpy asx", False),
    ("import numpy as np, os", False),
    ("import numpy as np.x", False),
    ("from pkg import a, b as", False),
    ("x = 1; import numpy as", False),
])
def test_import_alias_pattern(cs_module, text, matches):
    assert bool(cs_module.IMPORT_ALIAS_PATTERN.match(text)) is matches


PROBE_SCRIPT = textwrap.dedent("""
    import importlib.abc, json, logging, sys, types

    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())
    logging.getLogger("qelvora_master").addHandler(Keep())
    logging.getLogger("qelvora_master").setLevel(logging.INFO)

    {prelude}

    try:
        from qelvora_master.python_server import codesense as m
    except BaseException as e:
        print(json.dumps({{"import_error": [type(e).__name__, str(e)]}}))
        sys.exit(0)
    m.CodeSense()
    names = ("pyflakes_api", "pyflakes_reporter", "uris", "Config", "Workspace", "Document")
    print(json.dumps({{
        "PYFLAKES_AVAILABLE": m.PYFLAKES_AVAILABLE,
        "PYLSP_AVAILABLE": m.PYLSP_AVAILABLE,
        "bound": [n for n in names if hasattr(m, n)],
        "init_line": [r for r in records if r.startswith("[LSP] CodeSense initialized")],
    }}))
""")

# A finder that fails the import of one package with an error other than ImportError.
BROKEN_PYFLAKES = """
class Broken(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "pyflakes":
            raise RuntimeError("pyflakes is broken")
sys.meta_path.insert(0, Broken())
"""

# pyflakes whose api imports but whose reporter does not.
PYFLAKES_WITHOUT_REPORTER = """
fake = types.ModuleType("pyflakes")
fake.api = types.ModuleType("pyflakes.api")
sys.modules["pyflakes"] = fake
"""

ALL_PYLSP = ["uris", "Config", "Workspace", "Document"]


def run_probe(prelude: str) -> dict:
    script = PROBE_SCRIPT.format(prelude=prelude)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("prelude, expected", [
    pytest.param("", {"PYFLAKES_AVAILABLE": True, "PYLSP_AVAILABLE": True,
                      "bound": ["pyflakes_api", "pyflakes_reporter"] + ALL_PYLSP}, id="all present"),
    pytest.param('sys.modules["pyflakes"] = None',
                 {"PYFLAKES_AVAILABLE": False, "PYLSP_AVAILABLE": True, "bound": ALL_PYLSP},
                 id="pyflakes missing"),
    pytest.param(PYFLAKES_WITHOUT_REPORTER,
                 {"PYFLAKES_AVAILABLE": False, "PYLSP_AVAILABLE": True, "bound": ["pyflakes_api"] + ALL_PYLSP},
                 id="pyflakes reporter missing"),
    pytest.param('sys.modules["pylsp.workspace"] = None',
                 {"PYFLAKES_AVAILABLE": True, "PYLSP_AVAILABLE": False,
                  "bound": ["pyflakes_api", "pyflakes_reporter", "uris", "Config"]},
                 id="pylsp workspace missing"),
])
def test_optional_dependency_probes(prelude, expected):
    result = run_probe(prelude)
    init_line = result.pop("init_line")
    assert result == expected
    assert len(init_line) == 1
    assert (f"(pylsp_available={expected['PYLSP_AVAILABLE']}, "
            f"pyflakes_available={expected['PYFLAKES_AVAILABLE']}, ") in init_line[0]


# A failed module body reaches the importer as the failure itself.
@pytest.mark.parametrize("prelude, error", [
    pytest.param('sys.modules["jedi"] = None',
                 ["ModuleNotFoundError", "import of jedi halted; None in sys.modules"], id="jedi missing"),
    pytest.param(BROKEN_PYFLAKES, ["RuntimeError", "pyflakes is broken"], id="pyflakes raising other than ImportError"),
])
def test_import_fails_without_jedi_or_with_a_broken_pyflakes(prelude, error):
    assert run_probe(prelude) == {"import_error": error}
