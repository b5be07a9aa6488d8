"""The add-in launcher's configuration and certificate manager."""

from __future__ import annotations

import datetime
import os
import stat
import sys
from pathlib import Path

import pytest
from cryptography import x509

from qelvora_master.addin_launcher import certificate_manager as cm
from qelvora_master.addin_launcher.config import BUNDLED_ADDIN_PATH, Config

pytestmark = pytest.mark.python_only  # the launcher's configuration and certificates are Python


@pytest.fixture(autouse=True)
def config_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("QELVORA_CONFIG_DIR", str(tmp_path))
    for name in ("QELVORA_CERT_DIR", "QELVORA_ADDIN_PATH", "QELVORA_ADDIN_BINARY"):
        monkeypatch.delenv(name, raising=False)
    return tmp_path


def test_config_locations(config_dir, monkeypatch):
    assert Config().addin_path == BUNDLED_ADDIN_PATH
    assert Config("/srv/addin").addin_path.as_posix() == "/srv/addin"
    suffix = ".exe" if sys.platform == "win32" else ""
    assert Config().get_binary_path() == config_dir / "bin" / f"addin-server{suffix}"
    monkeypatch.setenv("QELVORA_ADDIN_PATH", "/elsewhere")
    monkeypatch.setenv("QELVORA_ADDIN_BINARY", "/opt/server")
    assert str(Config().addin_path) == "/elsewhere" and str(Config().get_binary_path()) == "/opt/server"
    assert cm.CertificateManager().cert_dir == config_dir / "certs"


def test_certificates_are_made_once_and_kept(config_dir):
    paths = cm.CertificateManager().ensure_certificates()
    ca = x509.load_pem_x509_certificate(paths.ca_cert.read_bytes())
    server = x509.load_pem_x509_certificate(paths.server_cert.read_bytes())
    server.verify_directly_issued_by(ca)
    names = server.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert "localhost" in names.get_values_for_type(x509.DNSName)
    for key in (paths.server_key, config_dir / "certs" / cm.CA_KEY_FILE):
        assert stat.S_IMODE(key.stat().st_mode) == 0o600
    before = paths.server_cert.read_bytes()
    assert cm.CertificateManager().ensure_certificates() == paths
    assert paths.server_cert.read_bytes() == before


@pytest.mark.parametrize("spoil", ["missing-key", "foreign-ca", "garbage", "expiring"])
def test_unusable_certificates_are_made_again(config_dir, monkeypatch, spoil):
    manager = cm.CertificateManager()
    paths = manager.ensure_certificates()
    old = paths.server_cert.read_bytes()
    if spoil == "missing-key":
        paths.server_key.unlink()
    elif spoil == "foreign-ca":
        other = cm.CertificateManager(config_dir / "other").ensure_certificates()
        paths.ca_cert.write_bytes(other.ca_cert.read_bytes())
    elif spoil == "garbage":
        paths.server_cert.write_text("not a certificate")
    else:
        monkeypatch.setattr(cm, "RENEW_BEFORE", datetime.timedelta(days=400))
    manager.ensure_certificates()
    monkeypatch.setattr(cm, "RENEW_BEFORE", datetime.timedelta(days=7))
    assert paths.server_cert.read_bytes() != old
    assert manager._usable()


@pytest.mark.parametrize("leftover_mode", [0o644, 0o444])
def test_leftover_temporary_files_are_not_written_into(config_dir, monkeypatch, leftover_mode):
    # A crashed earlier run of this process id left every temporary file
    # behind, readable by all (or read-only), with stale bytes in it.
    certs = config_dir / "certs"
    certs.mkdir(mode=0o700)
    names = (cm.CA_KEY_FILE, cm.SERVER_KEY_FILE, cm.CA_CERT_FILE, cm.SERVER_CERT_FILE)
    leftovers = [certs / f".{name}.{os.getpid()}.tmp" for name in names]
    for leftover in leftovers:
        leftover.write_bytes(b"stale bytes of a crashed run\n" * 100)
        leftover.chmod(leftover_mode)
    # The mode of each temporary file as it is renamed into place.
    modes = {}
    real_replace = os.replace

    def replace(src, dst):
        modes[Path(dst).name] = stat.S_IMODE(os.stat(src).st_mode)
        real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    old_umask = os.umask(0o022)
    try:
        paths = cm.CertificateManager().ensure_certificates()
    finally:
        os.umask(old_umask)
    assert modes == {cm.CA_KEY_FILE: 0o600, cm.SERVER_KEY_FILE: 0o600,
                     cm.CA_CERT_FILE: 0o644, cm.SERVER_CERT_FILE: 0o644}
    for key in (paths.server_key, certs / cm.CA_KEY_FILE):
        assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert not any(leftover.exists() for leftover in leftovers)
    assert b"stale" not in paths.server_key.read_bytes()
    assert cm.CertificateManager()._usable()
