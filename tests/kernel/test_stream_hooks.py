"""Kernel stream hooks: every write shown on the console it replaced and sent as a message."""
import asyncio
import io
import json
import logging
import sys
import threading

import pytest


class Console(io.StringIO):
    def __init__(self):
        super().__init__()
        self.flushes = 0

    def flush(self):
        self.flushes += 1


@pytest.fixture
def sent():
    return []


@pytest.fixture
def hook(kmod, sent):
    """A stdout hook over a Console, sending into `sent`."""
    made = kmod.KernelStreamHook("stdout", lambda stream_type, content: sent.append((stream_type, content)))
    made._original_stream = Console()
    return made


def test_a_hook_keeps_the_stream_it_replaces(kmod, monkeypatch):
    out, err = Console(), Console()
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(sys, "stderr", err)
    hooks = [kmod.KernelStreamHook(kind, None) for kind in ("stdout", "stderr", "other")]
    monkeypatch.undo()
    assert [h._original_stream for h in hooks] == [out, err, err]
    assert [h.stream_type for h in hooks] == ["stdout", "stderr", "other"]
    assert isinstance(hooks[0], io.TextIOBase)


def test_print_is_shown_and_sent_write_by_write(hook, sent):
    print("hello", file=hook)
    assert hook._original_stream.getvalue() == "hello\n"
    assert hook._original_stream.flushes >= 2  # each write is flushed through
    assert sent == [("stdout", "hello"), ("stdout", "\n")]


def test_an_empty_write_does_nothing(hook, sent):
    assert hook.write("") == 0
    assert sent == [] and hook._original_stream.getvalue() == ""


def test_a_failing_callback_is_reported_on_the_console(hook):
    def failing(stream_type, content):
        raise ValueError("boom")

    hook.send_callback = failing
    assert hook.write("x") == 1
    assert hook._original_stream.getvalue() == "x[KernelStreamHook Error] boom\n"


@pytest.mark.parametrize("callback", [None, 0, ""])
def test_a_falsy_callback_only_writes_through(hook, callback):
    hook.send_callback = callback
    assert hook.write("x") == 1 and hook._original_stream.getvalue() == "x"


@pytest.mark.parametrize("original", [None, "closed"])
def test_a_missing_or_closed_console_still_sends(hook, sent, original):
    if original == "closed":
        hook._original_stream.close()
    else:
        hook._original_stream = original
    assert hook.write("héllo") == 5 and hook.flush() is None
    assert sent == [("stdout", "héllo")]


def test_stream_surface_and_refusals(kmod, hook, sent):
    assert (hook.readable(), hook.writable()) == (False, True)
    hook.flush()
    assert hook._original_stream.flushes == 1
    with pytest.raises(TypeError, match=r"Argument 'text' has incorrect type \(expected str, got bytes\)"):
        hook.write(b"x")
    assert sent == [] and hook._original_stream.getvalue() == ""
    with pytest.raises(TypeError, match="Argument 'stream_type'"):
        kmod.KernelStreamHook(None, print)


def test_an_interrupt_in_the_callback_reaches_the_writer(hook):
    def interrupting(stream_type, content):
        raise KeyboardInterrupt

    hook.send_callback = interrupting
    with pytest.raises(KeyboardInterrupt):
        hook.write("x")


def test_a_write_made_inside_the_send_goes_to_the_console_only(kmod, sent):
    # A log handler on the hook and a send that logs: without the guard each
    # send would log, and each log line would be sent again.
    hook = kmod.KernelStreamHook("stderr", None)
    hook._original_stream = Console()
    logger = logging.getLogger("tests.stream_hooks.recursion")
    logger.propagate = False
    handler = logging.StreamHandler(hook)
    logger.addHandler(handler)

    def logging_send(stream_type, content):
        sent.append((stream_type, content))
        logger.warning("sent %r", content)

    hook.send_callback = logging_send
    try:
        assert hook.write("x") == 1
    finally:
        logger.removeHandler(handler)
    assert sent == [("stderr", "x")]
    assert hook._original_stream.getvalue() == "xsent 'x'\n"


def test_the_guard_belongs_to_the_sending_thread(hook, sent):
    # While one thread is inside the send, another thread's write is sent.
    def send(stream_type, content):
        sent.append(content)
        if content == "first":
            other = threading.Thread(target=hook.write, args=("from another thread",))
            other.start()
            other.join(5)

    hook.send_callback = send
    hook.write("first")
    assert sent == ["first", "from another thread"]


async def test_send_stream_message_posts_without_waiting(wired_kernel, routing_peer, kernel_log):
    saved = sys.stdout, sys.stderr
    try:
        wired_kernel._install_stream_hooks()
        hooks = sys.stdout, sys.stderr
    finally:
        sys.stdout, sys.stderr = saved
    assert [type(h).__name__ for h in hooks] == ["KernelStreamHook", "KernelStreamHook"]
    assert [h._original_stream for h in hooks] == list(saved)
    send = hooks[0].send_callback
    assert hooks[1].send_callback is send

    # No loop recorded yet: the failure is a debug line, never the writer's.
    assert send("stdout", "lost") is None
    assert any(line.startswith("[Kernel] stdout streaming error: ") for line in kernel_log(logging.DEBUG))
    with pytest.raises(TypeError, match="Argument 'content'"):
        send("stdout", 1)

    wired_kernel._loop = asyncio.get_running_loop()
    assert send("stderr", "hi") is None
    assert await routing_peer.wait_for_type("stderr") == {"type": "stderr", "content": "hi", "workbook_id": "wb1"}


# Through the kernel process and the loopback peer.

BACKGROUND_WRITES = r"""
import sys, threading
def later():
    print("hello")
    sys.stderr.write("x\n")
    sys.stdout.write("z" * 70000)
threading.Timer(0.3, later).start()
"""


async def test_background_output_outside_any_run(routing_peer, kernel_runner):
    child = await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    await routing_peer.send({"type": "execution_request", "request_id": "r", "code": BACKGROUND_WRITES})
    await routing_peer.wait_for_type("execution_result")
    first = await routing_peer.wait_for(lambda f: f.get("type") == "chunk")
    last = await routing_peer.wait_for(lambda f: f.get("chunk_id") == first["chunk_id"]
                                       and f["chunk_index"] == first["total_chunks"] - 1)
    streamed = [f for f in routing_peer.frames if f["type"] in ("stdout", "stderr")]
    assert streamed == [{"type": "stdout", "content": "hello", "workbook_id": "wb1"},
                        {"type": "stdout", "content": "\n", "workbook_id": "wb1"},
                        {"type": "stderr", "content": "x\n", "workbook_id": "wb1"}]
    data = "".join(f["data"] for f in routing_peer.frames if f.get("chunk_id") == first["chunk_id"])
    assert first["original_type"] == "stdout" and last["chunk_index"] >= 1
    assert json.loads(data) == {"type": "stdout", "content": "z" * 70000, "workbook_id": "wb1"}
    # Each write is also shown on the console the hook replaced.
    await child.wait_for_output(lambda text: text.startswith("hello\n" + "z" * 70000), stream="stdout")
    await child.wait_for_output("\nx\n", stream="stderr")
