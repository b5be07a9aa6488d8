"""Helpers of the routing server's main module that the package handlers use.

Only the path normalisation lives here: the handlers import
``normalize_python_paths`` from this module at each call.
"""

from __future__ import annotations

import os


def _is_usable_directory(path: str) -> bool:
    """An absolute directory that is not a filesystem root and holds no NUL
    character: the paths a kernel accepts on its import path."""
    if not path or "\0" in path or not os.path.isabs(path):
        return False
    normal = os.path.normpath(path)
    if os.name == "nt" and not os.path.splitdrive(normal)[0]:
        return False  # "\dir" is relative to the current drive
    return os.path.dirname(normal) != normal


def normalize_python_paths(python_paths) -> list[str]:
    """The workbook's Python paths as stored: each text stripped, ``~``
    expanded and normalised, empty entries dropped, repeats dropped (the
    first one stays). None gives an empty list; anything but a list or tuple
    of texts is refused with TypeError, and a path the kernel could not put
    on its import path (relative, a filesystem root, holding a NUL
    character) with ValueError "Invalid path: {path}", so that what is
    stored and told to the IDE and the add-in is what the kernel has."""
    if python_paths is None:
        return []
    if not isinstance(python_paths, (list, tuple)):
        raise TypeError(f"python paths must be a list of texts, not {type(python_paths).__name__}")
    normalized: list[str] = []
    for path in python_paths:
        if not isinstance(path, str):
            raise TypeError(f"a python path must be a text, not {type(path).__name__}")
        path = path.strip()
        if not path:
            continue
        normal = os.path.normpath(os.path.expanduser(path))
        if not _is_usable_directory(normal):
            raise ValueError(f"Invalid path: {path}")
        if normal not in normalized:
            normalized.append(normal)
    return normalized
