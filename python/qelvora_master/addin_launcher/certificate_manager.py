"""TLS certificates of the add-in server.

A certificate authority of our own and a server certificate for
``localhost`` and ``127.0.0.1`` signed by it, made with ``cryptography`` the
first time they are needed and kept as PEM files in the configuration's
certificate directory (see :mod:`.config`). They are made again when a file
is missing or unreadable, when the server certificate is not signed by the
kept authority, or when either expires within a week.

The private keys are written readable by their owner only; the directory is
created for its owner only. Making the authority trusted by the system or the
browser is not done here.
"""

from __future__ import annotations

import datetime
import ipaddress
import os
import threading
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from . import config
from .exceptions import CertificateError

CA_CERT_FILE = "ca.pem"
CA_KEY_FILE = "ca-key.pem"
SERVER_CERT_FILE = "server.pem"
SERVER_KEY_FILE = "server-key.pem"

CA_NAME = "Qelvora Add-in Development CA"
CA_VALIDITY = datetime.timedelta(days=5 * 365)
SERVER_VALIDITY = datetime.timedelta(days=397)
RENEW_BEFORE = datetime.timedelta(days=7)


@dataclass(frozen=True)
class CertificatePaths:
    """Where the certificates are (the CA's key is not handed out)."""

    ca_cert: Path
    server_cert: Path
    server_key: Path


class CertificateManager:
    """Makes and keeps the add-in server's certificates in one directory."""

    def __init__(self, cert_dir: str | os.PathLike | None = None) -> None:
        self.cert_dir = Path(cert_dir) if cert_dir is not None else config.cert_dir()
        self._lock = threading.Lock()

    @property
    def paths(self) -> CertificatePaths:
        return CertificatePaths(self.cert_dir / CA_CERT_FILE, self.cert_dir / SERVER_CERT_FILE,
                                self.cert_dir / SERVER_KEY_FILE)

    def ensure_certificates(self) -> CertificatePaths:
        """The paths of usable certificates, made first when needed."""
        with self._lock:
            if not self._usable():
                try:
                    self._make()
                except OSError as exc:
                    raise CertificateError(
                        f"Cannot write the add-in server's certificates to {self.cert_dir}: {exc}") from exc
            return self.paths

    # -- checks ------------------------------------------------------------

    def _usable(self) -> bool:
        paths = self.paths
        try:
            ca = x509.load_pem_x509_certificate(paths.ca_cert.read_bytes())
            server = x509.load_pem_x509_certificate(paths.server_cert.read_bytes())
            key = serialization.load_pem_private_key(paths.server_key.read_bytes(), password=None)
            (self.cert_dir / CA_KEY_FILE).stat()
        except (OSError, ValueError, TypeError):
            return False
        soon = datetime.datetime.now(datetime.timezone.utc) + RENEW_BEFORE
        if min(ca.not_valid_after_utc, server.not_valid_after_utc) < soon:
            return False
        if server.public_key().public_numbers() != key.public_key().public_numbers():
            return False
        try:
            server.verify_directly_issued_by(ca)
        except (ValueError, TypeError, InvalidSignature):
            return False
        return True

    # -- making ------------------------------------------------------------

    def _make(self) -> None:
        self.cert_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        now = datetime.datetime.now(datetime.timezone.utc)
        valid_from = now - datetime.timedelta(minutes=5)

        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, CA_NAME)])
        ca_ski = x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key())
        ca_cert = (
            x509.CertificateBuilder()
            .subject_name(ca_name).issuer_name(ca_name)
            .public_key(ca_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(valid_from).not_valid_after(now + CA_VALIDITY)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(_key_usage(cert_sign=True), critical=True)
            .add_extension(ca_ski, critical=False)
            .sign(ca_key, hashes.SHA256())
        )

        key = ec.generate_private_key(ec.SECP256R1())
        server_cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(valid_from).not_valid_after(now + SERVER_VALIDITY)
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                x509.IPAddress(ipaddress.IPv4Address("127.0.0.1")),
            ]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(_key_usage(cert_sign=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski),
                           critical=False)
            .sign(ca_key, hashes.SHA256())
        )

        # Keys first, so that a certificate on disk never lacks its key.
        _write(self.cert_dir / CA_KEY_FILE, _key_pem(ca_key), private=True)
        _write(self.cert_dir / SERVER_KEY_FILE, _key_pem(key), private=True)
        _write(self.cert_dir / CA_CERT_FILE, ca_cert.public_bytes(serialization.Encoding.PEM))
        _write(self.cert_dir / SERVER_CERT_FILE, server_cert.public_bytes(serialization.Encoding.PEM))


def _key_usage(*, cert_sign: bool) -> x509.KeyUsage:
    return x509.KeyUsage(
        digital_signature=not cert_sign, content_commitment=False, key_encipherment=False,
        data_encipherment=False, key_agreement=False, key_cert_sign=cert_sign,
        crl_sign=cert_sign, encipher_only=False, decipher_only=False)


def _key_pem(key: ec.EllipticCurvePrivateKey) -> bytes:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _write(path: Path, data: bytes, *, private: bool = False) -> None:
    """Writes through a temporary file and a rename, so that a reader never
    sees half a file; a private file is created readable by its owner only.

    The temporary file is always made new (O_EXCL), so it has the mode given
    here from its first byte on: a file of the same name left by a crashed
    earlier run is removed, never written into with its own mode."""
    tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    mode = 0o600 if private else 0o644
    try:
        fd = os.open(tmp, flags, mode)
    except FileExistsError:
        tmp.unlink()
        fd = os.open(tmp, flags, mode)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise
