"""Helpers of the routing server's main module that the package handlers use.

Only the path normalisation lives here: the handlers import
``normalize_python_paths`` from this module at each call.
"""

from __future__ import annotations

import os


def normalize_python_paths(python_paths) -> list[str]:
    """The workbook's Python paths as stored: each text stripped, ``~``
    expanded and normalised, empty entries dropped, repeats dropped (the
    first one stays). None gives an empty list; anything but a list or tuple
    of texts is refused with TypeError."""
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
        path = os.path.normpath(os.path.expanduser(path))
        if path not in normalized:
            normalized.append(path)
    return normalized
