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
