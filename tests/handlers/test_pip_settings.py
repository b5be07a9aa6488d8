"""An install into a workbook's folder works whatever pip's configuration
says about where pip installs, and every other setting of it still applies:
real pip, reading its settings from a configuration file or the
environment."""
from __future__ import annotations

import os

import pytest

from .conftest import make_wheel


@pytest.fixture
def sources_only_in_pip_configuration(tmp_path, monkeypatch):
    """A wheelhouse that only pip's configuration names (no index at all);
    user installs, if any, would land under tmp_path/userbase."""
    house = tmp_path / "wheelhouse"
    house.mkdir()
    make_wheel(house, "tinypkg", "1.0")
    make_wheel(house, "tinypkg", "1.2")
    monkeypatch.setenv("PYTHONUSERBASE", str(tmp_path / "userbase"))
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    return f"find-links = {house}\nno-index = true\n"


@pytest.mark.parametrize("where, setting", [
    ("file", "[global]\nuser = true\n"),
    ("user's file", "[install]\nuser = yes\n"),
    ("file", "[install]\nprefix = {tmp}/prefix\n"),
    ("file", "[global]\nroot = {tmp}/root\n"),
    ("file", "[install]\ntarget = {tmp}/elsewhere\nhome = {tmp}/home\n"),
    ("environment", "PIP_USER=1"),
    ("environment", "PIP_PREFIX={tmp}/prefix"),
    ("environment", "PIP_ROOT={tmp}/root"),
    # An empty variable cancels nothing in pip: the file's prefix stands.
    ("file and environment", "[global]\nprefix = {tmp}/prefix\n|PIP_PREFIX="),
])
async def test_an_install_goes_into_its_folder_whatever_pip_is_told_about_where(
        tmp_path, monkeypatch, sources_only_in_pip_configuration, where, setting):
    from qelvora_master.business_layer.package_manager import PackageManager
    setting = setting.format(tmp=tmp_path)
    sources, variable = sources_only_in_pip_configuration, ""
    if where == "environment":
        setting, variable = "", setting
    elif where == "file and environment":
        setting, variable = setting.split("|")
    if setting.startswith("[global]"):  # the sources in the same section
        config = setting + sources
    else:
        config = "[global]\n" + sources + setting
    if where == "user's file":  # found where pip looks for it, not named by PIP_CONFIG_FILE
        monkeypatch.delenv("PIP_CONFIG_FILE")
        monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "xdg"))
        path = tmp_path / "xdg" / "pip" / "pip.conf"
        path.parent.mkdir(parents=True)
    else:
        path = tmp_path / "pip.conf"
        monkeypatch.setenv("PIP_CONFIG_FILE", str(path))
    path.write_text(config)
    if variable:
        name, _, value = variable.partition("=")
        monkeypatch.setenv(name, value)

    manager = PackageManager({"packages_dir": str(tmp_path / "packages")})
    items = [item async for item in manager.install_package("tinypkg<1.2")]
    folder = tmp_path / "packages" / "tinypkg-1.0"
    assert items[-2:] == [("path", str(folder)), ("success", "Successfully installed tinypkg<1.2")], items
    assert (folder / "tinypkg" / "__init__.py").read_text().startswith("VERSION = '1.0'")
    # Nothing anywhere else; the queries read the same configuration.
    assert sorted(os.listdir(tmp_path)) == sorted(["packages", "wheelhouse", "xdg" if where == "user's file"
                                                   else "pip.conf"])
    assert await manager.get_available_versions("tinypkg") == ["1.2", "1.0"]
    await manager.aclose()


async def test_pip_gets_every_other_setting_and_reads_no_file_itself(tmp_path, monkeypatch):
    from qelvora_master.business_layer.package_manager import PackageManager
    config = tmp_path / "pip.conf"
    config.write_text("[global]\nuser = true\ntimeout = 7\ntrusted-host = a.example\n    b.example\n"
                      "index-url = http://alice:pw@127.0.0.1:9/simple/\nprefix =\n"
                      "[install]\nroot = /r\ncert = certs/ca.pem\nextra-index-url = http://127.0.0.1:9/x/\n")
    monkeypatch.setenv("PIP_CONFIG_FILE", str(config))
    monkeypatch.setenv("XDG_CONFIG_DIRS", str(tmp_path / "no-global-files"))  # /etc/pip.conf's cert is overridden
    monkeypatch.setenv("PIP_RETRIES", "2")
    monkeypatch.setenv("PIP_TIMEOUT", "")  # pip skips an empty variable: the file's value stands
    monkeypatch.chdir(tmp_path)
    env = PackageManager({"packages_dir": "packages"}).pip_environment()
    assert env == {"PIP_TIMEOUT": "7", "PIP_TRUSTED_HOST": "a.example\nb.example", "PIP_RETRIES": "2",
                   "PIP_INDEX_URL": "http://alice:pw@127.0.0.1:9/simple/",
                   "PIP_EXTRA_INDEX_URL": "http://127.0.0.1:9/x/",
                   "PIP_CERT": str(tmp_path / "certs" / "ca.pem"), "PIP_USER": "0", "PIP_CONFIG_FILE": os.devnull}
