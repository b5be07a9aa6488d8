"""The end-to-end runs the README offers: the demo, and a router and a kernel
started by hand with a message typed to the router."""
import asyncio
import json
import os
import re
import signal
import sys

import pytest

ROUTER = [sys.executable, "-m", "qelvora_master.business_layer.local_router"]


async def test_demo_shows_a_first_session_and_exits_cleanly(kernel_runner):
    child = await kernel_runner.start([*ROUTER, "--demo"])
    assert await child.wait(timeout=90) == 0, child.describe()
    out = child.stdout
    for shown in [
        # code that prints and returns a value
        '<- {"type": "stdout", "content": "Hello from the kernel", "request_id": "demo-1"',
        '<- {"type": "result_output", "content": "Out: 42\\n", "request_id": "demo-1"',
        '"type": "execution_result", "success": true, "result": "42", "request_id": "demo-1"',
        # code that raises, with its traceback shown readably
        '<- {"type": "execution_error", "success": false, "error": {"type": "KeyError"',
        "      KeyError: 'pear'",
        # a workbook module, then imported and called
        '<- {"type": "module_updated", "module_name": "greetings"}',
        '"result": "\'Hello, workbook!\'", "request_id": "demo-3"',
        # a synchronous request answered as the add-in would
        '<- {"type": "sys_request", "payload": {"method": "GET", "name": "version", "caller": 1,',
        '-> {"type": "sys_response", "payload": {"requestId": ',
        '"result": "\'16.0 (local add-in stand-in)\'", "request_id": "demo-4"',
        "kernel process ended with exit code 0",
    ]:
        assert shown in out, f"{shown!r} missing\n{child.describe()}"
    assert "!!" not in out


async def _line_matching(stream: asyncio.StreamReader, pattern: str, seen: list[str],
                         timeout: float = 30.0) -> re.Match:
    async def scan() -> re.Match:
        while line := (await stream.readline()).decode():
            seen.append(line)
            if match := re.search(pattern, line):
                return match
        raise AssertionError(f"{pattern!r} not seen before the output ended:\n{''.join(seen)}")
    return await asyncio.wait_for(scan(), timeout)


@pytest.mark.parametrize("secure", [False, True], ids=["ws", "wss"])
async def test_router_by_hand_sends_typed_lines_to_the_kernel(kernel_runner, tls_files, secure):
    tls = ["--certfile", str(tls_files.cert_file), "--keyfile", str(tls_files.key_file)] if secure else []
    router = await asyncio.create_subprocess_exec(
        *ROUTER, "--port", "0", *tls, stdin=asyncio.subprocess.PIPE,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT,
        env=dict(os.environ, PYTHONUNBUFFERED="1"))
    seen: list[str] = []
    try:
        port = (await _line_matching(router.stdout, r"listening on (wss?)://127\.0\.0\.1:(\d+)/", seen)).group(2)
        env = ({"QELVORA_SECURED": None, "QELVORA_CA_FILE": str(tls_files.ca_file)} if secure
               else {"QELVORA_SECURED": "0"})
        kernel = await kernel_runner.start_kernel("wb1", port, env=env)

        # Lines typed before the kernel is there are refused with a hint.
        request = {"type": "execution_request", "code": "excel.name", "request_id": "r1"}
        for _ in range(300):
            router.stdin.write((json.dumps(request) + "\n").encode())
            await router.stdin.drain()
            line = (await _line_matching(router.stdout, r"^(-> \[wb1\]|!! 0 kernels)", seen)).group(1)
            if line.startswith("->"):
                break
            await asyncio.sleep(0.1)
        await _line_matching(router.stdout, r'^<- \[wb1\] \{"type": "sys_request", "payload": '
                                             r'\{"method": "GET", "name": "name", "caller": 1', seen)
        await _line_matching(router.stdout, r'^<- \[wb1\] \{"type": "execution_result", '
                                             r'"success": true, "result": "\'Excel\'", "request_id": "r1"', seen)

        router.stdin.write(b'wb1 {"type": "shutdown"}\n')
        await router.stdin.drain()
        assert await kernel.wait(timeout=30) == 0, kernel.describe()
    finally:
        if router.returncode is None:
            router.send_signal(signal.SIGINT)
            try:
                await asyncio.wait_for(router.wait(), 10)
            except TimeoutError:
                router.kill()
                await router.wait()
    assert router.returncode == 0, "".join(seen)
