"""Shared test peers.

- ``routing_peer`` / ``routing_peer_tls`` / ``make_routing_peer``: a WebSocket
  server on 127.0.0.1 (ephemeral port) that plays the routing server. It
  accepts any path, records every frame per connection, and lets a test send
  frames, close cleanly or drop the connection. The TLS variant uses a
  throw-away certificate authority made for this test run.
- ``kernel_runner``: starts child processes (a kernel, or any argv) with
  their output captured, and always stops them.
- ``http_server``: ``with http_server(Handler) as host:`` serves a request
  handler class on 127.0.0.1 from a thread, ``host`` being "127.0.0.1:port".
- ``module_routing_peer`` / ``module_kernel_runner``: a plain peer and a
  runner that serve all the tests of a module, on the module's event loop.
- the ``timed`` mark: a test that runs while no other test runs, when the
  suite runs in several processes (pytest-xdist's ``-n``).

The peer runs on the test's own event loop; children are started with
asyncio's subprocess API, so the loop keeps serving while they connect.
Every wait here has a time bound.
"""

from __future__ import annotations

import asyncio
import contextlib
import datetime
import fcntl
import http.server
import ipaddress
import json
import os
import signal
import ssl
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import pytest
import pytest_asyncio
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
from websockets.asyncio.server import ServerConnection, serve
from websockets.exceptions import ConnectionClosed

# The helpers every folder's tests share (timing.py) import by name.
sys.path.insert(0, str(Path(__file__).parent))

PEER_MAX_SIZE = 16 * 1024 * 1024
DEFAULT_TIMEOUT = 10.0


# --------------------------------------------------------------------------
# Tests that time something run alone

# In a run with several worker processes (pytest-xdist), each test holds the
# run's "room" lock from its setup to its teardown: shared for an ordinary
# test, exclusive for one marked ``timed``, whose verdict depends on how soon
# something happens or how much time a piece of work takes (the CPU time of a
# thread included: another process beside it shares the caches and the memory
# bus). A worker waiting for the room holds the "gate" meanwhile, so that the
# other workers' next tests queue behind it and an exclusive test is not
# starved by shared holders that come and go. A worker whose next test is
# timed too keeps the room exclusive for it: otherwise the other workers'
# tests let in between the two would each have to end before the second
# began, with every core but one idle meanwhile.

class RunLock:
    def __init__(self, directory: Path) -> None:
        self._gate = open(directory / "qelvora-tests-gate.lock", "a")
        self._room = open(directory / "qelvora-tests-room.lock", "a")
        self._kept = False  # the room, held exclusive since the previous test

    @contextlib.contextmanager
    def held(self, exclusive: bool, keep: bool = False):
        """The room for one test; `keep`: an exclusive hold stays for the
        worker's next test, which must be exclusive too."""
        if not (exclusive and self._kept):
            if self._kept:  # kept for a next test that turned out otherwise
                self._release()
            fcntl.flock(self._gate, fcntl.LOCK_EX)
            try:
                fcntl.flock(self._room, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
            finally:
                fcntl.flock(self._gate, fcntl.LOCK_UN)
        self._kept = False
        try:
            yield
        finally:
            if exclusive and keep:
                self._kept = True
            else:
                self._release()

    def _release(self) -> None:
        self._kept = False
        fcntl.flock(self._room, fcntl.LOCK_UN)


_run_lock = pytest.StashKey[RunLock]()


@pytest.hookimpl(wrapper=True, tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    config = item.config
    if not hasattr(config, "workerinput"):  # not a pytest-xdist worker
        return (yield)
    if _run_lock not in config.stash:
        # The worker's base temporary folder is one of the run's, beside
        # the other workers'.
        config.stash[_run_lock] = RunLock(config._tmp_path_factory.getbasetemp().parent)
    timed = item.get_closest_marker("timed") is not None
    next_timed = nextitem is not None and nextitem.get_closest_marker("timed") is not None
    with config.stash[_run_lock].held(timed, keep=timed and next_timed):
        return (yield)


# --------------------------------------------------------------------------
# Tests that watch no compiled code skip the sanitizers' run

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def pytest_collection_modifyitems(config, items):
    """Under the sanitizers (scripts/sanitize), the tests marked
    ``python_only`` are skipped: they run only Python code of the package
    (or of the tests' own peers) in the test process and start no process of
    ours, so the sanitizers, which watch the compiled modules, have nothing
    to see there; the plain run has them."""
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="Python code only: nothing for the sanitizers to watch (the plain run has it)")
    for item in items:
        if item.get_closest_marker("python_only") is not None:
            item.add_marker(skip)


# --------------------------------------------------------------------------
# Throw-away certificate authority

@dataclass(frozen=True)
class TlsFiles:
    ca_file: Path
    cert_file: Path
    key_file: Path
    client_file: Path  # a client's certificate and key in one PEM file, as pip's client-cert takes them


def _write_key(key: ec.EllipticCurvePrivateKey, path: Path) -> None:
    path.write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    path.chmod(0o600)


def _leaf(ca_key, ca_name, ca_ski, subject: str, names: list, usage, valid_from, valid_to):
    """A key and a certificate for `subject` signed by the CA."""
    key = ec.generate_private_key(ec.SECP256R1())
    builder = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(valid_from).not_valid_after(valid_to)
    )
    if names:
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    cert = (
        builder
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=False,
            crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    return key, cert


def make_tls_files(directory: Path) -> TlsFiles:
    """A new CA, a server certificate for 127.0.0.1 and localhost and a
    client certificate, both signed by it, written as PEM files into
    ``directory``."""
    now = datetime.datetime.now(datetime.timezone.utc)
    valid_from, valid_to = now - datetime.timedelta(hours=1), now + datetime.timedelta(days=2)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "qelvora test CA")])
    ca_ski = x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key())
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name).issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(valid_from).not_valid_after(valid_to)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(
            digital_signature=False, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=True,
            crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
        .add_extension(ca_ski, critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    key, cert = _leaf(ca_key, ca_name, ca_ski, "127.0.0.1",
                      [x509.IPAddress(ipaddress.IPv4Address("127.0.0.1")), x509.DNSName("localhost")],
                      ExtendedKeyUsageOID.SERVER_AUTH, valid_from, valid_to)
    client_key, client_cert = _leaf(ca_key, ca_name, ca_ski, "qelvora test client", [],
                                    ExtendedKeyUsageOID.CLIENT_AUTH, valid_from, valid_to)

    files = TlsFiles(directory / "ca.pem", directory / "server.pem", directory / "server-key.pem",
                     directory / "client.pem")
    files.ca_file.write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    files.cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    _write_key(key, files.key_file)
    _write_key(client_key, files.client_file)
    with files.client_file.open("ab") as f:
        f.write(client_cert.public_bytes(serialization.Encoding.PEM))
    return files


@pytest.fixture(autouse=True)
def package_records_reach_caplog(request):
    """The kernel module, once imported in this process, stops the package
    logger from propagating to the root logger, where caplog listens: a test
    that reads records through caplog gets them propagated for its duration.
    What a kernel process does is tested in a kernel process."""
    if "caplog" not in request.fixturenames:
        yield
        return
    import logging

    package_logger = logging.getLogger("qelvora_master")
    saved = package_logger.propagate
    package_logger.propagate = True
    yield
    package_logger.propagate = saved


@pytest.fixture(autouse=True)
def warm_ups_end_with_their_test():
    """Every language-services instance (and so every kernel built in this
    process) completes once on a daemon thread of its own, which outlives the
    test that built it unless waited for. Left running, it parses Python text
    (parso's grammar, jedi's signatures) while the main thread goes on with
    later tests and the session's end, where pytest's assertion rewriting
    parses late imports. On CPython before 3.13 the interpreter keeps one
    recursion counter for every thread that builds syntax trees, and two
    threads building them at once fail one of them with "AST constructor
    recursion depth mismatch". So the warm-ups a test started end with it."""
    yield
    for thread in threading.enumerate():
        if thread.name == "LSP-qelvora-preload":
            thread.join(30)
            assert not thread.is_alive(), "a language-services warm-up did not finish"


@pytest.fixture
def isolated_pip_configuration(monkeypatch):
    """Index clients and pip read only what a test gives them: no pip
    configuration file, no PIP_* variable of the machine's, nor a bundle of
    certificates that pip's HTTP library takes from the environment."""
    for variable in list(os.environ):
        if variable.startswith("PIP_") or variable in ("QELVORA_PACKAGE_INDEX_URL", "REQUESTS_CA_BUNDLE",
                                                       "CURL_CA_BUNDLE"):
            monkeypatch.delenv(variable)
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)


@contextlib.contextmanager
def _serve_http(handler, wrap_socket: Callable[[Any], Any] | None = None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if wrap_socket is not None:
        server.socket = wrap_socket(server.socket)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(5)


@pytest.fixture(scope="session")
def http_server():
    """``with http_server(Handler[, wrap_socket]) as host:`` serves the request
    handler on loopback from a thread until the block ends."""
    return _serve_http


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory) -> TlsFiles:
    """CA, server certificate and key of this test run (never committed)."""
    return make_tls_files(tmp_path_factory.mktemp("tls"))


# --------------------------------------------------------------------------
# Routing-server peer

@dataclass
class PeerConnection:
    """One client connection as the peer saw it."""

    path: str
    websocket: ServerConnection
    texts: list[str] = field(default_factory=list)
    binary: list[bytes] = field(default_factory=list)
    closed: bool = False
    close_code: int | None = None

    @property
    def frames(self) -> list[Any]:
        """The text frames decoded as JSON, in arrival order."""
        return [json.loads(t) for t in self.texts]


class RoutingPeer:
    """A WebSocket server on 127.0.0.1 playing the routing server.

    ``frames``/``texts`` hold what every connection sent, in arrival order;
    ``connections`` keeps them apart. ``send``, ``close`` and ``drop`` act on
    the newest connection unless one is given.
    """

    def __init__(self, tls: TlsFiles | None = None) -> None:
        self.tls = tls
        self.connections: list[PeerConnection] = []
        self.texts: list[str] = []
        self.arrived: list[float] = []  # time.monotonic() at each text's arrival
        self._decoded: list[Any] = []
        self._changed = asyncio.Event()
        self._server = None
        self.port: int = 0
        # Seconds the peer pauses after each frame it reads: a slow reader.
        self.read_delay: float = 0.0
        # Cleared: the peer reads nothing more until it is set again (its
        # WebSocket library then stops reading the socket once its own small
        # queue is full).
        self.reading = asyncio.Event()
        self.reading.set()

    # -- life --------------------------------------------------------------

    async def start(self, port: int = 0) -> "RoutingPeer":
        """Listen on 127.0.0.1:``port`` (0: an ephemeral port; a fixed one
        lets a test restart the peer where a client reconnects)."""
        ssl_context = None
        if self.tls is not None:
            ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ssl_context.load_cert_chain(self.tls.cert_file, self.tls.key_file)
        self._server = await serve(
            self._serve, "127.0.0.1", port, ssl=ssl_context,
            max_size=PEER_MAX_SIZE, ping_interval=None, close_timeout=2)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self) -> None:
        if self._server is None:
            return
        self._server.close(close_connections=True)
        try:
            await asyncio.wait_for(self._server.wait_closed(), 5)
        except TimeoutError:
            for conn in self.connections:
                conn.websocket.transport.abort()
        self._server = None

    async def _serve(self, websocket: ServerConnection) -> None:
        conn = PeerConnection(path=websocket.request.path, websocket=websocket)
        self.connections.append(conn)
        self._changed.set()
        try:
            async for message in websocket:
                if isinstance(message, str):
                    conn.texts.append(message)
                    self.texts.append(message)
                    self.arrived.append(time.monotonic())
                else:
                    conn.binary.append(message)
                self._changed.set()
                if self.read_delay:
                    await asyncio.sleep(self.read_delay)
                await self.reading.wait()
        except ConnectionClosed:
            pass
        finally:
            conn.closed = True
            conn.close_code = websocket.close_code
            self._changed.set()

    # -- addresses ---------------------------------------------------------

    @property
    def scheme(self) -> str:
        return "ws" if self.tls is None else "wss"

    @property
    def url(self) -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}"

    @property
    def ca_file(self) -> str | None:
        return None if self.tls is None else str(self.tls.ca_file)

    @property
    def kernel_env(self) -> dict[str, str | None]:
        """Environment for a kernel child that should connect to this peer."""
        if self.tls is None:
            return {"QELVORA_SECURED": "0", "QELVORA_CA_FILE": None}
        return {"QELVORA_SECURED": "1", "QELVORA_CA_FILE": self.ca_file}

    @property
    def paths(self) -> list[str]:
        return [c.path for c in self.connections]

    @property
    def frames(self) -> list[Any]:
        """Every text frame of every connection decoded as JSON, in arrival
        order (a frame that is not JSON raises here: that is a fault)."""
        return list(self._decode())

    def _decode(self) -> list[Any]:
        """Decodes the frames that arrived since the last call; the list of
        every decoded frame (not a copy: a waiter scans it without copying
        all of it on every wake-up, which would slow a peer that holds
        hundreds of thousands of frames more and more)."""
        while len(self._decoded) < len(self.texts):
            self._decoded.append(json.loads(self.texts[len(self._decoded)]))
        return self._decoded

    # -- waiting -----------------------------------------------------------

    async def _wait_until(self, check: Callable[[], Any], timeout: float, what: str) -> Any:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            self._changed.clear()
            result = check()
            if result is not None:
                return result
            remaining = deadline - loop.time()
            if remaining <= 0:
                received = self.texts[-20:]
                raise TimeoutError(f"no {what} within {timeout} s; connections: "
                                   f"{self.paths}; last frames: {received}")
            # Not asyncio.wait_for: on this Python it drops a cancel that comes
            # in the step a frame arrives, and the waiter waits on.
            try:
                async with asyncio.timeout(remaining):
                    await self._changed.wait()
            except TimeoutError:
                pass

    async def wait_for(self, predicate: Callable[[Any], bool], timeout: float = DEFAULT_TIMEOUT,
                       *, start: int = 0) -> Any:
        """The first decoded frame at index ``start`` or later for which
        ``predicate`` is true; waits at most ``timeout`` seconds."""
        scanned = start

        def check():
            nonlocal scanned
            frames = self._decode()
            while scanned < len(frames):
                frame = frames[scanned]
                if predicate(frame):
                    return (frame,)
                scanned += 1
            return None
        return (await self._wait_until(check, timeout, "matching frame"))[0]

    async def wait_for_type(self, message_type: str, timeout: float = DEFAULT_TIMEOUT,
                            *, start: int = 0) -> dict:
        """The first frame whose "type" is ``message_type``."""
        return await self.wait_for(
            lambda f: isinstance(f, dict) and f.get("type") == message_type,
            timeout, start=start)

    async def wait_connected(self, count: int = 1, timeout: float = DEFAULT_TIMEOUT) -> PeerConnection:
        """The ``count``-th connection (1 = the first), once it has arrived."""
        return await self._wait_until(
            lambda: self.connections[count - 1] if len(self.connections) >= count else None,
            timeout, f"connection #{count}")

    async def wait_disconnected(self, conn: PeerConnection | None = None,
                                timeout: float = DEFAULT_TIMEOUT) -> PeerConnection:
        conn = conn or self._current()
        return await self._wait_until(lambda: conn if conn.closed else None,
                                      timeout, f"close of {conn.path}")

    def forget(self) -> None:
        """Drops every frame received so far: a peer that serves one test
        after another shows each test only the frames of its own time."""
        self.texts.clear()
        self.arrived.clear()
        self._decoded.clear()
        for conn in self.connections:
            conn.texts.clear()
            conn.binary.clear()

    # -- acting ------------------------------------------------------------

    def _current(self) -> PeerConnection:
        if not self.connections:
            raise RuntimeError("no client has connected to the peer")
        return self.connections[-1]

    async def send(self, message: Any, conn: PeerConnection | None = None) -> None:
        """Send a text frame: a str as it is, anything else as JSON."""
        text = message if isinstance(message, str) else json.dumps(message)
        await (conn or self._current()).websocket.send(text)

    async def close(self, code: int = 1000, reason: str = "",
                    conn: PeerConnection | None = None) -> None:
        """Close the connection with a closing handshake (bounded)."""
        await (conn or self._current()).websocket.close(code, reason)

    def drop(self, conn: PeerConnection | None = None) -> None:
        """Cut the connection without a closing handshake."""
        (conn or self._current()).websocket.transport.abort()


@pytest.fixture
async def make_routing_peer(tls_files):
    """Factory: ``await make_routing_peer(secure=False)``; all stopped at the end."""
    peers: list[RoutingPeer] = []

    async def make(secure: bool = False) -> RoutingPeer:
        peer = await RoutingPeer(tls_files if secure else None).start()
        peers.append(peer)
        return peer

    yield make
    for peer in peers:
        await peer.stop()


@pytest.fixture
async def routing_peer(make_routing_peer) -> RoutingPeer:
    """A plain ``ws`` routing peer."""
    return await make_routing_peer(secure=False)


@pytest.fixture
async def routing_peer_tls(make_routing_peer) -> RoutingPeer:
    """A ``wss`` routing peer; its ``ca_file`` is the only authority to trust."""
    return await make_routing_peer(secure=True)


# --------------------------------------------------------------------------
# Child processes

class ChildProcess:
    """A child process with its standard output and error captured."""

    def __init__(self, argv: list[str], env: dict[str, str], cwd: str | os.PathLike,
                 stdin: int = asyncio.subprocess.DEVNULL) -> None:
        self.argv = list(argv)
        self.stdin = stdin  # PIPE: a pipe that stays open, never written to
        self.env = env
        self.cwd = cwd
        self._proc: asyncio.subprocess.Process | None = None
        self._out = bytearray()
        self._err = bytearray()
        self._readers: list[asyncio.Task] = []
        self._changed = asyncio.Event()

    async def start(self) -> "ChildProcess":
        self._proc = await asyncio.create_subprocess_exec(
            *self.argv, stdin=self.stdin,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
            env=self.env, cwd=self.cwd, start_new_session=True)
        self._readers = [asyncio.create_task(self._read(self._proc.stdout, self._out)),
                         asyncio.create_task(self._read(self._proc.stderr, self._err))]
        return self

    async def _read(self, stream: asyncio.StreamReader, into: bytearray) -> None:
        while chunk := await stream.read(65536):
            into += chunk
            self._changed.set()
        self._changed.set()

    @property
    def pid(self) -> int:
        return self._proc.pid

    @property
    def returncode(self) -> int | None:
        return self._proc.returncode

    @property
    def stdout(self) -> str:
        return self._out.decode("utf-8", "replace")

    @property
    def stderr(self) -> str:
        return self._err.decode("utf-8", "replace")

    def forget_output(self) -> None:
        """Drops the output captured so far (a child that serves one test
        after another shows each test only the output of its own time)."""
        self._out.clear()
        self._err.clear()

    def describe(self) -> str:
        return (f"child {self.argv!r} pid {self.pid} rc {self.returncode}\n"
                f"--- stdout (tail)\n{self.stdout[-4000:]}\n"
                f"--- stderr (tail)\n{self.stderr[-4000:]}")

    async def _drain(self, timeout: float = 5.0) -> None:
        _, pending = await asyncio.wait(self._readers, timeout=timeout)
        for task in pending:
            task.cancel()

    async def exited(self) -> int:
        """Waits, for as long as it takes, until the child has exited; its return code."""
        return await self._proc.wait()

    async def wait(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        """Wait for the child to exit on its own; its return code.
        Raises TimeoutError (with the output so far) when it does not."""
        try:
            rc = await asyncio.wait_for(self._proc.wait(), timeout)
        except TimeoutError:
            raise TimeoutError(f"child still running after {timeout} s\n{self.describe()}") from None
        await self._drain()
        return rc

    async def wait_for_output(self, needle: str | Callable[[str], bool], stream: str = "stderr",
                              timeout: float = DEFAULT_TIMEOUT) -> str:
        """Wait until ``stream`` ("stdout" or "stderr") contains ``needle`` (or
        satisfies it, when it is a callable); the stream's text so far."""
        matches = needle if callable(needle) else (lambda text: needle in text)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            self._changed.clear()
            text = getattr(self, stream)
            if matches(text):
                return text
            remaining = deadline - loop.time()
            if remaining <= 0 or (self.returncode is not None and all(r.done() for r in self._readers)):
                raise TimeoutError(f"{needle!r} not seen on {stream} within {timeout} s\n{self.describe()}")
            try:
                async with asyncio.timeout(min(remaining, 0.5)):  # keeps a cancel, as in RoutingPeer
                    await self._changed.wait()
            except TimeoutError:
                pass

    def _signal_group(self, sig: int) -> None:
        # The child leads its own session: signal it and whatever it started.
        if self._proc.returncode is not None:
            return
        try:
            os.killpg(self._proc.pid, sig)
        except ProcessLookupError:
            pass

    async def stop(self, grace: float = 3.0) -> int | None:
        """SIGTERM, then SIGKILL after ``grace`` seconds; the return code."""
        if self._proc is None:
            return None
        if self._proc.returncode is None:
            self._signal_group(signal.SIGTERM)
            try:
                await asyncio.wait_for(self._proc.wait(), grace)
            except TimeoutError:
                self._signal_group(signal.SIGKILL)
                await asyncio.wait_for(self._proc.wait(), 5)
        await self._drain()
        return self._proc.returncode


def child_env(overrides: dict[str, str | None] | None = None) -> dict[str, str]:
    """This process's environment with ``overrides`` applied (None removes)."""
    env = dict(os.environ)
    env["PYTHONUNBUFFERED"] = "1"
    for key, value in (overrides or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


class KernelRunner:
    """Starts children for one test and stops them all at its end."""

    def __init__(self, cwd: Path) -> None:
        self.cwd = cwd
        self.children: list[ChildProcess] = []

    async def start(self, argv: list[str], env: dict[str, str | None] | None = None,
                    cwd: str | os.PathLike | None = None, stdin: int = asyncio.subprocess.DEVNULL) -> ChildProcess:
        child = await ChildProcess(argv, child_env(env), cwd or self.cwd, stdin).start()
        self.children.append(child)
        return child

    async def start_kernel(self, workbook_id: str, port: int | str, *extra: str,
                           env: dict[str, str | None] | None = None,
                           stdin: int = asyncio.subprocess.DEVNULL) -> ChildProcess:
        """A kernel process for ``workbook_id`` that connects to ``port``."""
        argv = [sys.executable, "-m", "qelvora_master.python_server.run_kernel",
                "--workbook-id", workbook_id, "--port", str(port), *extra]
        return await self.start(argv, env, stdin=stdin)

    async def stop_all(self) -> None:
        for child in self.children:
            await child.stop()
            print(child.describe())


@pytest.fixture
async def kernel_runner(tmp_path):
    """Starts child processes (``start``, ``start_kernel``); all stopped at
    the end of the test, their output printed for the report."""
    runner = KernelRunner(tmp_path)
    yield runner
    await runner.stop_all()


# --------------------------------------------------------------------------
# One peer and one child runner for all the tests of a module

@pytest_asyncio.fixture(scope="module", loop_scope="module")
async def module_routing_peer():
    """A plain ``ws`` routing peer for every test of a module. It runs on the
    module's event loop, so the tests that use it run there as well
    (``pytest.mark.asyncio(loop_scope="module")``)."""
    peer = await RoutingPeer().start()
    yield peer
    await peer.stop()


@pytest_asyncio.fixture(scope="module", loop_scope="module")
async def module_kernel_runner(tmp_path_factory):
    """A ``kernel_runner`` whose children live until the module's tests end."""
    runner = KernelRunner(tmp_path_factory.mktemp("children"))
    yield runner
    await runner.stop_all()
