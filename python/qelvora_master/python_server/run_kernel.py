"""Runs one kernel process for one workbook.

    python -m qelvora_master.python_server.run_kernel --workbook-id ID --port PORT
        [--host HOST] [--platform PLATFORM]

``--help`` lists the options and the environment settings.

The process ends as soon as the kernel's run returns and user code's exit
work has run (its ``atexit`` handlers, ``weakref.finalize`` callbacks and
temporary folders, its open files flushed and closed; at most EXIT_WORK_LIMIT
and FILES_LIMIT seconds): a worker thread still busy with user code does not
keep it alive, and neither does a process that user code started with
multiprocessing (a process pool's workers): those end with the kernel.
"""

from __future__ import annotations

import argparse
import asyncio
import atexit
import gc
import io
import logging
import os
import signal
import sys
import threading
import time
import traceback


ENVIRONMENT_HELP = """\
environment:
  QELVORA_SECURED   "0" connects with ws (plain); any other value, or unset,
                    with wss (TLS, the routing server's certificate and host
                    name verified)
  QELVORA_CA_FILE   PEM file of the certificate authorities trusted for wss;
                    unset: the system's default store
  QELVORA_LOG_LEVEL level of the log lines written to standard error (DEBUG,
                    INFO, WARNING, ...; default INFO)
"""


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m qelvora_master.python_server.run_kernel",
        description="Run a workbook's kernel process: connect to the routing server's kernel\n"
                    "endpoint /ws/kernel/WORKBOOK_ID, run what it sends until the connection\n"
                    "ends, then exit (no reconnection).",
        epilog=ENVIRONMENT_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workbook-id", required=True,
                        help="the workbook this kernel serves; names its endpoint")
    parser.add_argument("--port", required=True, help="the routing server's port")
    parser.add_argument("--host", default="127.0.0.1",
                        help="the routing server's host (default 127.0.0.1)")
    parser.add_argument("--platform", default=None,
                        help='connection platform handed to the kernel, e.g. "win32" (starts '
                             'the Windows COM watcher) or "web"; default: none')
    return parser.parse_args(argv)


# Signals that end the kernel as an orderly stop does: the run is cancelled,
# so the connection closes and the language services' folder (copies of the
# workbook's modules) is removed; the process then ends by the same signal.
STOP_SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))
_stopped_by: list[int] = []


async def _run_until_stopped(entry):
    loop = asyncio.get_running_loop()
    run = asyncio.current_task()

    def stop(sig):
        _stopped_by.append(sig)
        run.cancel()

    for sig in STOP_SIGNALS:
        try:
            loop.add_signal_handler(sig, stop, sig)
        except NotImplementedError:  # an event loop without signal handlers (Windows)
            break
    else:
        if STOP_SIGNALS and hasattr(os, "register_at_fork"):
            os.register_at_fork(before=_hold_stop_signals, after_in_parent=_release_stop_signals,
                                after_in_child=_forget_stop_signals)
    await entry


_fork_masks = threading.local()


def _hold_stop_signals() -> None:
    """Before a fork: the forking thread holds the stop signals back, so that
    the child starts with them held until it has put their default action
    back (a signal sent to it at once would otherwise meet the handlers here)."""
    _fork_masks.held = set(STOP_SIGNALS) - signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)


def _release_stop_signals() -> None:
    signal.pthread_sigmask(signal.SIG_UNBLOCK, getattr(_fork_masks, "held", ()))


def _forget_stop_signals() -> None:
    """In a process forked from the kernel (a process pool of user code): the
    stop signals end it as they end any process. Their handlers here would
    write the signal's number to the kernel's own wake-up socket, which the
    fork shares, and so stop the kernel instead (a pool's terminate() sends
    its workers SIGTERM)."""
    try:
        signal.set_wakeup_fd(-1)
        for sig in STOP_SIGNALS:
            signal.signal(sig, signal.SIG_DFL)
    except ValueError:  # not the process's main thread: leave them held
        return
    _release_stop_signals()


def _end_by_stop_signal() -> None:
    """Ends the process by the stop signal it received, if any."""
    if _stopped_by:
        signal.signal(_stopped_by[0], signal.SIG_DFL)
        os.kill(os.getpid(), _stopped_by[0])


# Seconds the processes user code started with multiprocessing have to end
# once the kernel's run has returned, before they are killed.
CHILDREN_GRACE = 2.0


def end_user_processes(grace: float = CHILDREN_GRACE) -> None:
    """Ends the processes user code started with multiprocessing, which the
    interpreter's own exit (skipped here: the process ends by os._exit or its
    stop signal) would have ended or waited for: a process pool's workers
    (forked, waiting for tasks on a queue that their siblings keep open)
    would otherwise live on, orphaned, for good. First the pools' own
    finalizers (they stop the pool's handler threads, which would otherwise
    start new workers in place of ended ones), on a thread of their own, as
    they may wait on a lock a killed worker held; then SIGTERM to every child
    still running, and SIGKILL to those left after ``grace`` seconds."""
    util = sys.modules.get("multiprocessing.util")
    if util is None:  # no process of multiprocessing was started
        return
    import multiprocessing

    deadline = time.monotonic() + grace
    finalizers = getattr(util, "_run_finalizers", None)
    if finalizers is not None:
        count = len(getattr(util, "_finalizer_registry", ()))
        finishing = threading.Thread(target=_all_finalizers, args=(finalizers, count), name="end-process-pools",
                                     daemon=True)
        finishing.start()
        finishing.join(grace / 2)
    for sig_name in ("terminate", "kill"):
        while True:
            try:
                children = multiprocessing.active_children()
            except Exception:  # noqa: BLE001 - a child in a state of its own; nothing more to do
                return
            if not children:
                return
            for child in children:
                _quietly(getattr(child, sig_name))
            for child in children:
                child.join(max(0.0, min(0.1, deadline - time.monotonic())))
            if time.monotonic() >= deadline:
                break
        deadline = time.monotonic() + 1.0


def _all_finalizers(run_finalizers, count: int) -> None:
    """multiprocessing's finalizers of exit priority 0 and above (``count``
    registered), each in turn. One of user code that raises a BaseException
    (SystemExit, say) stops the run of the rest: the run is repeated without
    it (each leaves the registry as it is called), so that the pools' own,
    which come after user code's of a higher priority, still run."""
    for _ in range(count + 1):
        try:
            run_finalizers(0)
            return
        except BaseException:  # noqa: BLE001 - the process is ending; the finalizer is gone from the registry
            continue


def _quietly(call, *args) -> None:
    try:
        call(*args)
    except Exception:  # noqa: BLE001 - the process is ending; a child that is gone is what we want
        pass


# Seconds the exit work of user code (the ``atexit`` handlers it registered,
# and so ``weakref.finalize`` callbacks and the removal of temporary folders)
# has once the kernel's run has returned; then the files it left open are
# flushed and closed, within FILES_LIMIT more.
EXIT_WORK_LIMIT = 5.0
FILES_LIMIT = 2.0


def run_user_exit_work(limit: float = EXIT_WORK_LIMIT, files_limit: float = FILES_LIMIT) -> None:
    """Runs what the interpreter's own exit runs for user code, which the
    process's end by ``os._exit`` (or by its stop signal) skips: the
    ``atexit`` handlers, most recently registered first (among them
    ``weakref.finalize``'s, which removes a ``tempfile.TemporaryDirectory``
    still referenced, and ``logging.shutdown``), then every file object still
    open is flushed and closed, as the interpreter's finalisation does. Each
    part runs on a thread of its own and is waited for at most its bound: an
    exit handler that hangs, or a flush into a pipe nobody reads, holds the
    process only that long. The interpreter's full finalisation is not run:
    it would wait for the worker threads still running user code, and
    unwind the kernel's own threads through C++ frames.

    multiprocessing's own exit handler is left to end_user_processes, which
    runs the pools' finalizers too but bounds its waits: that handler waits
    for every process user code started, for good."""
    util = sys.modules.get("multiprocessing.util")
    if util is not None and hasattr(util, "_exit_function"):
        atexit.unregister(util._exit_function)
    _bounded(atexit._run_exitfuncs, limit, "exit-handlers")
    _bounded(_close_open_files, files_limit, "exit-files")


def _bounded(work, limit: float, name: str) -> None:
    def run():
        try:
            work()
        except BaseException:  # noqa: BLE001 - the process is ending; a handler's SystemExit ends nothing more
            traceback.print_exc(file=sys.__stderr__)
    worker = threading.Thread(target=run, name=name, daemon=True)
    worker.start()
    worker.join(limit)


def _close_open_files() -> None:
    """Flushes and closes every file object of ``io`` still open but the
    process's standard streams (their descriptors stay open for the last
    lines): text files first, so that what they hold reaches their buffers,
    then the buffered ones, then the raw ones. One whose flush fails is left
    as it is."""
    standard = {id(stream) for stream in (sys.__stdin__, sys.__stdout__, sys.__stderr__) if stream is not None}
    for stream in (sys.__stdin__, sys.__stdout__, sys.__stderr__):
        buffer = getattr(stream, "buffer", None)
        if buffer is not None:
            standard.update((id(buffer), id(getattr(buffer, "raw", None))))
    kinds = (io.TextIOWrapper, (io.BufferedWriter, io.BufferedRandom, io.BufferedReader), io.FileIO)
    # The objects are picked by their type alone: isinstance() would read
    # each object's `__class__`, which runs user code for a proxy (a lazy
    # object evaluates itself there, and may wait for good), and checks
    # against the abstract classes of io cost a call per object, seconds in
    # a heap of millions of objects.
    file_types = _subclasses(io.TextIOWrapper, io.BufferedWriter, io.BufferedRandom, io.BufferedReader, io.FileIO)
    found = [obj for obj in gc.get_objects() if type(obj) in file_types]
    for kind in kinds:
        for stream in found:
            if not issubclass(type(stream), kind) or id(stream) in standard:
                continue
            try:
                if stream.closed:
                    continue
                if stream.fileno() in (0, 1, 2):
                    stream.flush()
                    continue
                stream.close()
            except Exception:  # noqa: BLE001 - a file in a state of its own: nothing more to do
                pass


def _subclasses(*types: type) -> set:
    """The types given and every subclass of theirs."""
    found, todo = set(), list(types)
    while todo:
        kind = todo.pop()
        if kind not in found:
            found.add(kind)
            todo.extend(kind.__subclasses__())
    return found


def detach_standard_input() -> None:
    """Reads of the process's standard input (fd 0) find its end at once,
    whatever the parent left there: an open pipe that nobody writes to would
    hold a thread that reads it, or a child that user code starts, for good.
    The code the kernel runs reads no input (sys.stdin is the kernel's own)."""
    try:
        devnull = os.open(os.devnull, os.O_RDONLY)
    except OSError:
        return
    try:
        os.dup2(devnull, 0)
    finally:
        if devnull != 0:
            os.close(devnull)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    detach_standard_input()
    from qelvora_master.python_server import kernel

    connection_args = {"platform": args.platform} if args.platform else None
    if args.host == "127.0.0.1":
        entry = kernel.main(args.workbook_id, args.port, connection_args)
    else:
        entry = kernel.PythonKernel(args.workbook_id, host=args.host, port=args.port,
                                    connection_args=connection_args).run()
    try:
        asyncio.run(_run_until_stopped(entry))
        return 0
    except KeyboardInterrupt:
        return 130
    except BaseException as e:  # noqa: BLE001 - the process is ending; say why
        if _stopped_by and isinstance(e, asyncio.CancelledError):
            return 0
        traceback.print_exc(file=sys.__stderr__)
        return 1


if __name__ == "__main__":
    code = main()
    for stream in (sys.__stdout__, sys.__stderr__):
        try:
            stream.flush()
        except Exception:  # noqa: BLE001
            pass
    run_user_exit_work()
    # The logging's last flush is bounded as well: a handler of user code
    # whose flush hangs keeps its lock, which the flush waits for.
    _bounded(logging.shutdown, FILES_LIMIT, "exit-logging")
    end_user_processes()
    _end_by_stop_signal()
    os._exit(code)
