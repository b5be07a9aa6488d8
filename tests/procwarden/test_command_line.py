"""The warden's settings, the server's command line for both modes, the
certificate banner and the platform's process-creation arguments."""

from __future__ import annotations

import logging
import subprocess
import sys
from pathlib import Path

import pytest

from qelvora_master.addin_launcher.certificate_manager import CertificateManager
from qelvora_master.addin_launcher.exceptions import ServerStartError

BINARY = "/opt/qelvora/addin-server"
RULE = "=" * 50


@pytest.fixture(autouse=True)
def module_level(pw, monkeypatch):
    """The level passed on is the module logger's effective level; pinned
    here, since other tests change the package's logging set-up."""
    monkeypatch.setattr(pw.logger, "level", logging.INFO)


@pytest.fixture
def certs():
    return CertificateManager().ensure_certificates()


@pytest.fixture
def addin_dir(tmp_path) -> Path:
    return tmp_path / "addin"


def fixed_pairs(certs, port="3000", server_port="8000", level="INFO"):
    return ["--cert", str(certs.server_cert), "--key", str(certs.server_key), "--port", port,
            "--server-port", server_port, "--logging-level", level]


# Both modes in one table: (use_compiled, settings, optional pairs expected).
COMMAND_CASES = [
    pytest.param(False, {}, [], id="development-defaults"),
    pytest.param(True, {}, [], id="production-defaults"),
    pytest.param(False, {"watchdog_port": 9100, "auth_token": "tok", "docs_port": 9200},
                 ["--watchdog-port", "9100", "--auth-token", "tok", "--docs-port", "9200"],
                 id="development-all-optional"),
    pytest.param(True, {"watchdog_port": 9100, "auth_token": "tok", "docs_port": 9200},
                 ["--watchdog-port", "9100", "--auth-token", "tok", "--docs-port", "9200"],
                 id="production-all-optional"),
    pytest.param(False, {"auth_token": "tok", "docs_port": 9200},
                 ["--auth-token", "tok", "--docs-port", "9200"], id="no-watchdog"),
    pytest.param(True, {"watchdog_port": 9100, "docs_port": 9200},
                 ["--watchdog-port", "9100", "--docs-port", "9200"], id="no-token"),
    pytest.param(False, {"watchdog_port": 9100, "auth_token": "tok"},
                 ["--watchdog-port", "9100", "--auth-token", "tok"], id="no-docs"),
    pytest.param(True, {"watchdog_port": -1, "docs_port": -7},
                 ["--watchdog-port", "-1", "--docs-port", "-7"], id="negative-ports-count-as-set"),
]


@pytest.mark.parametrize("use_compiled, settings, optional", COMMAND_CASES)
def test_command_line(pw, certs, addin_dir, monkeypatch, use_compiled, settings, optional):
    monkeypatch.setenv("QELVORA_ADDIN_BINARY", BINARY)
    warden = pw.AddinProcWarden(use_compiled, addin_path=str(addin_dir), **settings)
    program = [BINARY] if use_compiled else ["node", str(addin_dir / "server.js")]
    command = warden._build_command()
    assert command == program + fixed_pairs(certs) + optional
    assert all(type(part) is str for part in command)
    assert len(command) == (11 if use_compiled else 12) + len(optional)


def test_command_follows_attributes_and_logger_level(pw, certs, addin_dir, monkeypatch):
    warden = pw.AddinProcWarden(addin_path=str(addin_dir))
    warden.port, warden.server_port = 4100, 8100
    monkeypatch.setattr(pw.logger, "level", logging.DEBUG)
    assert warden._build_command()[2:] == fixed_pairs(certs, "4100", "8100", "DEBUG")
    assert warden.url == "https://localhost:4100"


def test_banner_is_printed_on_every_build(pw, certs, addin_dir, capsys):
    warden = pw.AddinProcWarden(addin_path=str(addin_dir))
    warden._build_command()
    warden._build_command()
    banner = [RULE, f"PATHS:\tCA Certificate: {certs.ca_cert}",
              f"PATHS:\tServer Certificate: {certs.server_cert}",
              f"PATHS:\tServer Key: {certs.server_key}", RULE]
    assert capsys.readouterr().out.splitlines() == banner * 2


def test_development_mode_without_addin_directory(pw, monkeypatch, capsys):
    monkeypatch.setattr(pw.Config, "__init__", lambda self, path: setattr(self, "addin_path", None))
    warden = pw.AddinProcWarden()
    with pytest.raises(ServerStartError, match="No add-in directory"):
        warden._build_command()
    # The banner comes first; the start fails before any process exists.
    assert capsys.readouterr().out.count("PATHS:\t") == 3
    with pytest.raises(ServerStartError, match="No add-in directory"):
        warden.start()
    assert warden._process is None and warden.pid is None
    # An error object provided by the launcher is raised as it is.
    warden.addin_path_error = FileNotFoundError("add-in not installed")
    with pytest.raises(FileNotFoundError, match="add-in not installed"):
        warden._build_command()


def test_failing_certificates_and_binary_path_propagate(pw, monkeypatch, capsys):
    warden = pw.AddinProcWarden(use_compiled=True)

    def broken(*args):
        raise OSError("no certificates")
    monkeypatch.setattr(warden._cert_manager, "ensure_certificates", broken)
    with pytest.raises(OSError, match="no certificates"):
        warden._build_command()
    assert capsys.readouterr().out == ""  # no banner without certificates
    monkeypatch.delattr(warden._cert_manager, "ensure_certificates")
    monkeypatch.setattr(warden._config, "get_binary_path", lambda: (_ for _ in ()).throw(KeyError("bin")))
    with pytest.raises(KeyError):
        warden._build_command()
    assert "PATHS:\tServer Key" in capsys.readouterr().out


def test_defaults(pw, certs):
    warden = pw.AddinProcWarden()
    assert {k: getattr(warden, k) for k in ("use_compiled", "port", "server_port", "watchdog_port",
                                            "docs_port", "auth_token", "timeout", "capture_output")} == {
        "use_compiled": False, "port": 3000, "server_port": 8000, "watchdog_port": 0, "docs_port": 0,
        "auth_token": "", "timeout": 30.0, "capture_output": False}
    assert type(warden.timeout) is float
    assert warden._process is None and warden.pid is None
    assert warden.url == "https://localhost:3000"
    assert isinstance(warden._config, pw.Config) and isinstance(warden._cert_manager, pw.CertificateManager)
    # The bundled development server is the default add-in directory.
    assert (warden._config.addin_path / "server.js").is_file()
    assert "addin_path" not in vars(warden)


@pytest.mark.parametrize("name, given, stored", [
    ("port", 3000.9, 3000),
    ("server_port", -8000.5, -8000),
    ("docs_port", 7, 7),
    ("timeout", 5, 5.0),
    ("use_compiled", "yes", True),
    ("capture_output", 0, False),
    ("capture_output", [1], True),
])
def test_arguments_are_coerced(pw, name, given, stored):
    value = getattr(pw.AddinProcWarden(**{name: given}), name)
    assert value == stored and type(value) is type(stored)


@pytest.mark.parametrize("name, given", [
    ("port", "3000"),
    ("port", True),
    ("watchdog_port", None),
    ("server_port", [8000]),
    ("auth_token", None),
    ("auth_token", b"tok"),
    ("addin_path", Path("/tmp")),
    ("timeout", "30"),
    ("timeout", None),
])
def test_wrong_argument_types_are_refused_before_anything_is_built(pw, monkeypatch, name, given):
    built = []
    monkeypatch.setattr(pw, "Config", lambda *a: built.append(a))
    with pytest.raises(TypeError, match=name):
        pw.AddinProcWarden(**{name: given})
    assert built == []


def test_arguments_by_position_and_count(pw, addin_dir):
    warden = pw.AddinProcWarden(True, 1, 2, 3, 4, "t", str(addin_dir), 1.5, True)
    assert (warden.use_compiled, warden.port, warden.server_port, warden.watchdog_port, warden.docs_port,
            warden.auth_token, warden._config.addin_path, warden.timeout, warden.capture_output) == (
        True, 1, 2, 3, 4, "t", addin_dir, 1.5, True)
    with pytest.raises(TypeError):
        pw.AddinProcWarden(True, 1, 2, 3, 4, "t", None, 1.5, True, "extra")
    with pytest.raises(TypeError):
        pw.AddinProcWarden(colour="red")


def test_collaborator_failures_propagate(pw, monkeypatch):
    def refuse(*args):
        raise PermissionError("no certificate directory")
    monkeypatch.setattr(pw, "CertificateManager", refuse)
    with pytest.raises(PermissionError, match="no certificate directory"):
        pw.AddinProcWarden()


def test_platform_popen_args(pw, monkeypatch):
    warden = pw.AddinProcWarden()
    assert warden._get_platform_popen_args() == {"start_new_session": True}
    monkeypatch.setattr(sys, "platform", "win32")
    flags = getattr(subprocess, "CREATE_NEW_PROCESS_GROUP", 0x200)
    assert warden._get_platform_popen_args() == {"creationflags": flags}
