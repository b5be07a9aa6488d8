"""Configuration of the add-in launcher.

Where things are:

- the configuration directory: ``QELVORA_CONFIG_DIR``, else ``~/.qelvora``;
- the certificates of the add-in server: ``QELVORA_CERT_DIR``, else
  ``certs`` in the configuration directory;
- the add-in directory (the one that holds ``server.js``): the ``addin_path``
  given to :class:`Config`, else ``QELVORA_ADDIN_PATH``, else the development
  server shipped beside this file;
- the compiled add-in server of production mode: ``QELVORA_ADDIN_BINARY``,
  else ``bin/addin-server`` (``addin-server.exe`` on Windows) in the
  configuration directory.

Every value is read when it is asked for, so a changed environment counts.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

CONFIG_DIR_ENV = "QELVORA_CONFIG_DIR"
CERT_DIR_ENV = "QELVORA_CERT_DIR"
ADDIN_PATH_ENV = "QELVORA_ADDIN_PATH"
ADDIN_BINARY_ENV = "QELVORA_ADDIN_BINARY"

BUNDLED_ADDIN_PATH = Path(__file__).resolve().parent / "addin"


def config_dir() -> Path:
    """The launcher's configuration directory (not created here)."""
    value = os.environ.get(CONFIG_DIR_ENV)
    return Path(value) if value else Path.home() / ".qelvora"


def cert_dir() -> Path:
    """The directory that keeps the add-in server's certificates."""
    value = os.environ.get(CERT_DIR_ENV)
    return Path(value) if value else config_dir() / "certs"


def _default_addin_path() -> Path | None:
    value = os.environ.get(ADDIN_PATH_ENV)
    if value:
        return Path(value)
    if (BUNDLED_ADDIN_PATH / "server.js").is_file():
        return BUNDLED_ADDIN_PATH
    return None


class Config:
    """The launcher's settings.

    ``addin_path`` is the add-in directory as a ``Path``, or None when no
    add-in directory is known.
    """

    def __init__(self, addin_path: str | None = None) -> None:
        if addin_path is not None and not isinstance(addin_path, str):
            raise TypeError(f"addin_path must be a str or None, not {type(addin_path).__name__}")
        self.addin_path: Path | None = Path(addin_path) if addin_path else _default_addin_path()

    @property
    def cert_dir(self) -> Path:
        return cert_dir()

    def get_binary_path(self) -> Path:
        """The compiled add-in server program of production mode."""
        value = os.environ.get(ADDIN_BINARY_ENV)
        if value:
            return Path(value)
        name = "addin-server.exe" if sys.platform == "win32" else "addin-server"
        return config_dir() / "bin" / name
