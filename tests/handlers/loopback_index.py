"""Loopback servers that record where package requests went: a package
index serving a folder of wheels (plain http, TLS, TLS asking for a client
certificate, or holding every answer back), and a forward proxy that
forwards plain requests and tunnels CONNECT, recording each request and the
credentials it was shown. Targets outside 127.0.0.1 are answered by the
proxy itself (502) unless a host name is mapped to a loopback port."""
from __future__ import annotations

import base64
import contextlib
import html
import http.server
import select
import socket
import ssl
import threading
from pathlib import Path
from urllib.parse import urlsplit

from .conftest import make_wheel

HOLD_LIMIT = 60.0  # seconds a held answer waits at most for the server to stop


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, *args):
        super().__init__(*args)
        self.connections: list = []  # the address of each connection accepted

    def process_request(self, request, client_address):
        self.connections.append(client_address)
        super().process_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are part of the tests


class _Server6(_Server):
    address_family = socket.AF_INET6


class _Quiet(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


class LoopbackIndex:
    """An index at ``<url>/simple/<project>/`` and a find-links page at
    ``<url>/links/``, listing the wheels of `folder`; ``hits`` records each
    request's path. `tls`: the server's TlsFiles; `client_ca`: a client
    certificate signed by that CA is required; `hold`: every answer waits
    until the server stops; `moved`: every answer is a redirect to the same
    path on that base URL; `host`: the loopback address it listens on;
    `yanked`: the file names its pages mark yanked. While ``credentials``
    ("user:password", or several in a set) is set, a request without them
    is answered 401; ``authorized`` records the credentials each request
    came with."""

    def __init__(self, folder: Path, tls=None, client_ca: bool = False, hold: bool = False,
                 moved: str | None = None, host: str = "127.0.0.1", yanked=()):
        self.folder, self.hits, self.released = Path(folder), [], threading.Event()
        self.yanked = set(yanked)
        self.credentials: set[str] | str | None = None
        self.authorized: list[str | None] = []
        index = self

        class Handler(_Quiet):
            def do_GET(self):
                index.hits.append(self.path)
                shown = self.headers.get("Authorization")
                given = base64.b64decode(shown[6:]).decode() if shown and shown.startswith("Basic ") else None
                index.authorized.append(given)
                wanted = index.credentials
                if wanted is not None and given not in ({wanted} if isinstance(wanted, str) else wanted):
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="index"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if hold:
                    index.released.wait(HOLD_LIMIT)
                if moved is not None:
                    self.send_response(302)
                    self.send_header("Location", moved + self.path)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status, body = index._answer(urlsplit(self.path).path)
                self.send_response(status)
                self.send_header("Content-Type", "text/html" if status == 200 and not body.startswith(b"PK")
                                 else "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = (_Server6 if ":" in host else _Server)((host, 0), Handler)
        self.scheme = "http"
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls.cert_file, tls.key_file)
            if client_ca:
                context.verify_mode = ssl.CERT_REQUIRED
                context.load_verify_locations(tls.ca_file)
            # The handshake runs in the request's thread, not in the one that accepts.
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                     do_handshake_on_connect=False)
            self.scheme = "https"
        self.port = self.server.server_address[1]
        self.connections = self.server.connections
        self.url = f"{self.scheme}://{f'[{host}]' if ':' in host else host}:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _answer(self, path: str) -> tuple[int, bytes]:
        wheels = sorted(p.name for p in self.folder.glob("*.whl"))
        if path.startswith("/simple/"):
            project = path[len("/simple/"):].strip("/")
            listed = [w for w in wheels if w.split("-")[0].replace("_", "-") == project]
            if not listed:
                return 404, b""
            return 200, self._page(listed, "../../files/", self.yanked)
        if path == "/links/":
            return 200, self._page(wheels, "../files/", self.yanked)
        if path.startswith("/files/") and path[len("/files/"):] in wheels:
            return 200, (self.folder / path[len("/files/"):]).read_bytes()
        return 404, b""

    @staticmethod
    def _page(wheels: list[str], prefix: str, yanked=()) -> bytes:
        mark = ' data-yanked=""'
        links = "".join(f'<a href="{prefix}{html.escape(w)}"{mark if w in yanked else ""}>'
                        f'{html.escape(w)}</a>\n' for w in wheels)
        return f"<!DOCTYPE html><html><body>{links}</body></html>".encode()

    def stop(self) -> None:
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


class ForwardProxy:
    """An http forward proxy on 127.0.0.1: ``requests`` records (method,
    target host:port, Proxy-Authorization or None) of each request; with
    `credentials` ("user:password") it answers 407 to any other."""

    def __init__(self, credentials: str | None = None, hosts: dict[str, int] | None = None):
        self.requests: list[tuple[str, str, str | None]] = []
        self.hosts = dict(hosts or {})  # host name -> loopback port it stands for
        expected = None if credentials is None else "Basic " + base64.b64encode(credentials.encode()).decode()
        proxy = self

        class Handler(_Quiet):
            def _target(self, netloc: str, default_port: int) -> tuple[str, int] | None:
                host, _, port = netloc.rpartition(":") if netloc.rpartition(":")[2].isdigit() else (netloc, "", "")
                port = int(port) if port else default_port
                if host in proxy.hosts:
                    return "127.0.0.1", proxy.hosts[host]
                return ("127.0.0.1", port) if host == "127.0.0.1" else None

            def _admit(self, target: str) -> bool:
                shown = self.headers.get("Proxy-Authorization")
                proxy.requests.append((self.command, target, shown))
                if expected is not None and shown != expected:
                    self._refuse(407, [("Proxy-Authenticate", 'Basic realm="proxy"')])
                    return False
                return True

            def _refuse(self, status: int, headers=()) -> None:
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_CONNECT(self):
                if not self._admit(self.path):
                    return
                address = self._target(self.path, 443)
                if address is None:
                    self._refuse(502)
                    return
                with socket.create_connection(address, timeout=10) as upstream:
                    self.send_response(200, "Connection established")
                    self.end_headers()
                    self.wfile.flush()
                    _pump(self.connection, upstream)
                self.close_connection = True

            def do_GET(self):
                url = urlsplit(self.path)
                if not self._admit(url.netloc):
                    return
                address = self._target(url.netloc, 80) if url.scheme == "http" else None
                if address is None:
                    self._refuse(502)
                    return
                head = [f"GET {url.path or '/'}{'?' + url.query if url.query else ''} HTTP/1.1"]
                head += [f"{k}: {v}" for k, v in self.headers.items()
                         if k.lower() not in ("proxy-authorization", "proxy-connection", "connection")]
                head.append("Connection: close")
                with socket.create_connection(address, timeout=10) as upstream:
                    upstream.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
                    answer = b""
                    while b"\r\n\r\n" not in answer and (chunk := upstream.recv(65536)):
                        answer += chunk
                    # The client is told that this connection ends with the
                    # answer: it must not send its next request (a redirect's)
                    # on a connection the proxy is closing.
                    answer_head, _, rest = answer.partition(b"\r\n\r\n")
                    lines = [line for line in answer_head.split(b"\r\n")
                             if not line.lower().startswith(b"connection:")]
                    self.wfile.write(b"\r\n".join([*lines, b"Connection: close"]) + b"\r\n\r\n" + rest)
                    while chunk := upstream.recv(65536):
                        self.wfile.write(chunk)
                self.close_connection = True

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.connections = self.server.connections
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, credentials: str | None = None) -> str:
        return f"http://{credentials + '@' if credentials else ''}127.0.0.1:{self.port}"

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


def _pump(a: socket.socket, b: socket.socket) -> None:
    """Copies bytes both ways until either side closes."""
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], 30)
        if not readable:
            return
        for source in readable:
            try:
                chunk = source.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with contextlib.suppress(OSError):
                (b if source is a else a).sendall(chunk)


def wheel_folder(folder: Path) -> Path:
    """The wheels every loopback index serves."""
    folder.mkdir(parents=True, exist_ok=True)
    make_wheel(folder, "tinypkg", "1.0", summary="A tiny package")
    return folder
