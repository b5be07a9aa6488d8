"""help() on each compiled module reads like a Python module's: the module
says what it is, and every function and method shows its parameter names."""
import importlib
import inspect
import pydoc
import re

import pytest

MODULES = {
    "kernel": "qelvora_master.python_server.kernel",
    "codesense": "qelvora_master.python_server.codesense",
    "hostproxy": "qelvora_master.python_server.qelvora.hostproxy",
    "idelink": "qelvora_master.ide.gui.idelink",
    "handlers": "qelvora_master.business_layer.packages.handlers",
    "pkgplanner": "qelvora_master.business_layer.pkgplanner",
    "procwarden": "qelvora_master.addin_launcher.procwarden",
}
# Where every function, class and method also carries a one-line description.
FULLY_DOCUMENTED = {"kernel", "hostproxy", "procwarden"}

UNNAMED_PARAMETER = re.compile(r"\barg\d+\b")


def _load(short: str):
    return importlib.import_module(MODULES[short])


def _defined_here(module):
    """(qualified name, object) of the module's own functions, classes and
    their methods and properties (builtins compiled with the module included)."""
    for name, obj in vars(module).items():
        if name.startswith("__"):
            continue
        if inspect.isclass(obj) and obj.__module__ == module.__name__:
            yield name, obj
            for member_name, member in vars(obj).items():
                if member_name.startswith("_pybind11") or member_name in (
                        "__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"):
                    continue
                target = member.fget if isinstance(member, property) else getattr(member, "__func__", member)
                if type(target).__name__ == "builtin_function_or_method":
                    yield f"{name}.{member_name}", member
        elif type(obj).__name__ == "builtin_function_or_method" and obj.__module__ == module.__name__:
            yield name, obj


def _description(obj) -> str:
    """The docstring without the signature line that pybind11 puts first."""
    doc = inspect.getdoc(obj) or ""
    lines = doc.splitlines()
    if lines and re.match(r"^[\w.]+\(.*\)( -> .*)?$", lines[0]):
        lines = lines[1:]
    return "\n".join(lines).strip()


@pytest.mark.parametrize("short", MODULES)
def test_module_says_what_it_is(short):
    doc = (_load(short).__doc__ or "").strip()
    assert doc and len(doc.split()) >= 4, f"{short} has no module docstring"


@pytest.mark.parametrize("short", MODULES)
def test_help_names_every_parameter(short):
    module = _load(short)
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    unnamed = [line.strip() for line in text.splitlines() if UNNAMED_PARAMETER.search(line)]
    assert not unnamed, f"help({short}) shows unnamed parameters:\n" + "\n".join(unnamed)
    # The same check member by member, so that a member that help() leaves
    # out (a property's getter, a static method) cannot hide one.
    for name, obj in _defined_here(module):
        target = obj.fget if isinstance(obj, property) else getattr(obj, "__func__", obj)
        doc = getattr(target, "__doc__", None) or ""
        assert not UNNAMED_PARAMETER.search(doc.split("\n", 1)[0]), f"{short}.{name}: {doc.splitlines()[0]}"


@pytest.mark.parametrize("short", sorted(FULLY_DOCUMENTED))
def test_every_function_class_and_method_has_a_description(short):
    undocumented = [name for name, obj in _defined_here(_load(short)) if not _description(obj)]
    assert not undocumented, f"{short}: no docstring for {', '.join(undocumented)}"


def test_help_shows_a_method_with_its_parameter_names():
    # One concrete reading of help(), as a user sees it.
    kernel = _load("kernel")
    text = pydoc.render_doc(kernel.PythonKernel, renderer=pydoc.plaintext)
    assert re.search(r"send_message\(self\b[^)]*\bmessage\b", text)
    assert "Coroutine: sends one message to the routing server." in text
    assert ("(self: object, workbook_id: object, host: object = '127.0.0.1', port: object = '8000', "
            "connection_args: object = None)") in text
