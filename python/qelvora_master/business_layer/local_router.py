"""A small local stand-in for the routing server, for trying a kernel out.

It accepts kernel connections at ``/ws/kernel/<workbook_id>`` on 127.0.0.1,
lets a caller send messages to a connected kernel and read what the kernel
sends back. It routes nothing further: the real routing server is owned
elsewhere.

    python -m qelvora_master.business_layer.local_router --demo

starts the router, starts a kernel process connected to it, sends the kernel
a few messages, prints every reply and shuts the kernel down.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
from typing import Any

from websockets.asyncio.server import ServerConnection, serve

KERNEL_PATH = "/ws/kernel/"


class LocalRouter:
    def __init__(self, host: str = "127.0.0.1", port: int = 0) -> None:
        self.host = host
        self.port = port
        self._server = None
        self._kernels: dict[str, ServerConnection] = {}
        self._connected: dict[str, asyncio.Event] = {}
        self._inbox: dict[str, asyncio.Queue] = {}

    async def start(self) -> "LocalRouter":
        self._server = await serve(self._serve, self.host, self.port, max_size=64 * 1024 * 1024)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self) -> None:
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()

    def _queues(self, workbook_id: str) -> tuple[asyncio.Event, asyncio.Queue]:
        return (self._connected.setdefault(workbook_id, asyncio.Event()),
                self._inbox.setdefault(workbook_id, asyncio.Queue()))

    async def _serve(self, websocket: ServerConnection) -> None:
        path = websocket.request.path
        if not path.startswith(KERNEL_PATH):
            await websocket.close(4404, "unknown endpoint")
            return
        workbook_id = path[len(KERNEL_PATH):]
        connected, inbox = self._queues(workbook_id)
        self._kernels[workbook_id] = websocket
        connected.set()
        try:
            async for text in websocket:
                await inbox.put(json.loads(text))
        except Exception:  # noqa: BLE001 - a broken kernel connection ends its session
            pass
        finally:
            self._kernels.pop(workbook_id, None)
            await inbox.put(None)  # end of this kernel's messages

    async def wait_for_kernel(self, workbook_id: str, timeout: float = 30.0) -> None:
        connected, _ = self._queues(workbook_id)
        await asyncio.wait_for(connected.wait(), timeout)

    async def send(self, workbook_id: str, message: Any) -> None:
        text = message if isinstance(message, str) else json.dumps(message)
        await self._kernels[workbook_id].send(text)

    async def receive(self, workbook_id: str, timeout: float = 10.0) -> Any:
        """The kernel's next message; None once its connection has ended."""
        _, inbox = self._queues(workbook_id)
        return await asyncio.wait_for(inbox.get(), timeout)


DEMO_MESSAGES: list[tuple[str, Any, int]] = [
    # (what it shows, message sent, replies expected)
    ("reset the namespace", {"type": "reset_namespace"}, 1),
    ("switch the hover mode", {"type": "set_hover_mode", "mode": "detailed"}, 1),
    ("list the kept objects", {"type": "get_object_registry"}, 1),
    ("evaluate without a debug session", {"type": "debug_evaluate", "expression": "x", "request_id": "r-1"}, 1),
    ("a text that is not JSON", "{not json", 1),
    ("a message of an unknown type (no reply)", {"type": "no_such_type"}, 0),
]


async def demo(workbook_id: str = "demo-workbook") -> int:
    router = await LocalRouter().start()
    env = dict(os.environ, QELVORA_SECURED="0")
    env.setdefault("QELVORA_LOG_LEVEL", "WARNING")  # keep the exchange readable
    print(f"router listening on ws://127.0.0.1:{router.port}{KERNEL_PATH}{workbook_id}")
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "qelvora_master.python_server.run_kernel",
        "--workbook-id", workbook_id, "--port", str(router.port), env=env)
    try:
        await router.wait_for_kernel(workbook_id)
        print(f"kernel connected (pid {child.pid})")
        for what, message, replies in DEMO_MESSAGES:
            print(f"\n-> {what}: {message if isinstance(message, str) else json.dumps(message)}")
            await router.send(workbook_id, message)
            for _ in range(replies):
                print(f"<- {json.dumps(await router.receive(workbook_id))}")
        print("\n-> shut the kernel down: {\"type\": \"shutdown\"}")
        await router.send(workbook_id, {"type": "shutdown"})
        code = await asyncio.wait_for(child.wait(), 30)
        print(f"kernel process ended with exit code {code}")
        return code
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()
        await router.stop()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--demo", action="store_true", help="run a kernel against the router and show the exchange")
    parser.add_argument("--port", type=int, default=8000)
    args = parser.parse_args(argv)
    if args.demo:
        return asyncio.run(demo())

    async def serve_forever() -> None:
        router = await LocalRouter(port=args.port).start()
        print(f"router listening on ws://127.0.0.1:{router.port}{KERNEL_PATH}<workbook_id>")
        await asyncio.Future()

    asyncio.run(serve_forever())
    return 0


if __name__ == "__main__":
    sys.exit(main())
