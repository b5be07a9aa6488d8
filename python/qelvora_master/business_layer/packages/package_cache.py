"""A small cache of installed packages, one directory per package version
and set of extras:

    <root>/<normalised name>/<version>/<extras key or "-">/

``get_cached_package(name, version, extras_key)`` gives that directory's
path when it exists, else None; ``add_package`` makes it and gives its path.
Names, versions and extras keys are checked before they become path parts,
so nothing a caller passes can reach outside the root.
"""

from __future__ import annotations

import os
import re

_NAME_RUNS = re.compile(r"[-_.]+")
_SAFE_PART = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+!,-]*")


class PackageCache:
    """Directories of cached packages under one root."""

    def __init__(self, root: str | os.PathLike):
        self.root = os.path.abspath(os.fspath(root))

    def _directory(self, name: str, version: str, extras_key: str) -> str | None:
        parts = [_NAME_RUNS.sub("-", name).lower(), version, extras_key or "-"]
        if not all(isinstance(p, str) for p in parts):
            return None
        if not all(p == "-" or (_SAFE_PART.fullmatch(p) and ".." not in p) for p in parts):
            return None
        return os.path.join(self.root, *parts)

    def get_cached_package(self, name: str, version: str, extras_key: str) -> str | None:
        """The directory of name==version with those extras, or None."""
        directory = self._directory(name, version, extras_key)
        return directory if directory is not None and os.path.isdir(directory) else None

    def add_package(self, name: str, version: str, extras_key: str = "") -> str:
        """Make the directory of name==version with those extras; its path."""
        directory = self._directory(name, version, extras_key)
        if directory is None:
            raise ValueError(f"not a cacheable package: {name!r} {version!r} {extras_key!r}")
        os.makedirs(directory, exist_ok=True)
        return directory
