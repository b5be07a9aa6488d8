"""Stops of debug runs as a user meets them on one kernel: a stop inside with
blocks and during waits in C code runs the cleanup the user wrote and leaves
nothing on the worker thread, so every later run on the same kernel is
stopped as promptly as the first; and a new run starts as soon as the stop
is answered, while the stopped one winds down."""
import asyncio

import pytest
import pytest_asyncio

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")

# Line numbers matter: the tests name them.
STOPS = '''\
import contextlib, sys, threading
state = {"events": True, "log": [], "waiting": False}
gate = threading.Event()
@contextlib.contextmanager
def events_off():
    state["events"] = False
    try:
        yield
    finally:
        print("events back on")
        state["events"] = True
class Closer:
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        state["log"].append("closed")
        state["log"].append("closed to the end")
def work():
    x = 1
    return x
def in_manager():
    with events_off():
        work()
        state["log"].append("after work")
def in_closer():
    with Closer():
        work()
    state["log"].append("after closer")
def in_stack():
    with contextlib.ExitStack() as stack:
        stack.callback(state["log"].append, "callback")
        work()
        state["log"].append("after work")
def in_file(path):
    with open(path, "w") as f:
        work()
        f.write("never")
def waiting():
    with events_off():
        state["waiting"] = True
        gate.wait(60)
        state["log"].append("after wait")
def rounds():
    for i in range(5):
        print("round", i)
    return i
def retrying():
    n = print("retrying") or 0
    while True:
        try:
            n += 1
            state["n"] = n
        except:
            pass
def exc_info():
    return repr(sys.exc_info()[1])
def release():
    gate.set()
def reset():
    gate.clear()
    state.update(events=True, log=[], waiting=False)
def check():
    return repr([state["events"], state["log"], state["waiting"]])
def in_finally():
    try:
        work()
    finally:
        state["log"].append("finally")
        state["log"].append("finally to the end")
    state["log"].append("after finally")
def numbers():
    try:
        for i in range(1000):
            yield i
    finally:
        state["log"].append("generator closed")
        state["log"].append("generator closed to the end")
def consume():
    total = 0
    for n in numbers():
        total += n
    return total
'''


def run(function_name, request_id="d1", breakpoints=(), args=(), debug=True):
    return {"type": "run_module", "module_name": "stops", "function_name": function_name, "request_id": request_id,
            "workbook_id": "wb1", "debug": debug, "breakpoints": [{"module": "stops", "line": n} for n in breakpoints],
            "args": [{"type": "Str", "value": a, "isSpec": False} for a in args]}


def final(request_id):
    return lambda f: f.get("type") == "debug_terminated" and f.get("request_id") == request_id


@pytest_asyncio.fixture(loop_scope="module")
async def kernel(shared_workbook_kernel):
    await shared_workbook_kernel.load("stops", STOPS)
    yield shared_workbook_kernel
    await shared_workbook_kernel.still_answers()


async def call(kernel, function_name):
    """The repr a plain (not debugged) call of the module's function returns."""
    done = await kernel.request(run(function_name, request_id="plain", debug=False), "function_execution_result")
    return done[-1]["result"]["value"]


async def stop(kernel, request_id, start):
    """Stops the run and waits for its own final message; its messages from
    ``start`` on, with exactly one final message."""
    peer = kernel.peer
    mark = len(peer.frames)
    await peer.send({"type": "debug_stop"})
    await peer.wait_for(final(request_id), start=mark, timeout=10)
    await asyncio.sleep(0.2)
    mine = [f for f in peer.frames[start:] if f.get("request_id") == request_id]
    assert [f["type"] for f in mine].count("debug_terminated") == 1, mine
    return mine


def printed(messages):
    return "".join(f["content"] for f in messages if f["type"] == "stdout")


async def paused_run(kernel, function_name, request_id, line, args=()):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run(function_name, request_id, breakpoints=[line], args=args))
    await peer.wait_for(lambda f: f.get("type") == "debug_paused" and f.get("line") == line, start=start)
    return start


async def until_waiting(kernel):
    for _ in range(200):
        if "True]" in await call(kernel, "check"):
            return
        await asyncio.sleep(0.05)
    raise AssertionError("the run never reached its wait")


# What the earlier stops were: each leaves the worker thread as it found it.
async def stopped_twice_in_a_file(kernel, tmp_path):
    for n in range(2):
        start = await paused_run(kernel, "in_file", f"f{n}", 19, args=[str(tmp_path / "f.txt")])
        await stop(kernel, f"f{n}", start)
    assert (tmp_path / "f.txt").read_text() == ""


async def stopped_twice_in_a_manager(kernel, tmp_path):
    for n in range(2):
        start = await paused_run(kernel, "in_manager", f"m{n}", 19)
        assert printed(await stop(kernel, f"m{n}", start)) == "events back on\n"


async def stopped_in_a_wait(kernel, tmp_path):
    start = len(kernel.peer.frames)
    await kernel.peer.send(run("waiting", "w"))
    await until_waiting(kernel)
    mark = len(kernel.peer.frames)
    await kernel.peer.send({"type": "debug_stop"})
    await kernel.peer.wait_for(lambda f: f.get("type") == "debug_terminated", start=mark)
    await call(kernel, "release")
    await kernel.peer.wait_for(final("w"), start=start, timeout=10)


@pytest.mark.parametrize("earlier", [stopped_twice_in_a_file, stopped_twice_in_a_manager, stopped_in_a_wait])
async def test_every_run_after_earlier_stops_is_stopped_at_once(kernel, tmp_path, earlier):
    await earlier(kernel, tmp_path)
    await call(kernel, "reset")
    peer = kernel.peer
    # the next run stops where it is paused: no further round
    start = await paused_run(kernel, "rounds", "r", 45)
    mark = len(peer.frames)
    await peer.send({"type": "debug_continue"})
    await peer.wait_for(lambda f: f.get("type") == "debug_paused" and f.get("line") == 45, start=mark)
    mine = await stop(kernel, "r", start)
    assert printed(mine) == "round 0\n" and not [f for f in mine if f["type"] == "result_output"]
    # a loop whose bare except catches the stop ends too
    start = len(peer.frames)
    await peer.send(run("retrying", "loop"))
    await peer.wait_for(lambda f: f.get("request_id") == "loop" and f.get("content") == "retrying", start=start)
    await stop(kernel, "loop", start)
    # and no later run sees an exception left by another
    assert (await kernel.request(run("exc_info", "x"), "debug_terminated"))[0]["content"] == "Out: 'None'\n"


@pytest.mark.parametrize("function_name, line, log", [
    ("in_manager", 19, []),  # a contextlib manager's finally
    ("in_closer", 19, ["closed", "closed to the end"]),  # a class's __exit__, to its last line
    ("in_stack", 19, ["callback"]),  # an ExitStack callback
    ("in_closer", 26, ["closed", "closed to the end"]),  # paused at the with statement's own exit
    ("in_closer", 16, ["closed", "closed to the end"]),  # paused inside the __exit__ of the normal exit
    ("in_manager", 10, ["after work"]),  # paused inside the manager's finally, on the normal exit
    ("in_finally", 19, ["finally", "finally to the end"]),  # a finally, reached by the stop
    ("in_finally", 68, ["finally", "finally to the end"]),  # paused inside a finally on the normal way out
    # a generator the stopped frame was reading: closed on the way out, its finally runs to its end
    ("consume", 81, ["generator closed", "generator closed to the end"]),
])
async def test_a_stop_runs_the_cleanup_on_the_stack(kernel, function_name, line, log):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run(function_name, breakpoints=[line]))
    await peer.wait_for(lambda f: f.get("type") == "debug_paused", start=start)
    if line == 26:  # the with statement's line: its entry, then its exit once the body has run
        mark = len(peer.frames)
        await peer.send({"type": "debug_continue"})
        await peer.wait_for(lambda f: f.get("type") == "debug_paused", start=mark)
    mine = await stop(kernel, "d1", start)
    events = "events back on\n" if function_name == "in_manager" else ""
    assert printed(mine) == events and not [f for f in mine if f["type"] == "stderr"], mine
    # the setting is back, the cleanup ran to its end and no other line of the run ran
    assert await call(kernel, "check") == repr([True, log, False])
    assert "Exception ignored" not in kernel.child.stderr


async def test_a_new_run_starts_once_the_stop_is_answered(kernel):
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send(run("waiting", "old"))
    await until_waiting(kernel)
    mark = len(peer.frames)
    await peer.send({"type": "debug_stop"})
    await peer.wait_for(lambda f: f == {"type": "debug_terminated", "workbook_id": "wb1"}, start=mark)
    # the stopped run still waits in C code; a new one starts and pauses at its own breakpoint
    new = await paused_run(kernel, "rounds", "new", 45)
    paused = [f for f in peer.frames[new:] if f.get("type") == "debug_paused"]
    assert [(f["line"], f["function"]) for f in paused] == [(45, "rounds")]
    # the new one is the one the IDE drives; a third is refused while it is paused
    refused = await kernel.request(run("rounds", "third"), "execution_error")
    assert refused[-1]["error"]["message"] == "A debug session is already active"
    assert not [f for f in peer.frames[start:] if f.get("request_id") == "old"]
    # the old run ends once its wait returns, with its cleanup and its one final message
    await call(kernel, "release")
    await peer.wait_for(final("old"), start=start, timeout=10)
    await asyncio.sleep(0.2)
    old = [f for f in peer.frames[start:] if f.get("request_id") == "old"]
    assert old[-1] == {"type": "debug_terminated", "request_id": "old", "workbook_id": "wb1"}
    assert printed(old) == "events back on\n" and [f["type"] for f in old].count("debug_terminated") == 1
    assert await call(kernel, "check") == repr([True, [], True])
    # and the new one, still paused, is still the one the IDE drives
    mark = len(peer.frames)
    await peer.send({"type": "debug_update_breakpoints", "breakpoints": []})
    await peer.send({"type": "debug_continue"})
    await peer.wait_for(final("new"), start=mark)
    mine = [f for f in peer.frames[new:] if f.get("request_id") == "new"]
    assert [f["type"] for f in mine][-2:] == ["result_output", "debug_terminated"] and mine[-2]["content"] == "Out: 4\n"
    assert printed(mine) == "".join(f"round {i}\n" for i in range(5))


# A job holding a lock that its finally releases after calls: a stop paused
# anywhere in that finally (after a call there, inside a function it calls,
# on the way out of a failure) runs the rest of it, so the next run of the
# same job gets the lock and is stopped in turn.
LOCKED = '''\
import threading
lock = threading.Lock()
log = []
def note(text):
    log.append(text)
def save_state():
    log.append("saving")
    log.append("saved")
def job():
    lock.acquire()
    try:
        note("working")
    finally:
        note("cleanup")
        save_state()
        lock.release()
        log.append("released")
def failing_job():
    lock.acquire()
    try:
        raise ValueError("failed")
    finally:
        note("cleanup")
        save_state()
        lock.release()
        log.append("released")
def reset():
    log.clear()
def state():
    return repr([lock.locked(), log])
'''
CLEANED = ["cleanup", "saving", "saved", "released"]


def locked_run(function_name, request_id, line):
    return {"type": "run_module", "module_name": "locked", "function_name": function_name, "request_id": request_id,
            "workbook_id": "wb1", "debug": True, "breakpoints": [{"module": "locked", "line": line}]}


async def locked_call(kernel, function_name):
    done = await kernel.request({"type": "run_module", "module_name": "locked", "function_name": function_name,
                                 "request_id": "plain", "workbook_id": "wb1", "debug": False},
                                "function_execution_result")
    return done[-1]["result"]["value"]


@pytest.mark.parametrize("function_name, line, log", [
    ("job", 15, ["working"] + CLEANED),  # the finally's second call, after its first
    ("job", 7, ["working"] + CLEANED),  # inside the function the finally calls
    ("job", 8, ["working"] + CLEANED),  # its last line
    ("failing_job", 24, CLEANED),  # the finally of a failure, after a call there
    ("failing_job", 7, CLEANED),  # inside the function it calls
])
async def test_a_stop_paused_in_a_finally_runs_the_rest_of_it(kernel, function_name, line, log):
    peer = kernel.peer
    await kernel.load("locked", LOCKED)
    for n in range(2):  # the next run of the same job gets the lock, and is stopped in turn
        await locked_call(kernel, "reset")
        request_id = f"locked{n}"
        start = len(peer.frames)
        await peer.send(locked_run(function_name, request_id, line))
        paused = await peer.wait_for(lambda f: f.get("type") == "debug_paused", start=start)
        assert paused["line"] == line, paused
        mine = await stop(kernel, request_id, start)
        assert not [f for f in mine if f["type"] in ("stderr", "result_output", "execution_error")], mine
        assert not [f for f in peer.frames[start:] if f.get("type") == "debug_exception"]
        assert await locked_call(kernel, "state") == repr([False, log])


# Async jobs (run on an event loop in the run's thread) whose cleanup, a
# finally, an __aexit__ or an async context manager's, awaits: a stop paused
# in the body, in that cleanup or in a coroutine it awaits lets the loop run
# the cleanup to its end and the run end, so the next run of the same job gets
# the lock and is stopped in turn, and the kernel answers a cell.
ASYNC_LOCKED = '''\
import asyncio, contextlib, threading
lock = threading.Lock()
log = []
def note(text):
    log.append(text)
async def settle():
    await asyncio.sleep(0)
    note("settled")
    await asyncio.sleep(0)
async def in_finally():
    lock.acquire()
    try:
        note("working")
    finally:
        await asyncio.sleep(0)
        note("cleanup")
        await settle()
        lock.release()
        log.append("released")
class Held:
    async def __aenter__(self):
        lock.acquire()
    async def __aexit__(self, *exc):
        await asyncio.sleep(0)
        note("cleanup")
        await settle()
        lock.release()
        log.append("released")
async def in_aexit():
    async with Held():
        note("working")
@contextlib.asynccontextmanager
async def held():
    lock.acquire()
    try:
        yield
    finally:
        await asyncio.sleep(0)
        note("cleanup")
        await settle()
        lock.release()
        log.append("released")
async def in_manager():
    async with held():
        note("working")
async def nested():
    await in_finally()
def reset():
    log.clear()
def state():
    return repr([lock.locked(), log])
'''


def async_line(function_name, text):
    """The line of ``text`` in the body of ``function_name``, in the cleanup
    it runs or in the coroutine that cleanup awaits."""
    lines = ASYNC_LOCKED.splitlines()
    if "settled" in text:
        owner = "settle"
    elif "cleanup" in text:
        owner = {"in_aexit": "__aexit__", "in_manager": "held"}.get(function_name, "in_finally")
    else:
        owner = "in_finally" if function_name == "nested" else function_name
    first = next(n for n, l in enumerate(lines) if f"def {owner}(" in l)
    return next(n for n, l in enumerate(lines[first:], first + 1) if l.strip() == text)


@pytest.mark.parametrize("function_name", ["in_finally", "in_aexit", "in_manager", "nested"])
@pytest.mark.parametrize("paused_at, log", [
    ('note("working")', ["cleanup", "settled", "released"]),  # the body: the stop runs the cleanup, awaits and all
    ('note("cleanup")', ["working", "cleanup", "settled", "released"]),  # the cleanup, after an await there
    ('note("settled")', ["working", "cleanup", "settled", "released"]),  # a coroutine the cleanup awaits
])
async def test_a_stop_of_an_async_run_runs_its_awaiting_cleanup(kernel, function_name, paused_at, log):
    peer = kernel.peer
    await kernel.load("alocked", ASYNC_LOCKED)
    line = async_line(function_name, paused_at)
    for n in range(2):  # the next run of the same job gets the lock, and is stopped in turn
        await kernel.request({"type": "run_module", "module_name": "alocked", "function_name": "reset",
                              "request_id": "plain", "workbook_id": "wb1", "debug": False},
                             "function_execution_result")
        request_id = f"alocked{n}"
        start = len(peer.frames)
        await peer.send({"type": "run_module", "module_name": "alocked", "function_name": function_name,
                         "request_id": request_id, "workbook_id": "wb1", "debug": True,
                         "breakpoints": [{"module": "alocked", "line": line}]})
        paused = await peer.wait_for(lambda f: f.get("type") == "debug_paused", start=start)
        assert paused["line"] == line, paused
        mine = await stop(kernel, request_id, start)
        assert not [f for f in mine if f["type"] in ("stderr", "result_output", "execution_error")], mine
        done = await kernel.request({"type": "run_module", "module_name": "alocked", "function_name": "state",
                                     "request_id": "plain", "workbook_id": "wb1", "debug": False},
                                    "function_execution_result")
        assert done[-1]["result"]["value"] == repr([False, log])
    done = await kernel.request({"type": "execution_request", "code": "1 + 1", "request_id": "cell"}, "execution_result")
    assert done[-1]["result"] == "2"


# Without an event loop on the run's thread, a run busy in library code (a
# server's poll loop that calls none of the user's code) is stopped there, and
# the with block around it closes the server.
SERVING = '''\
import socketserver
state = {"serving": False, "closed": False}
def serve():
    server = socketserver.TCPServer(("127.0.0.1", 0), socketserver.BaseRequestHandler)
    try:
        state["serving"] = True
        server.serve_forever(poll_interval=0.01)
    finally:
        server.server_close()
        state["closed"] = True
def check():
    return repr(state)
'''


async def test_a_run_busy_in_library_code_is_stopped_there(kernel):
    peer = kernel.peer
    await kernel.load("serving", SERVING)

    async def check():
        done = await kernel.request({"type": "run_module", "module_name": "serving", "function_name": "check",
                                     "request_id": "plain", "workbook_id": "wb1", "debug": False},
                                    "function_execution_result")
        return done[-1]["result"]["value"]

    for n in range(2):
        start = len(peer.frames)
        await peer.send({"type": "run_module", "module_name": "serving", "function_name": "serve",
                         "request_id": f"serving{n}", "workbook_id": "wb1", "debug": True, "breakpoints": []})
        for _ in range(200):
            if "'serving': True" in await check():
                break
            await asyncio.sleep(0.05)
        mine = await stop(kernel, f"serving{n}", start)
        assert not [f for f in mine if f["type"] in ("stderr", "result_output", "execution_error")], mine
        assert await check() == repr({"serving": True, "closed": True})
        reset = "import serving; serving.state.update(serving=False, closed=False)"
        await kernel.request({"type": "execution_request", "code": reset, "request_id": "cell"}, "execution_result")
