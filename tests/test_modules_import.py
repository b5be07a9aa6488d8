"""All seven compiled modules import from the installed package under their
full dotted names."""

import importlib
import importlib.machinery

import pytest

MODULES = [
    "qelvora_master.python_server.kernel",
    "qelvora_master.python_server.codesense",
    "qelvora_master.python_server.qelvora.hostproxy",
    "qelvora_master.ide.gui.idelink",
    "qelvora_master.business_layer.packages.handlers",
    "qelvora_master.business_layer.pkgplanner",
    "qelvora_master.addin_launcher.procwarden",
]


@pytest.mark.parametrize("dotted_name", MODULES)
def test_compiled_module_imports_under_its_dotted_name(dotted_name):
    module = importlib.import_module(dotted_name)
    assert module.__name__ == dotted_name
    assert isinstance(module.__spec__.loader, importlib.machinery.ExtensionFileLoader)


# How each module declares its use of the interpreter lock: the language
# services, the kernel and the planner rely on it; the bridge keeps its shared
# state under its own locks and runs without it. Only a free-threaded
# interpreter can show the declaration (a module that relies on the lock
# switches it back on when imported); elsewhere the entry's source says it.
LOCK_USE = {
    "kernel": ("qelvora_master.python_server.kernel", True),
    "codesense": ("qelvora_master.python_server.codesense", True),
    "pkgplanner": ("qelvora_master.business_layer.pkgplanner", True),
    "hostproxy": ("qelvora_master.python_server.qelvora.hostproxy", False),
}


@pytest.mark.parametrize("name", sorted(LOCK_USE))
def test_each_module_entry_declares_its_lock_use(name):
    import re
    from pathlib import Path

    source = (Path(__file__).parents[1] / "native" / name / "module.cpp").read_text()
    declared = re.findall(rf"QELVORA_MODULE\({name}, \w+, py::(mod_gil_used|mod_gil_not_used)\(\)\)", source)
    assert declared == ["mod_gil_used" if LOCK_USE[name][1] else "mod_gil_not_used"]


@pytest.mark.skipif(not __import__("sysconfig").get_config_var("Py_GIL_DISABLED"),
                    reason="only a free-threaded interpreter shows a module's lock use")
@pytest.mark.parametrize("name", sorted(LOCK_USE))
def test_importing_a_module_switches_the_lock_on_only_where_it_is_needed(name):
    import subprocess
    import sys

    dotted, needs_lock = LOCK_USE[name]
    code = f"import sys, {dotted}; print(sys._is_gil_enabled())"
    done = subprocess.run([sys.executable, "-X", "gil=0", "-W", "ignore", "-c", code],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(needs_lock)
