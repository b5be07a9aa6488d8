"""A process forked from a call writes to the kernel process's real standard
streams and exits with its own exit code, as under plain Python."""

import asyncio
import os
import signal
import time

import pytest

from .conftest import WorkbookKernel

FORK_WORK = "def work(n):\n    print(f'forked child line {n}', flush=True)\n    return n * 2\n"

POOL_MAP = """
import multiprocessing, forkwork
with multiprocessing.get_context('fork').Pool(2) as fork_pool:
    fork_result = fork_pool.map(forkwork.work, [1, 2, 3])
"""

PROCESS_EXIT = """
import multiprocessing
fork_process = multiprocessing.get_context('fork').Process(target=len, args=('ab',))
fork_process.start()
fork_process.join(30)
"""


async def test_a_forked_pools_output_reaches_the_real_stdout(workbook_kernel):
    kernel = workbook_kernel
    await kernel.load("forkwork", FORK_WORK)
    await kernel.request({"type": "execution_request", "request_id": "pool", "code": POOL_MAP}, "execution_result")
    frames = await kernel.request({"type": "execution_request", "request_id": "value", "code": "fork_result"},
                                  "execution_result")
    assert frames[-1]["result"] == "[2, 4, 6]", frames
    for n in (1, 2, 3):
        await kernel.child.wait_for_output(f"forked child line {n}", stream="stdout")
    await kernel.still_answers()


async def test_a_forked_process_exits_with_its_own_code(workbook_kernel):
    kernel = workbook_kernel
    await kernel.request({"type": "execution_request", "request_id": "proc", "code": PROCESS_EXIT},
                         "execution_result")
    frames = await kernel.request({"type": "execution_request", "request_id": "code",
                                   "code": "fork_process.exitcode"}, "execution_result")
    assert frames[-1]["result"] == "0", frames
    await kernel.still_answers()


# Each child is signalled the moment it exists, before it may have run a line.
SIGNALLED_CHILD = """
import multiprocessing, os, signal, time
signalled_codes = set()
for _ in range(20):
    signalled = multiprocessing.get_context('fork').Process(target=time.sleep, args=(60,))
    signalled.start()
    os.kill(signalled.pid, signal.{name})
    signalled.join(30)
    signalled_codes.add(signalled.exitcode)
"""


@pytest.mark.parametrize("name", ["SIGTERM", "SIGHUP"])
async def test_a_stop_signal_to_a_forked_child_ends_the_child_not_the_kernel(workbook_kernel, name):
    kernel = workbook_kernel
    await kernel.request({"type": "execution_request", "request_id": "sig",
                          "code": SIGNALLED_CHILD.format(name=name)}, "execution_result")
    frames = await kernel.request({"type": "execution_request", "request_id": "code",
                                   "code": "signalled_codes"}, "execution_result")
    assert frames[-1]["result"] == str({-getattr(signal, name)}), frames
    await kernel.still_answers()


# Line numbers matter: the test's breakpoint is on square's first line.
DEBUG_FORKS = """\
import multiprocessing, os
def square(x):
    y = x * x
    return y
def in_pool():
    with multiprocessing.get_context('fork').Pool(2) as pool:
        return pool.map(square, range(4))
def in_child():
    pid = os.fork()
    if pid == 0:
        breakpoint()
        os._exit(square(3))
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
"""


@pytest.mark.parametrize("function_name, value", [("in_pool", "[0, 1, 4, 9]"), ("in_child", "9")])
async def test_a_process_forked_from_a_debug_run_runs_untraced(workbook_kernel, function_name, value):
    """No one can drive a pause in a forked child (the connection and the loop
    are the kernel's): its breakpoints and breakpoint() do nothing there, and
    the run gets the child's work back as under plain Python."""
    kernel = workbook_kernel
    await kernel.load("debugforks", DEBUG_FORKS)
    frames = await kernel.request({"type": "run_module", "module_name": "debugforks", "function_name": function_name,
                                   "request_id": "forks", "workbook_id": "wb1", "debug": True, "args": [],
                                   "breakpoints": [{"module": "debugforks", "line": 3}]}, "debug_terminated")
    assert [(f["type"], f.get("content")) for f in frames] == [("result_output", f"Out: {value}\n"),
                                                               ("debug_terminated", None)], frames
    await kernel.still_answers()


# Processes a cell leaves running: a fork pool's workers (one of them busy),
# a process pool executor's workers and a plain process that would run for
# ten minutes.
LEFT_RUNNING = """
import concurrent.futures, multiprocessing, time
fork = multiprocessing.get_context('fork')
left_pool = fork.Pool(2)
left_pool.apply_async(time.sleep, (600,))
left_executor = concurrent.futures.ProcessPoolExecutor(2, mp_context=fork)
left_executor.submit(pow, 2, 3).result()
left_process = fork.Process(target=time.sleep, args=(600,))
left_process.start()
time.sleep(0.2)
left_pids = sorted(p.pid for p in multiprocessing.active_children())
"""


def alive(pid):
    """Whether ``pid`` names a live process (not a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("ending", ["shutdown", "SIGTERM", "closed connection"])
async def test_processes_user_code_left_running_end_with_the_kernel(workbook_kernel, ending):
    """Processes that user code started with multiprocessing and left running
    end with the kernel, however the kernel ends, as the interpreter's own
    exit ends them; none lives on, orphaned."""
    kernel = workbook_kernel
    await kernel.request({"type": "execution_request", "request_id": "left", "code": LEFT_RUNNING},
                         "execution_result")
    frames = await kernel.request({"type": "execution_request", "request_id": "pids", "code": "left_pids"},
                                  "execution_result")
    pids = [int(pid) for pid in frames[-1]["result"].strip("[]").split(", ")]
    assert len(pids) == 5 and all(alive(pid) for pid in pids), frames
    if ending == "shutdown":
        await kernel.peer.send({"type": "shutdown"})
    elif ending == "SIGTERM":
        os.kill(kernel.child.pid, signal.SIGTERM)
    else:
        await kernel.peer.close()
    began = time.monotonic()
    while kernel.child.returncode is None and time.monotonic() - began < 20:
        await asyncio.sleep(0.05)
    assert kernel.child.returncode in (0, -signal.SIGTERM), kernel.child.describe()
    began = time.monotonic()
    while any(alive(pid) for pid in pids) and time.monotonic() - began < 5:
        await asyncio.sleep(0.05)
    left = [pid for pid in pids if alive(pid)]
    for pid in left:  # not to leave them behind on this machine either
        os.kill(pid, signal.SIGKILL)
    assert left == []


def processes_marked(mark):
    """The live processes whose environment holds ``mark`` (a kernel's and
    every process forked from it, whichever started them)."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/environ", "rb") as f:
                    if mark.encode() in f.read() and alive(int(name)):
                        found.append(int(name))
            except OSError:
                pass
    return found


# A pool with tasks still to run, and a finalizer of user code that runs
# before the pool's own and raises SystemExit.
POOL_AFTER_A_FAILING_FINALIZER = """
import multiprocessing, multiprocessing.util, time
busy_pool = multiprocessing.get_context('fork').Pool(2)
busy_results = [busy_pool.apply_async(time.sleep, (600,)) for _ in range(6)]
def exits():
    raise SystemExit(3)
multiprocessing.util.Finalize(None, exits, exitpriority=100)
time.sleep(0.2)
"""


async def test_a_pools_processes_end_with_the_kernel_after_a_finalizer_that_raises(routing_peer, kernel_runner):
    """A finalizer of user code that raises a BaseException leaves the other
    finalizers to run, the pools' included: a pool whose finalizer did not
    run starts new workers in place of those ended, and those started last
    lived on, orphaned, taking the pool's remaining tasks."""
    mark = f"QELVORA_TEST_MARK_{os.getpid()}_{time.monotonic_ns()}"
    child = await kernel_runner.start_kernel("wb1", routing_peer.port, env={**routing_peer.kernel_env, mark: "1"})
    await routing_peer.wait_connected()
    kernel = WorkbookKernel(routing_peer, child)
    frames = await kernel.request({"type": "execution_request", "request_id": "pool",
                                   "code": POOL_AFTER_A_FAILING_FINALIZER}, "execution_result")
    assert frames[-1]["success"], frames
    await routing_peer.send({"type": "shutdown"})
    began = time.monotonic()  # its return code, not the end of its output, which a process left behind holds open
    while child.returncode is None and time.monotonic() - began < 20:
        await asyncio.sleep(0.05)
    assert child.returncode == 0, child.describe()
    began = time.monotonic()
    while processes_marked(mark) and time.monotonic() - began < 5:
        await asyncio.sleep(0.05)
    left = processes_marked(mark)
    for pid in left:  # not to leave them behind on this machine either
        os.kill(pid, signal.SIGKILL)
    assert left == []
