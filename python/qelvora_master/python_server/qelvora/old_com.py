"""Windows COM helpers of the qelvora package.

The kernel binds the workbook's Excel host through ``init_excel_host`` on
Windows, and the workbook bridge converts COM objects with the three value
functions. The module imports on every platform; without Windows COM
(``sys.platform`` other than "win32", or pywin32 missing) ``is_com_object``
is False for everything and the other functions raise RuntimeError.

The conversion of COM values belongs to the desktop integration: this
module recognises COM objects on Windows but converts none, so
``serialize_com_object`` and ``deserialize_com_object`` raise RuntimeError
everywhere.
"""

from __future__ import annotations

import sys
from typing import Any

win32com = None
_COM_MISSING_REASON = f"not on Windows but on {sys.platform}"
if sys.platform == "win32":
    try:
        import win32com.client
    except ImportError as e:
        win32com = None
        _COM_MISSING_REASON = f"pywin32 is missing: {e}"

# Excel-host bindings made by init_excel_host: name -> workbook id.
_excel_hosts: dict[str, str] = {}


def _require_com(what: str) -> None:
    if win32com is None:
        raise RuntimeError(f"{what} needs Windows COM, which is not available "
                           f"here ({_COM_MISSING_REASON})")


def init_excel_host(name: str, workbook_id: str) -> None:
    """Bind the Excel host called ``name`` to the workbook ``workbook_id``."""
    _require_com("init_excel_host")
    _excel_hosts[name] = workbook_id


def is_com_object(obj: Any) -> bool:
    """True when ``obj`` is a COM dispatch object (always False without COM)."""
    if win32com is None:
        return False
    return isinstance(obj, win32com.client.CDispatch) or \
        type(obj).__name__ == "PyIDispatch"


def serialize_com_object(obj: Any) -> Any:
    """A JSON-serialisable value standing for the COM object ``obj``."""
    _require_com("serialize_com_object")
    raise RuntimeError("COM value conversion is provided by the desktop "
                       "integration, not by this package")


def deserialize_com_object(value: Any) -> Any:
    """The COM object that ``value`` (from ``serialize_com_object``) stands for."""
    _require_com("deserialize_com_object")
    raise RuntimeError("COM value conversion is provided by the desktop "
                       "integration, not by this package")
