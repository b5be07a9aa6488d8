"""The bridge between workbook code and the workbook's objects."""

from typing import Any, Callable, Iterator

class Serializer:
    """Converts values to and from the tagged form they cross the wire in."""

    @staticmethod
    def to_wire(value: Any) -> dict[str, Any]:
        """The tagged wire form of a Python value."""

    @staticmethod
    def from_wire(wire: dict[str, Any]) -> Any:
        """The Python value of a tagged wire value."""

class Messaging:
    """Synchronous requests to the workbook and the registry of Python callables."""

    def send_request_sync(self, request: dict[str, Any], timeout: float = 30.0) -> Any:
        """Send one request to the workbook and wait for its reply."""

    def get_callable(self, callable_id: str) -> Callable[..., Any]:
        """The Python callable registered under ``callable_id``."""

    def reset(self) -> None:
        """Forget every registered callable and make older proxies unusable."""

class OfficeJsObject:
    """A workbook object; attribute reads, writes and calls become requests."""

    def __getattr__(self, name: str) -> Any: ...
    def __call__(self, *args: Any) -> Any: ...

class OfficeJsArray(OfficeJsObject):
    """A workbook array, indexed and iterated like a list."""

    def __getitem__(self, index: int) -> Any: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Any]: ...

class OfficeJsDict(OfficeJsObject):
    """A workbook dictionary, read like a dict."""

    def __getitem__(self, key: str) -> Any: ...
    def keys(self) -> list[str]: ...

class OfficeJsTransaction:
    """Batches workbook changes and sends them together when it ends."""

    def __enter__(self) -> "OfficeJsTransaction": ...
    def __exit__(self, *exc: Any) -> None: ...

messaging: Messaging
Context: OfficeJsObject
Excel: OfficeJsObject

def GetSetting(name: str) -> Any:
    """The value of one of the add-in's settings."""

def Union(*ranges: OfficeJsObject) -> OfficeJsObject:
    """The union of workbook ranges."""

def Intersect(*ranges: OfficeJsObject) -> OfficeJsObject:
    """The intersection of workbook ranges."""

def GetSystemInfo() -> dict[str, Any]:
    """Facts about the host the workbook runs in."""
