"""A module body that fails reaches the importer with its own exception."""
import subprocess
import sys
import textwrap


def run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_failure_in_a_module_body_keeps_its_type():
    # codesense imports jedi first: a jedi that raises RuntimeError must make
    # the import raise RuntimeError, not an ImportError that invites a fall-back.
    result = run("""
        import sys, types
        broken = types.ModuleType("jedi")
        def __getattr__(name):
            raise RuntimeError("jedi is broken here")
        broken.__getattr__ = __getattr__
        sys.modules["jedi"] = broken
        try:
            import qelvora_master.python_server.codesense
        except RuntimeError as e:
            print("RuntimeError:", e)
        except ImportError as e:
            print("ImportError:", e)
    """)
    assert result.stdout.strip() == "RuntimeError: jedi is broken here", result.stderr


def test_missing_dependency_is_still_an_import_error():
    result = run("""
        import sys
        sys.modules["jedi"] = None
        try:
            import qelvora_master.python_server.codesense
        except ImportError as e:
            print(type(e).__name__)
    """)
    assert result.stdout.strip() in ("ImportError", "ModuleNotFoundError"), result.stderr
