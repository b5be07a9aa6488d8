"""The shared test peers do what the other tests rely on."""

import asyncio
import signal
import ssl
import sys
import time

import pytest
from websockets.exceptions import ConnectionClosedError, ConnectionClosedOK

from websockets.asyncio.client import connect

pytestmark = pytest.mark.python_only  # the tests' own peers


def client_context(ca_file) -> ssl.SSLContext:
    """Trusts only ``ca_file`` and checks the host name."""
    context = ssl.create_default_context(cafile=str(ca_file))
    assert context.check_hostname and context.verify_mode == ssl.CERT_REQUIRED
    return context


@pytest.fixture(params=["ws", "wss"])
async def peer(request, make_routing_peer):
    return await make_routing_peer(secure=request.param == "wss")


def client_args(peer, host="127.0.0.1"):
    url = f"{peer.scheme}://{host}:{peer.port}"
    return url, ({"ssl": client_context(peer.ca_file)} if peer.ca_file else {})


async def test_records_path_and_frames_in_order(peer):
    url, kwargs = client_args(peer)
    async with connect(url + "/ws/kernel/wb1", **kwargs) as ws:
        for i in range(50):
            await ws.send(f'{{"type": "n", "i": {i}}}')
        await peer.wait_for(lambda f: f["i"] == 49, timeout=5)
    assert peer.paths == ["/ws/kernel/wb1"]
    assert [f["i"] for f in peer.frames] == list(range(50))
    assert peer.connections[0].frames == peer.frames


async def test_keeps_connections_apart(routing_peer):
    for path in ("/ws/kernel/a", "/ws/ide/main_ide"):
        async with connect(routing_peer.url + path) as ws:
            await ws.send(f'{{"from": "{path}"}}')
            await routing_peer.wait_for(lambda f, p=path: f["from"] == p, timeout=5)
    first, second = routing_peer.connections
    assert (first.path, first.frames) == ("/ws/kernel/a", [{"from": "/ws/kernel/a"}])
    assert (second.path, second.frames) == ("/ws/ide/main_ide", [{"from": "/ws/ide/main_ide"}])


async def test_accepts_frames_larger_than_the_library_default(routing_peer):
    big = '{"type": "big", "data": "' + "x" * (3 * 1024 * 1024) + '"}'
    async with connect(routing_peer.url + "/ws/kernel/wb1", max_size=None) as ws:
        await ws.send(big)
        frame = await routing_peer.wait_for_type("big", timeout=10)
    assert len(frame["data"]) == 3 * 1024 * 1024


async def test_server_sent_frames_reach_the_client(peer):
    url, kwargs = client_args(peer)
    async with connect(url + "/ws/kernel/wb1", **kwargs) as ws:
        await peer.wait_connected()
        await peer.send({"type": "ping", "n": 1})
        await peer.send("plain text")
        assert await asyncio.wait_for(ws.recv(), 5) == '{"type": "ping", "n": 1}'
        assert await asyncio.wait_for(ws.recv(), 5) == "plain text"


async def test_clean_close_is_seen_as_1000(peer):
    url, kwargs = client_args(peer)
    async with connect(url + "/ws/kernel/wb1", **kwargs) as ws:
        await peer.wait_connected()
        await peer.close()
        with pytest.raises(ConnectionClosedOK) as closed:
            await asyncio.wait_for(ws.recv(), 5)
    assert closed.value.rcvd.code == 1000
    conn = await peer.wait_disconnected(timeout=5)
    assert conn.close_code == 1000


async def test_drop_is_seen_as_abnormal_close(peer):
    url, kwargs = client_args(peer)
    async with connect(url + "/ws/kernel/wb1", **kwargs) as ws:
        await peer.wait_connected()
        peer.drop()
        with pytest.raises(ConnectionClosedError) as closed:
            await asyncio.wait_for(ws.recv(), 5)
    assert closed.value.rcvd is None
    assert ws.close_code == 1006


@pytest.mark.timed
async def test_wait_for_is_bounded_and_names_what_arrived(routing_peer):
    async with connect(routing_peer.url + "/ws/kernel/wb1") as ws:
        await ws.send('{"type": "other"}')
        started = time.monotonic()
        with pytest.raises(TimeoutError, match="other"):
            await routing_peer.wait_for_type("never", timeout=0.3)
    assert time.monotonic() - started < 2


async def test_a_waiter_cancelled_as_a_frame_arrives_ends(routing_peer):
    """A task waiting for a frame ends when it is cancelled, even in the very
    step in which a frame wakes it: a test's helper task (an add-in answering
    workbook reads) is cancelled while output still flows."""
    waiter = asyncio.create_task(routing_peer.wait_for_type("never", timeout=3600))
    await asyncio.sleep(0.05)
    routing_peer._changed.set()  # what each arriving frame does
    waiter.cancel()
    await asyncio.wait({waiter}, timeout=2)
    assert waiter.cancelled()


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
async def test_tls_certificate_names_both_hosts(routing_peer_tls, host):
    url, kwargs = client_args(routing_peer_tls, host)
    async with connect(url + "/ws/kernel/wb1", **kwargs) as ws:
        await ws.send('{"type": "hello"}')
        await routing_peer_tls.wait_for_type("hello", timeout=5)


@pytest.mark.parametrize("how", ["system trust store", "wrong host name"])
async def test_tls_is_really_checked(routing_peer_tls, how):
    if how == "system trust store":
        kwargs = {"ssl": ssl.create_default_context()}
    else:
        kwargs = {"ssl": client_context(routing_peer_tls.ca_file), "server_hostname": "example.invalid"}
    with pytest.raises(ssl.SSLCertVerificationError):
        await asyncio.wait_for(connect(routing_peer_tls.url + "/ws/kernel/wb1", **kwargs), 5)


# -- child processes ------------------------------------------------------

async def test_child_output_and_exit_code(kernel_runner):
    child = await kernel_runner.start(
        [sys.executable, "-c",
         "import os, sys; print('out', os.environ['EXTRA']); "
         "print('err', 'PYTHONPATH' in os.environ, file=sys.stderr); sys.exit(3)"],
        env={"EXTRA": "yes", "PYTHONPATH": None})
    assert await child.wait(timeout=10) == 3
    assert child.stdout == "out yes\n"
    assert child.stderr == "err False\n"


@pytest.mark.timed
@pytest.mark.parametrize("ignores_sigterm, expected", [
    (False, -signal.SIGTERM),
    (True, -signal.SIGKILL),
])
async def test_hanging_child_is_stopped(kernel_runner, ignores_sigterm, expected):
    code = ("import signal, time\n"
            + ("signal.signal(signal.SIGTERM, signal.SIG_IGN)\n" if ignores_sigterm else "")
            + "print('ready', flush=True)\ntime.sleep(60)\n")
    child = await kernel_runner.start([sys.executable, "-c", code])
    await child.wait_for_output("ready", stream="stdout", timeout=10)
    with pytest.raises(TimeoutError, match="still running"):
        await child.wait(timeout=0.2)
    started = time.monotonic()
    assert await child.stop(grace=0.5) == expected
    assert time.monotonic() - started < 6


@pytest.mark.timed
async def test_stop_also_ends_what_the_child_started(kernel_runner, tmp_path):
    pid_file = tmp_path / "grandchild.pid"
    code = ("import subprocess, sys, time\n"
            "p = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'])\n"
            f"open({str(pid_file)!r}, 'w').write(str(p.pid))\n"
            "print('ready', flush=True)\ntime.sleep(60)\n")
    child = await kernel_runner.start([sys.executable, "-c", code])
    await child.wait_for_output("ready", stream="stdout", timeout=10)
    grandchild = int(pid_file.read_text())
    await child.stop(grace=1)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and _alive(grandchild):
        await asyncio.sleep(0.05)
    assert not _alive(grandchild)


def _alive(pid: int) -> bool:
    # The grandchild is re-parented to init once its parent dies; a zombie
    # is dead for our purpose.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False

