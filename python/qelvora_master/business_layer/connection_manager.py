"""The routing server's connection manager, as far as the package handlers use it.

It holds the per-workbook package records (package list, installed list,
Python paths, package errors, resolved dependencies) and the open
connections: IDE connections by client id, kernel and add-in connections by
workbook id. A connection is any object with a coroutine method
``send_json(message)``; ``WebSocketConnection`` adapts a WebSocket that sends
texts.
"""

from __future__ import annotations

import asyncio
import json
from typing import Any

from ..logging_config import get_logger

logger = get_logger(__name__)

CLIENT_TYPES = ("ide", "kernel", "addin")


class WebSocketConnection:
    """A connection over a WebSocket: each message goes as one JSON text."""

    def __init__(self, websocket) -> None:
        self.websocket = websocket

    async def send_json(self, message: dict) -> None:
        await self.websocket.send(json.dumps(message))


class ConnectionManager:
    """Per-workbook package records and the connections messages go out on."""

    def __init__(self) -> None:
        self.workbook_packages: dict[str, list[dict]] = {}
        self.workbook_installed_packages: dict[str, list[dict]] = {}
        self.workbook_python_paths: dict[str, list[str]] = {}
        self.package_errors: dict[str, dict] = {}
        self.workbook_resolved_deps: dict[str, list] = {}
        self._connections: dict[str, dict[str, Any]] = {t: {} for t in CLIENT_TYPES}
        self._tasks: set[asyncio.Task] = set()

    # Connections -----------------------------------------------------------

    def connect(self, client_type: str, client_id: str, connection) -> None:
        """Register a connection (an IDE by its client id, a kernel or an add-in by its workbook id)."""
        self._table(client_type)[client_id] = connection

    def disconnect(self, client_type: str, client_id: str) -> None:
        """Forget a connection; forgetting one that is not registered does nothing."""
        self._table(client_type).pop(client_id, None)

    def get_connection(self, client_type: str, client_id: str):
        """The registered connection, or None."""
        return self._table(client_type).get(client_id)

    async def send_message(self, client_type: str, client_id: str, message: dict) -> None:
        """Deliver one message to one connection. A message for a connection
        that is not open (a workbook whose kernel is not running) is dropped
        with a warning; a failing connection raises."""
        connection = self.get_connection(client_type, client_id)
        if connection is None:
            logger.warning(f"Dropped {message.get('type')} message: no {client_type} connection for {client_id}")
            return
        await connection.send_json(message)

    async def send_to_ide(self, message: dict) -> None:
        """Deliver one message to every IDE connection (there is normally one).
        A connection that fails does not keep the message from the others: its
        failure is logged and the connection is forgotten."""
        ides = self._connections["ide"]
        for client_id, connection in list(ides.items()):
            try:
                await connection.send_json(message)
            except Exception as exc:  # noqa: BLE001 - one broken IDE must not silence the others
                logger.error(f"Sending {message.get('type')} to IDE {client_id} failed, "
                             f"dropping the connection: {type(exc).__name__}: {exc}")
                if ides.get(client_id) is connection:
                    del ides[client_id]

    # Pushes ------------------------------------------------------------------

    def _push_packages_and_python_paths(self, workbook_id: str) -> None:
        """Send the workbook's package list and paths to the IDE, and to its
        add-in for storage; scheduled on the running loop, not awaited."""
        task = asyncio.get_running_loop().create_task(self._push(workbook_id))
        self._tasks.add(task)
        task.add_done_callback(self._task_done)

    async def _push(self, workbook_id: str) -> None:
        packages = self.workbook_packages.get(workbook_id, [])
        python_paths = self.workbook_python_paths.get(workbook_id, [])
        await self.send_to_ide({
            "type": "workbook_packages_update",
            "workbook_id": workbook_id,
            "packages": packages,
            "python_paths": python_paths,
            "package_errors": self.package_errors.get(workbook_id, {}),
        })
        addin = self.get_connection("addin", workbook_id)
        if addin:
            await addin.send_json({"type": "save_workbook_packages", "packages": packages,
                                   "python_paths": python_paths})

    def _task_done(self, task: asyncio.Task) -> None:
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            logger.error(f"Package push failed: {task.exception()}")

    def _table(self, client_type: str) -> dict[str, Any]:
        try:
            return self._connections[client_type]
        except KeyError:
            raise ValueError(f"unknown client type {client_type!r}") from None
