"""Errors of the add-in launcher."""

from __future__ import annotations


class AddinLauncherError(Exception):
    """Base class of the add-in launcher's errors."""


class ServerStartError(AddinLauncherError):
    """The add-in server could not be started or did not become ready."""


class ServerNotRunningError(AddinLauncherError):
    """An operation needed a server process and there was none."""


class CertificateError(AddinLauncherError):
    """The TLS certificates of the add-in server could not be made or read."""
