"""A small local stand-in for the routing server, for trying a kernel out.

It accepts kernel connections at ``/ws/kernel/<workbook_id>`` on 127.0.0.1,
lets a caller send messages to a connected kernel and read what the kernel
sends back, and answers the kernel's workbook requests (``sys_request``) as
the add-in would, for the few objects it knows. It routes nothing further:
the real routing server is owned elsewhere.

    python -m qelvora_master.business_layer.local_router --demo

starts the router, starts a kernel process connected to it, sends the kernel
what a user's first session sends, prints every message both ways and shuts
the kernel down.

    python -m qelvora_master.business_layer.local_router --port 8000

serves until interrupted: it prints every message a kernel sends and sends
each line typed on standard input (one JSON message) to the connected kernel.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import ssl
import sys
import threading
from dataclasses import dataclass
from typing import Any, Awaitable, Callable

from websockets.asyncio.server import ServerConnection, serve

KERNEL_PATH = "/ws/kernel/"
# Above the kernel's own limit on a received text (1,048,576 characters), so
# that the kernel, not this router, answers an oversized message.
ROUTER_MAX_SIZE = 64 * 1024 * 1024

# What the add-in stand-in knows: the attributes of the fixed objects that a
# GET may read (1 is the ``Excel`` root), each answered with a text value.
ADDIN_ATTRIBUTES: dict[int, dict[str, str]] = {
    1: {"version": "16.0 (local add-in stand-in)", "name": "Excel"},
}


def answer_as_addin(request: dict) -> dict:
    """The reply the add-in stand-in gives to one proxy request.

    A GET of a known attribute gets its value as a text wire value, a DEL
    (a released proxy) an empty success; anything else fails with a message,
    as the add-in reports an object it cannot reach.
    """
    request_id = request.get("requestId")
    method, name, caller = request.get("method"), request.get("name"), request.get("caller")
    if method == "DEL":
        return {"requestId": request_id, "ok": True}
    known = ADDIN_ATTRIBUTES.get(caller, {}) if isinstance(caller, int) else {}
    if method == "GET" and isinstance(name, str) and name in known:
        return {"requestId": request_id, "ok": True,
                "result": {"type": "String", "value": known[name], "isSpec": False}}
    return {"requestId": request_id, "ok": False,
            "error": {"message": f"the local add-in stand-in cannot answer {method} {name!r} "
                                 f"on object {caller!r}"}}


def sys_response_for(message: dict) -> dict:
    """The ``sys_response`` message answering a kernel's ``sys_request``."""
    payload = message.get("payload")
    return {"type": "sys_response", "payload": answer_as_addin(payload if isinstance(payload, dict) else {})}


def _decode(text: str | bytes) -> Any:
    try:
        return json.loads(text)
    except ValueError:
        return text  # shown as it came; the kernel only sends JSON


class LocalRouter:
    """Kernel endpoint on 127.0.0.1 (``ws``, or ``wss`` with ``ssl_context``).

    Without ``on_message`` every message a kernel sends goes to that
    workbook's inbox (read with ``receive``); with it, each message is handed
    to ``on_message(workbook_id, message)`` instead.

    A kernel that connects again for the same workbook replaces the earlier
    connection: messages go to the newest one. ``receive`` reports the end
    once the workbook's last connection has ended, after every message of
    every connection.
    What the router keeps for a workbook is freed once its last connection
    has ended, its inbox has been read to the end and no caller waits on it.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0,
                 ssl_context: ssl.SSLContext | None = None,
                 on_message: Callable[[str, Any], Awaitable[None]] | None = None) -> None:
        self.host = host
        self.port = port
        self.ssl_context = ssl_context
        self.on_message = on_message
        self._server = None
        self._kernels: dict[str, ServerConnection] = {}
        # Per workbook: set while a kernel is connected; the kernel's messages
        # (None after the last open connection's last one); open connections
        # (replaced ones included); callers waiting in wait_for_kernel/receive.
        self._connected: dict[str, asyncio.Event] = {}
        self._inbox: dict[str, asyncio.Queue] = {}
        self._open: dict[str, int] = {}
        self._users: dict[str, int] = {}

    @property
    def scheme(self) -> str:
        return "wss" if self.ssl_context is not None else "ws"

    @property
    def kernels(self) -> list[str]:
        """Workbook ids of the kernels connected now."""
        return list(self._kernels)

    async def start(self) -> "LocalRouter":
        self._server = await serve(self._serve, self.host, self.port, ssl=self.ssl_context,
                                   max_size=ROUTER_MAX_SIZE)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self) -> None:
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()

    def _queues(self, workbook_id: str) -> tuple[asyncio.Event, asyncio.Queue]:
        return (self._connected.setdefault(workbook_id, asyncio.Event()),
                self._inbox.setdefault(workbook_id, asyncio.Queue()))

    def _release_if_unused(self, workbook_id: str) -> None:
        """Forget the workbook's state once nothing can still need it."""
        inbox = self._inbox.get(workbook_id)
        if self._open.get(workbook_id) or self._users.get(workbook_id) or (inbox is not None and not inbox.empty()):
            return
        for table in (self._connected, self._inbox, self._open, self._users):
            table.pop(workbook_id, None)

    async def _in_use(self, workbook_id: str, waiting: Awaitable[Any]) -> Any:
        """Await ``waiting`` with the workbook's state kept meanwhile."""
        self._users[workbook_id] = self._users.get(workbook_id, 0) + 1
        try:
            return await waiting
        finally:
            self._users[workbook_id] -= 1
            self._release_if_unused(workbook_id)

    async def _serve(self, websocket: ServerConnection) -> None:
        path = websocket.request.path
        if not path.startswith(KERNEL_PATH) or len(path) == len(KERNEL_PATH):
            await websocket.close(4404, "unknown endpoint")
            return
        workbook_id = path[len(KERNEL_PATH):]
        connected, _ = self._queues(workbook_id)
        self._open[workbook_id] = self._open.get(workbook_id, 0) + 1
        self._kernels[workbook_id] = websocket
        connected.set()
        try:
            async for text in websocket:
                message = _decode(text)
                if self.on_message is not None:
                    await self.on_message(workbook_id, message)
                else:
                    self._queues(workbook_id)[1].put_nowait(message)
        except Exception:  # noqa: BLE001 - a broken kernel connection ends its session
            pass
        finally:
            # Nothing here awaits: once the kernel is gone from `kernels`,
            # its end has been recorded whole.
            if self._kernels.get(workbook_id) is websocket:
                # The current kernel has gone: nothing can be sent to the
                # workbook until another one connects.
                del self._kernels[workbook_id]
                self._queues(workbook_id)[0].clear()
            self._open[workbook_id] -= 1
            # The end goes to the reader once the workbook's last connection
            # has ended: a connection that was replaced but is still open may
            # send more, and a reader stops at the end.
            if not self._open[workbook_id] and self.on_message is None:
                self._queues(workbook_id)[1].put_nowait(None)
            self._release_if_unused(workbook_id)

    async def wait_for_kernel(self, workbook_id: str, timeout: float = 30.0) -> None:
        """Return once a kernel is connected for the workbook."""
        connected, _ = self._queues(workbook_id)
        await self._in_use(workbook_id, asyncio.wait_for(connected.wait(), timeout))

    async def send(self, workbook_id: str, message: Any) -> None:
        """Send one message (a dict as JSON, a text as it is) to a kernel."""
        if workbook_id not in self._kernels:
            raise LookupError(f"no kernel is connected for workbook {workbook_id!r}")
        text = message if isinstance(message, str) else json.dumps(message)
        await self._kernels[workbook_id].send(text)

    async def receive(self, workbook_id: str, timeout: float = 30.0) -> Any:
        """The kernel's next message; None once its connection has ended."""
        _, inbox = self._queues(workbook_id)
        return await self._in_use(workbook_id, asyncio.wait_for(inbox.get(), timeout))


# --------------------------------------------------------------------------
# The demo: a user's first session

@dataclass(frozen=True)
class DemoStep:
    title: str
    message: dict
    ends_with: str          # the reply type that ends the step when all went as expected
    code: str | None = None  # shown before the message, when the step runs code


def _run(request_id: str, code: str) -> dict:
    return {"type": "execution_request", "code": code, "request_id": request_id, "source": "ide"}


GREETINGS_MODULE = 'def greet(name):\n    return f"Hello, {name}!"\n'

DEMO_STEPS: list[DemoStep] = [
    DemoStep("code that prints and returns a value",
             _run("demo-1", 'print("Hello from the kernel"); 6 * 7'),
             "execution_result"),
    DemoStep("code that raises",
             _run("demo-2", 'prices = {"apple": 1.25}\nprices["pear"]'),
             "execution_error"),
    DemoStep("a workbook module sent with update_module",
             {"type": "update_module", "module_name": "greetings", "code": GREETINGS_MODULE},
             "module_updated"),
    DemoStep("the workbook module imported and called from code",
             _run("demo-3", 'import greetings; greetings.greet("workbook")'),
             "execution_result"),
    DemoStep("code that reads an attribute of Excel (a synchronous request the add-in answers)",
             _run("demo-4", "excel.version"),
             "execution_result"),
]


def _indented(text: str, prefix: str = "      ") -> str:
    return "\n".join(prefix + line for line in text.rstrip("\n").splitlines())


def _show(arrow: str, message: Any) -> None:
    print(f"  {arrow} {message if isinstance(message, str) else json.dumps(message)}")
    # A traceback inside JSON is one long escaped line: show it as Python does.
    error = message.get("error") if isinstance(message, dict) else None
    if isinstance(error, dict) and isinstance(error.get("traceback"), str):
        print("     traceback:")
        print(_indented(error["traceback"]))


async def _run_step(router: LocalRouter, workbook_id: str, step: DemoStep) -> bool:
    """Send the step's message, answer the kernel's workbook requests and
    print every message until the step's last reply; True when it was the
    expected one."""
    code = step.message.get("code")
    if code:
        print(f"  {'module source' if step.message['type'] == 'update_module' else 'code'}:")
        print(_indented(code))
    _show("->", step.message)
    await router.send(workbook_id, step.message)
    request_id = step.message.get("request_id")
    while True:
        message = await router.receive(workbook_id)
        if message is None:
            print("  !! the kernel's connection ended")
            return False
        _show("<-", message)
        if not isinstance(message, dict):
            continue
        kind = message.get("type")
        if kind == "sys_request":
            reply = sys_response_for(message)
            await router.send(workbook_id, reply)
            _show("->", reply)
            continue
        if kind == "error":
            return False
        if kind in ("execution_result", "execution_error") and message.get("request_id") == request_id:
            return kind == step.ends_with
        if kind == step.ends_with and request_id is None:
            return True


async def demo(workbook_id: str = "demo-workbook") -> int:
    """Run a kernel against the router and show a first session; the exit code."""
    router = await LocalRouter().start()
    env = dict(os.environ, QELVORA_SECURED="0")
    env.setdefault("QELVORA_LOG_LEVEL", "WARNING")  # keep the exchange readable
    print(f"router listening on ws://127.0.0.1:{router.port}{KERNEL_PATH}{workbook_id}")
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "qelvora_master.python_server.run_kernel",
        "--workbook-id", workbook_id, "--port", str(router.port), env=env)
    failed: list[str] = []
    try:
        await router.wait_for_kernel(workbook_id)
        print(f"kernel connected (pid {child.pid})")
        for number, step in enumerate(DEMO_STEPS, 1):
            print(f"\n[{number}/{len(DEMO_STEPS)}] {step.title}")
            if not await _run_step(router, workbook_id, step):
                print(f"  !! expected {step.ends_with}")
                failed.append(step.title)
        print("\n[end] shut the kernel down")
        _show("->", {"type": "shutdown"})
        await router.send(workbook_id, {"type": "shutdown"})
        while (message := await router.receive(workbook_id)) is not None:
            _show("<-", message)
        code = await asyncio.wait_for(child.wait(), 30)
        print(f"kernel process ended with exit code {code}")
        if failed:
            print(f"demo: {len(failed)} step(s) did not give the expected reply: {'; '.join(failed)}")
            return 1
        return code
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()
        await router.stop()


# --------------------------------------------------------------------------
# Serving by hand

def _stdin_lines() -> asyncio.Queue:
    """Lines of standard input as they are typed; None at its end. A daemon
    thread reads them, so an interrupted router never waits for a line."""
    loop = asyncio.get_running_loop()
    lines: asyncio.Queue = asyncio.Queue()

    def read() -> None:
        try:
            for line in sys.stdin:
                loop.call_soon_threadsafe(lines.put_nowait, line)
        finally:
            try:
                loop.call_soon_threadsafe(lines.put_nowait, None)
            except RuntimeError:  # the loop is already closed
                pass

    threading.Thread(target=read, name="stdin-lines", daemon=True).start()
    return lines


async def _read_lines(router: LocalRouter) -> None:
    """Send each line of standard input to a kernel: ``{json}`` to the only
    connected kernel, ``WORKBOOK_ID {json}`` to a named one."""
    lines = _stdin_lines()
    while (line := await lines.get()) is not None:
        line = line.strip()
        if not line:
            continue
        target, _, text = line.partition(" ") if not line.startswith("{") else ("", "", line)
        kernels = router.kernels
        if not target:
            if len(kernels) != 1:
                print(f"!! {len(kernels)} kernels connected ({', '.join(kernels) or 'none'}); "
                      f"write WORKBOOK_ID {{json}}", flush=True)
                continue
            target = kernels[0]
        try:
            json.loads(text)
        except ValueError:
            print(f"!! not JSON (sent anyway, the kernel answers it): {text}", flush=True)
        try:
            await router.send(target, text)
            print(f"-> [{target}] {text}", flush=True)
        except Exception as e:  # noqa: BLE001 - report and read the next line
            print(f"!! {e}", flush=True)


async def serve_by_hand(port: int, certfile: str | None, keyfile: str | None) -> None:
    context = None
    if certfile:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certfile, keyfile)

    router: LocalRouter

    async def on_message(workbook_id: str, message: Any) -> None:
        print(f"<- [{workbook_id}] {message if isinstance(message, str) else json.dumps(message)}", flush=True)
        if isinstance(message, dict) and message.get("type") == "sys_request":
            reply = sys_response_for(message)
            await router.send(workbook_id, reply)
            print(f"-> [{workbook_id}] {json.dumps(reply)}  (the add-in stand-in's answer)", flush=True)

    router = await LocalRouter(port=port, ssl_context=context, on_message=on_message).start()
    print(f"router listening on {router.scheme}://127.0.0.1:{router.port}{KERNEL_PATH}<workbook_id>; "
          f"type one JSON message per line to send it to the kernel", flush=True)
    try:
        await _read_lines(router)
        await asyncio.Future()  # standard input ended: keep serving until interrupted
    finally:
        await router.stop()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m qelvora_master.business_layer.local_router",
        description="A local stand-in for the routing server's kernel endpoint, on 127.0.0.1. "
                    "Without --demo it serves until interrupted, prints every message a kernel "
                    "sends, answers the kernel's workbook requests as the add-in would, and "
                    "sends each line typed on standard input (one JSON message, or "
                    "WORKBOOK_ID and a JSON message) to the connected kernel.",
        epilog="A kernel connects with: QELVORA_SECURED=0 python -m "
               "qelvora_master.python_server.run_kernel --workbook-id wb1 --port PORT "
               "(with --certfile, leave QELVORA_SECURED unset and set QELVORA_CA_FILE to the "
               "authority that signed the certificate).")
    parser.add_argument("--demo", action="store_true",
                        help="start a kernel process on a free port, send it a first session "
                             "(code with output and a value, an error, a workbook module, a "
                             "workbook request), print every message both ways, shut it down "
                             "and exit with 0 when every step gave the expected reply")
    parser.add_argument("--port", type=int, default=8000,
                        help="port to listen on (default 8000, the kernel's default; 0 picks "
                             "a free one); ignored with --demo")
    parser.add_argument("--certfile", default=None,
                        help="PEM certificate chain for 127.0.0.1: serve wss instead of ws")
    parser.add_argument("--keyfile", default=None,
                        help="PEM private key of --certfile (default: read from --certfile)")
    args = parser.parse_args(argv)
    if args.keyfile and not args.certfile:
        parser.error("--keyfile needs --certfile")
    if args.demo:
        return asyncio.run(demo())
    try:
        asyncio.run(serve_by_hand(args.port, args.certfile, args.keyfile))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
