"""The kernel's debugger: runs one call of workbook code under ``bdb``.

The kernel makes one ``QelvoraDebugger`` per debug run, sets its ``loop``,
gives it the breakpoints and the names of the workbook's in-memory modules and
calls ``runcall`` on a worker thread. When the code reaches a breakpoint (or
the end of a step) that thread waits inside the debugger, after posting a
``debug_paused`` message through the ``send_message`` coroutine function it
was given, until the IDE's continue, step or stop request arrives on the
event-loop thread. Expressions are evaluated in the paused frame.

Only the worker thread touches the trace machinery: the control methods,
called from the loop thread, leave a command for it and wake it up. The one
exception is a stop: it also marks every frame of the run for line tracing
(``bdb`` traces no lines in a frame whose file has no breakpoint), so that the
run stops at its next line wherever it is.

A stop raises ``RunStopped`` at the run's next line. It is no ``Exception``,
so the run's own ``except Exception`` does not swallow it; and while it is not
being handled (in an ``except`` or ``finally`` block, or a ``with`` block's
exit, which run to their end), any further line or call of the run raises it
again, so no handler that swallows it lets the run go on.
"""

from __future__ import annotations

import asyncio
import bdb
import os
import reprlib
import sys
import sysconfig
import threading
from typing import Any, Awaitable, Callable, Optional

# Cut-offs of what a pause reports, so a large frame never makes a huge message.
MAX_REPR = 200
MAX_VARIABLES = 100
MAX_STACK = 50

_repr = reprlib.Repr()
_repr.maxstring = MAX_REPR
_repr.maxother = MAX_REPR


def _short_repr(value: Any) -> str:
    try:
        text = _repr.repr(value)
    except Exception as e:  # a user __repr__ may raise
        text = f"<repr failed: {type(e).__name__}>"
    return text if len(text) <= MAX_REPR else text[:MAX_REPR - 3] + "..."


def _library_roots() -> tuple:
    """Directories whose code is never paused in: the standard library, the
    installed packages and this package."""
    roots = set()
    for key in ("stdlib", "platstdlib", "purelib", "platlib"):
        path = sysconfig.get_paths().get(key)
        if path:
            roots.add(os.path.realpath(path))
    roots.add(os.path.realpath(os.path.dirname(os.path.dirname(__file__))))
    return tuple(root.rstrip(os.sep) + os.sep for root in roots)


def _handling_stop() -> bool:
    """Whether the code running now handles a RunStopped: an ``except`` or
    ``finally`` block, or a ``with`` block's exit, reached by the stop."""
    return isinstance(sys.exc_info()[1], RunStopped)


def _virtual_module(filename: str) -> Optional[str]:
    if filename.startswith("<virtual:") and filename.endswith(">"):
        return filename[len("<virtual:"):-1]
    return None


def _breakpoint_location(entry: Any) -> Optional[tuple]:
    """(file name, line) of one breakpoint entry of the IDE, or None.

    An entry is a dict with the line under ``line`` (or ``lineNumber``) and the
    place under ``module`` (or ``module_name``: a workbook module) or ``file``;
    ``enabled`` false switches it off.
    """
    if not isinstance(entry, dict) or entry.get("enabled", True) is False:
        return None
    line = entry.get("line", entry.get("lineNumber"))
    if isinstance(line, bool) or not isinstance(line, int) or line < 1:
        return None
    module = entry.get("module", entry.get("module_name"))
    if isinstance(module, str) and module:
        return f"<virtual:{module}>", line
    file = entry.get("file")
    if isinstance(file, str) and file:
        return (file if file.startswith("<") else os.path.realpath(file)), line
    return None


class RunStopped(BaseException):
    """Ends a debug run that was stopped, at its next line."""


class QelvoraDebugger(bdb.Bdb):
    """One debug session of a workbook.

    ``send_message`` is the kernel's coroutine function that sends a message
    dict over its connection; it is run on ``loop``, set by the kernel.
    """

    def __init__(self, send_message: Callable[[dict], Awaitable[Any]],
                 workbook_id: str) -> None:
        super().__init__()
        self.send_message = send_message
        self.workbook_id = workbook_id
        self.loop: Optional[asyncio.AbstractEventLoop] = None
        self.step_mode: Optional[str] = None
        self.breakpoints: list = []
        self.in_memory_modules: list = []
        self.stopped = False
        # file name -> set of lines; read by the worker, replaced whole by the loop
        self._break_lines: dict = {}
        self._user_files: dict = {}
        self._library = _library_roots()
        self._cond = threading.Condition()
        self._command: Optional[str] = None
        self._paused_frame = None
        self._running = False
        self._thread: Optional[int] = None  # the thread of the running call

    def __bool__(self) -> bool:
        return True

    # ---- set-up, from the kernel --------------------------------------

    def set_breakpoints(self, breakpoints: list) -> None:
        """Replace the session's breakpoints with the IDE's whole list."""
        self.breakpoints = list(breakpoints)
        table: dict = {}
        for entry in self.breakpoints:
            where = _breakpoint_location(entry)
            if where is not None:
                table.setdefault(where[0], set()).add(where[1])
        self._break_lines = table

    def set_in_memory_modules(self, names: list) -> None:
        """Remember the names of the workbook's in-memory modules."""
        self.in_memory_modules = list(names)

    # ---- running --------------------------------------------------------

    def runcall(self, func, /, *args, **kwds):
        """Call ``func(*args, **kwds)`` on this thread under the debugger and
        return its result; its exception propagates. Returns None when the
        session was stopped before the call ended."""
        if self.stopped:
            return None
        self.reset()
        # Run freely to the first breakpoint: this frame stands for the
        # bottom of the stack, and stopping in it is switched off.
        self.botframe = sys._getframe()
        self._set_stopinfo(self.botframe, None, -1)
        self._thread = threading.get_ident()
        self._running = True
        sys.settrace(self.trace_dispatch)
        try:
            return func(*args, **kwds)
        except (bdb.BdbQuit, RunStopped):
            return None
        finally:
            self._running = False  # first: the stop machinery leaves this frame alone
            sys.setprofile(None)
            sys.settrace(None)
            self.quitting = True
            self._paused_frame = None

    def trace_dispatch(self, frame, event, arg):
        if self.stopped:
            return self._stop_at(event)
        local = super().trace_dispatch(frame, event, arg)
        if self.stopped:  # the stop came while paused on this line
            return self._stop_at(event)
        return local

    # ---- stopping ---------------------------------------------------------

    def _stop_at(self, event: str):
        """The trace function of a stopped run: raises RunStopped at a line or
        a call, unless the stop is being handled; tracing goes on meanwhile."""
        if not self._running:
            return None
        if event in ("line", "call") and not _handling_stop():
            # Raising ends this thread's tracing; the profile function takes
            # over, for code that swallows the stop and calls anything.
            sys.setprofile(self._profile_stopped)
            raise RunStopped
        return self.trace_dispatch

    def _profile_stopped(self, frame, event, arg):
        """The profile function of a stopped run whose tracing has ended:
        raises RunStopped at the next call, with line tracing on again."""
        if not self._running or event not in ("call", "c_call") or _handling_stop():
            return
        self._trace_frames(frame)
        sys.settrace(self.trace_dispatch)
        raise RunStopped

    def _trace_frames(self, frame) -> None:
        """Line tracing in ``frame`` and every frame below it down to the run's
        bottom frame; nothing when the run's frames are not below it (the
        call has returned meanwhile)."""
        frames = []
        while frame is not None and frame is not self.botframe:
            frames.append(frame)
            frame = frame.f_back
        if frame is None:
            return
        for frame in frames:
            frame.f_trace = self.trace_dispatch

    def _is_user_file(self, filename: str) -> bool:
        known = self._user_files.get(filename)
        if known is None:
            if _virtual_module(filename) is not None:
                known = True
            elif filename.startswith("<"):
                known = False
            else:
                known = not os.path.realpath(filename).startswith(self._library)
            self._user_files[filename] = known
        return known

    def stop_here(self, frame) -> bool:
        return self._is_user_file(frame.f_code.co_filename) and super().stop_here(frame)

    def break_here(self, frame) -> bool:
        lines = self._break_lines.get(self.canonic(frame.f_code.co_filename))
        return bool(lines) and frame.f_lineno in lines

    def break_anywhere(self, frame) -> bool:
        return self.canonic(frame.f_code.co_filename) in self._break_lines

    def canonic(self, filename: str) -> str:
        if filename.startswith("<"):
            return filename
        return super().canonic(filename)

    def user_call(self, frame, argument_list) -> None:
        pass  # pauses happen on lines only

    def user_return(self, frame, return_value) -> None:
        pass

    def user_exception(self, frame, exc_info) -> None:
        pass  # the kernel reports the run's exception itself

    def user_line(self, frame) -> None:
        reason = "breakpoint" if self.break_here(frame) else "step"
        self._pause(frame, reason)

    # ---- pausing ----------------------------------------------------------

    def _location(self, frame) -> dict:
        filename = frame.f_code.co_filename
        module = _virtual_module(filename) or frame.f_globals.get("__name__", "")
        return {"module": module, "line": frame.f_lineno, "file": filename,
                "function": frame.f_code.co_name}

    def _variables(self, mapping: dict) -> list:
        out = []
        for name, value in list(mapping.items())[:MAX_VARIABLES]:
            if isinstance(name, str) and name.startswith("__"):
                continue
            out.append({"name": str(name), "value": _short_repr(value),
                        "value_type": type(value).__name__})
        return out

    def _call_stack(self, frame) -> list:
        stack = []
        while frame is not None and frame is not self.botframe and len(stack) < MAX_STACK:
            if self._is_user_file(frame.f_code.co_filename):
                stack.append(self._location(frame))
            frame = frame.f_back
        return stack

    def _post(self, message: dict) -> None:
        loop = self.loop
        if loop is None or loop.is_closed():
            return
        try:
            asyncio.run_coroutine_threadsafe(self.send_message(message), loop)
        except Exception:
            pass  # a closed loop: the IDE is gone, the pause still waits for a stop

    def _pause(self, frame, reason: str) -> None:
        message = {"type": "debug_paused", "workbook_id": self.workbook_id, "reason": reason}
        message.update(self._location(frame))
        message["locals"] = self._variables(frame.f_locals)
        message["call_stack"] = self._call_stack(frame)
        with self._cond:
            self._command = None
            self._paused_frame = frame
        self._post(message)
        with self._cond:
            while self._command is None and not self.stopped:
                self._cond.wait()
            command = "stop" if self.stopped else self._command
            self._command = None
            self._paused_frame = None
        if command == "continue":
            self._set_stopinfo(self.botframe, None, -1)
        elif command == "step_into":
            self.set_step()
        elif command == "step_over":
            self.set_next(frame)
        elif command == "step_out":
            self.set_return(frame)
        # a stop: trace_dispatch ends the run before this line runs

    def _resume(self, command: str) -> None:
        with self._cond:
            self._command = command
            self._cond.notify_all()

    # ---- control, from the loop thread --------------------------------------

    def continue_execution(self) -> None:
        """Run on to the next breakpoint."""
        self._resume("continue")

    def step_over(self) -> None:
        """Run to the next line of the paused function."""
        self._resume("step_over")

    def step_into(self) -> None:
        """Run to the next line, entering calls."""
        self._resume("step_into")

    def step_out(self) -> None:
        """Run until the paused function returns to its caller."""
        self._resume("step_out")

    def stop_debugging(self) -> None:
        """End the session: the paused or running call stops at its next line."""
        with self._cond:
            self.stopped = True
            self._cond.notify_all()
        # A frame that bdb traces no lines in would never see the stop.
        thread = self._thread
        if self._running and thread is not None:
            self._trace_frames(sys._current_frames().get(thread))

    stop = stop_debugging

    @property
    def is_paused(self) -> bool:
        return self._paused_frame is not None

    def evaluate_expression(self, expression: str) -> dict:
        """Evaluate ``expression`` in the paused frame; a dict with ``success``
        and ``result`` (a repr) and ``value_type``, or ``error``."""
        frame = self._paused_frame
        if frame is None:
            return {"success": False, "error": "The debugged code is not paused"}
        if not isinstance(expression, str):
            return {"success": False, "error": "The expression must be a text"}
        try:
            value = eval(compile(expression, "<debug>", "eval"), frame.f_globals, frame.f_locals)
        except Exception as e:
            return {"success": False, "error": f"{type(e).__name__}: {e}"}
        return {"success": True, "result": _short_repr(value), "value_type": type(value).__name__}
