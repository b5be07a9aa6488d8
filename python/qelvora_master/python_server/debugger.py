"""The kernel's debugger: runs one call of workbook code under a trace function.

The kernel makes one ``QelvoraDebugger`` per debug run, sets its ``loop``,
gives it the breakpoints and the names of the workbook's in-memory modules and
calls ``runcall`` on a worker thread. When the code reaches a breakpoint (or
the end of a step) that thread waits inside the debugger, after posting a
``debug_paused`` message through the ``send_message`` coroutine function it
was given, until the IDE's continue, step or stop request arrives on the
event-loop thread. Expressions are evaluated in the paused frame, on the
run's own thread (``call_paused`` hands them over): one that waits holds up
its own run only, reads the workbook's objects as the run's code does, and a
stop ends it with the run.

Lines are traced only in frames of user code that may hold a pause: a file
with a breakpoint, any frame while stepping into, and any frame outside the
one stepped over or out of. Whenever that changes (the run resumes after a
pause, the breakpoints change while it runs, a frame returns while stepping),
the frames already on the run's stack are marked for line tracing too, so a
step lands on the caller's next line in any module and a new breakpoint is
hit the next time its line runs.

Steps, in terms of a plain tracer's line events: step into pauses at the next
line of user code; step over at the next line of the paused frame or of a
frame not called from it (its caller once it has returned or yielded); step
out at the next line of a frame other than the paused one and not called from
it. A breakpoint pauses whatever the step.

A stop raises ``RunStopped`` at the run's next line. It is no ``Exception``,
so the run's own ``except Exception`` does not swallow it. The run's thread is
traced by the kernel's ``_DebugTracer``, a C-level trace function that calls
``trace_dispatch`` as ``sys.settrace`` would and, once the run is stopped,
raises the stop itself at each line of the run's code (never in this package's
code, nor, while an event loop runs on the run's thread, in the standard
library's or an installed package's: the loop goes on running the cleanup the
run's coroutines await), save in cleanup: while this run's stop is being
handled (in an ``except`` or ``finally`` block, or a ``with`` block's exit,
and whatever they call), while a ``with`` block's exit or a ``finally`` body
runs on a way out without an exception, and while a generator that a stopped
frame was reading is closed on its way out (its ``GeneratorExit`` handlers),
that code runs to its end. A frame whose handler swallowed the stop gets it
again at every further line, its handlers included (its ``with`` exits still
run). So the cleanup the user wrote runs in every frame on the stack and no
other line of the run does, whatever its handlers and loops, calls or not; and
the stop leaves nothing on the thread for the next run. (A trace function
installed with ``sys.settrace`` cannot do this: raising from it switches the
thread's tracing off.)

A pause shows each local's value in a short form that keeps the object's own
order and reads only the items it shows; the debug console answers with the
value's whole ``repr``.

``breakpoint()`` in a debug run pauses it there, as a breakpoint on that line
would; on any other thread it does nothing.
"""

from __future__ import annotations

import array
import asyncio
import collections
import concurrent.futures
import ctypes
import dataclasses
import heapq
import itertools
import operator
import os
import sys
import sysconfig
import threading
import types
from typing import Any, Awaitable, Callable, Optional

# Cut-offs of what a pause reports, so a large frame never makes a huge message.
MAX_REPR = 200
MAX_VARIABLES = 100
MAX_STACK = 50
# The debug console answers with the value's whole repr, up to this many characters.
MAX_EVALUATED_REPR = 100_000
# How deep the short form of a local's value goes into nested containers.
MAX_DEPTH = 4

# Before PEP 667 (3.13) frame.f_locals is a snapshot dict: a write reaches the
# function's variables only through PyFrame_LocalsToFast.
_WRITE_THROUGH_LOCALS = sys.version_info >= (3, 13)

# Containers whose short form is written here, in their own order and as
# their own repr would, from only the items shown: (opening, closing, empty).
_CONTAINERS = {
    list: ("[", "]", "[]"),
    tuple: ("(", ")", "()"),
    dict: ("{", "}", "{}"),
    set: ("{", "}", "set()"),
    frozenset: ("frozenset({", "})", "frozenset()"),
    collections.deque: ("deque([", "])", "deque([])"),
}


def _failed_repr(value: Any, e: BaseException) -> str:
    return f"<{type(value).__name__} object (repr failed: {type(e).__name__})>"


def _cut(text: str, limit: int) -> str:
    """``text``, or its start and a mark saying how much was left out."""
    if len(text) <= limit:
        return text
    return f"{text[:limit]}... ({len(text) - limit} more characters)"


def _fields_form(name: str, pairs, room: int, depth: int) -> str:
    """``name(field=value, ...)`` from (field, value) pairs, read only as far
    as they are shown: the repr of dataclasses, named tuples and namespaces."""
    parts, used = [], len(name) + 2
    for field, item in pairs:
        if used >= room:
            parts.append("...")
            break
        text = f"{field}={_short(item, max(room - used - len(str(field)) - 1, 8), depth + 1)}"
        parts.append(text)
        used += len(text) + 2
    return f"{name}({', '.join(parts)})"


def _generated_dataclass_repr(kind) -> Optional[type]:
    """The dataclass whose generated ``__repr__`` ``kind`` uses, or None."""
    for owner in kind.__mro__:
        if "__repr__" in owner.__dict__:
            break
    else:
        return None
    params = owner.__dict__.get("__dataclass_params__")
    if params is None or not params.repr:
        return None
    function = owner.__dict__["__repr__"]
    wrapped = getattr(function, "__wrapped__", function)
    code = getattr(wrapped, "__code__", None)
    # dataclasses writes its methods as text and compiles them
    return owner if code is not None and code.co_filename in ("<string>", dataclasses.__file__) else None


def _is_namedtuple_repr(kind) -> bool:
    code = getattr(kind.__repr__, "__code__", None)
    return code is not None and code.co_filename == collections.__file__ and hasattr(kind, "_fields")


def _array_form(value, room: int, depth: int) -> str:
    typecode = value.typecode
    if not value:
        return f"array({typecode!r})"
    if typecode in ("u", "w"):
        return f"array({typecode!r}, {_short(value[:room + 1].tounicode(), room, depth + 1)})"
    return _items(value, False, f"array({typecode!r}, [", "])", "", room, depth)


def _dict_form(value, name: str, room: int, depth: int) -> str:
    if sys.version_info >= (3, 12) or name != "OrderedDict":
        return _items(value, True, name + "({", "})", name + "()", room, depth)
    return _items(value.items(), False, name + "([", "])", name + "()", room, depth)


def _counter_form(value, room: int, depth: int) -> str:
    name = type(value).__name__
    if not value:
        return f"{name}()"
    try:  # its own order, most common first: only the first ones are sorted out
        shown = dict(heapq.nlargest(min(room, len(value)), value.items(), key=operator.itemgetter(1)))
    except TypeError:  # counts that do not compare: Counter shows the plain dict
        shown = value
    return _items(shown, True, name + "({", "})", name + "()", room, depth)


def _view_form(value, room: int, depth: int) -> str:
    name = type(value).__name__
    return _items(value, False, name + "([", "])", name + "([])", room, depth)


# Types whose repr is written here from the parts shown, by the repr they
# use (a subclass that writes its own repr is left to it).
_FORMS: dict = {
    type({}.keys()).__repr__: _view_form,
    type({}.values()).__repr__: _view_form,
    type({}.items()).__repr__: _view_form,
    type(collections.OrderedDict().keys()).__repr__: _view_form,
    type(collections.OrderedDict().values()).__repr__: _view_form,
    type(collections.OrderedDict().items()).__repr__: _view_form,
    array.array.__repr__: _array_form,
    types.SimpleNamespace.__repr__: lambda value, room, depth: _fields_form(
        "namespace" if type(value) is types.SimpleNamespace else type(value).__name__,
        ((k, v) for k, v in vars(value).items() if isinstance(k, str)), room, depth),
    types.MappingProxyType.__repr__: lambda value, room, depth: _items(
        value, True, "mappingproxy({", "})", "mappingproxy({})", room, depth),
    collections.OrderedDict.__repr__: lambda value, room, depth: _dict_form(
        value, type(value).__name__, room, depth),
    collections.defaultdict.__repr__: lambda value, room, depth: (
        f"{type(value).__name__}({_short(value.default_factory, room, depth + 1)}, "
        f"{_items(value, True, '{', '}', '{}', room, depth)})"),
    collections.Counter.__repr__: _counter_form,
    collections.ChainMap.__repr__: lambda value, room, depth: _items(
        value.maps, False, f"{type(value).__name__}(", ")", f"{type(value).__name__}()", room, depth),
    collections.UserDict.__repr__: lambda value, room, depth: _short(value.data, room, depth),
    collections.UserList.__repr__: lambda value, room, depth: _short(value.data, room, depth),
    collections.UserString.__repr__: lambda value, room, depth: _short(value.data, room, depth),
}


def _short(value: Any, room: int, depth: int) -> str:
    """A repr of ``value`` of about ``room`` characters at most, ending in
    "..." where it was cut; it reads only the items it shows."""
    kind = type(value)
    try:
        form = _FORMS.get(getattr(kind, "__repr__", None))
    except TypeError:  # a __repr__ that cannot be hashed is no form of ours
        form = None
    if form is not None:
        return form(value, room, depth) if depth < MAX_DEPTH else f"{kind.__name__}(...)"
    owner = _generated_dataclass_repr(kind)
    if owner is not None:
        if depth >= MAX_DEPTH:
            return f"{kind.__qualname__}(...)"
        return _fields_form(kind.__qualname__, ((f.name, getattr(value, f.name)) for f in dataclasses.fields(owner)
                                                if f.repr), room, depth)
    if isinstance(value, tuple) and _is_namedtuple_repr(kind):
        if depth >= MAX_DEPTH:
            return f"{kind.__name__}(...)"
        return _fields_form(kind.__name__, zip(kind._fields, value), room, depth)
    if isinstance(value, bytearray) and kind.__repr__ is bytearray.__repr__ and len(value) > room:
        return f"{kind.__name__}({_short(bytes(value[:room + 1]), room, depth + 1)})"
    base = next((base for base in _CONTAINERS if isinstance(value, base)), None)
    if base is not None and kind.__repr__ is base.__repr__:
        opening, closing, empty = _CONTAINERS[base]
        if base is collections.deque and value.maxlen is not None:
            closing, empty = f"], maxlen={value.maxlen})", f"deque([], maxlen={value.maxlen})"
        return _items(value, base is dict, opening, closing, empty, room, depth)
    if base is not None and len(value) > room:
        # A subclass with a repr of its own, too large for it: its items in the base's form.
        opening, closing, empty = _CONTAINERS[base]
        return _items(value, base is dict, f"{kind.__name__}({opening}", f"{closing})", f"{kind.__name__}()",
                      room, depth)
    if isinstance(value, (str, bytes)) and len(value) > room:
        return repr(value[:room])[:room] + "..."
    if isinstance(value, int) and value.bit_length() > 4 * room:  # more digits than the room
        return f"<int of {value.bit_length()} bits>"
    text = repr(value)
    return text if len(text) <= room else text[:room] + "..."


def _items(value, mapping: bool, opening: str, closing: str, empty: str, room: int, depth: int) -> str:
    """The short form of a container's items, in their own order."""
    if not value:
        return empty
    if depth >= MAX_DEPTH:
        return opening + "..." + closing
    parts, used = [], len(opening) + len(closing)
    for item in (value.items() if mapping else value):
        if used >= room:
            parts.append("...")
            break
        if mapping:
            key = _short(item[0], room - used, depth + 1)
            text = f"{key}: {_short(item[1], max(room - used - len(key) - 2, 8), depth + 1)}"
        else:
            text = _short(item, room - used, depth + 1)
        parts.append(text)
        used += len(text) + 2
    body = ", ".join(parts)
    if type(value) is tuple and len(value) == 1:
        body += ","
    return opening + body + closing


def _short_repr(value: Any) -> str:
    """A local's value as the pause shows it: the start of its repr, keeping
    its own order, at no more cost than the part shown."""
    try:
        text = _short(value, MAX_REPR, 0)
    except Exception as e:  # a user __repr__ may raise
        return _failed_repr(value, e)
    return text if len(text) <= MAX_REPR + 3 else text[:MAX_REPR] + "..."


def _library_roots() -> tuple:
    """Directories whose code is never paused in: the standard library, the
    installed packages and this package."""
    roots = set()
    for key in ("stdlib", "platstdlib", "purelib", "platlib"):
        path = sysconfig.get_paths().get(key)
        if path:
            roots.update((os.path.realpath(path), os.path.abspath(path)))
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    roots.update((os.path.realpath(package), package))
    return tuple(root.rstrip(os.sep) + os.sep for root in roots)


def _virtual_module(filename: str) -> Optional[str]:
    if filename.startswith("<virtual:") and filename.endswith(">"):
        return filename[len("<virtual:"):-1]
    return None


def _file_key(filename: str) -> str:
    """The one name a file has for breakpoints: a pseudo-file name (a
    workbook module's ``<virtual:name>``) as it is, a path resolved through
    its symbolic links, so the link's path and the target's match alike."""
    if filename.startswith("<"):
        return filename
    return os.path.realpath(os.path.abspath(filename))


def _breakpoint_location(entry: Any) -> Optional[tuple]:
    """(file key, line) of one breakpoint entry of the IDE, or None.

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
        return _file_key(file), line
    return None


class RunStopped(BaseException):
    """Ends a debug run that was stopped, at its next line."""


# Code of this package: a stopped run never raises its stop inside it.
_PACKAGE_ROOTS = tuple({root.rstrip(os.sep) + os.sep for root in (
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
    os.path.dirname(os.path.dirname(os.path.realpath(__file__))))})


def _new_tracer():
    # While an event loop runs on the run's thread, a stopped run raises its
    # stop in the user's code only: never in the standard library's (frozen
    # modules included) or an installed package's, the loop's own machinery
    # among them. Stopped there, the loop would end with the run's task
    # pending, the cleanup its coroutines await suspended for good. Without a
    # running loop, a run busy in library code is stopped there.
    # The kernel module makes the debuggers, so it is loaded by now.
    from .kernel import _DebugTracer
    return _DebugTracer(RunStopped, _PACKAGE_ROOTS, _library_roots() + ("<frozen ",),
                        asyncio.events._get_running_loop)


# The debugger of the debug run on each thread, for breakpoint().
_sessions: dict = {}


def _breakpointhook(*args, **kws) -> None:
    """``sys.breakpointhook``: pauses the debug run of this thread where
    ``breakpoint()`` was called; outside a debug run it does nothing (the
    kernel's standard input is no console)."""
    debugger = _sessions.get(threading.get_ident())
    if debugger is not None:
        debugger._breakpoint_call(sys._getframe(1))


sys.breakpointhook = _breakpointhook


def _end_debug_runs_in_child() -> None:
    """``os.register_at_fork(after_in_child=...)``: a process forked from a
    debug run (``os.fork``, a fork context's ``Pool`` or ``Process``) runs
    untraced, as under plain Python. No one can drive a pause there (the
    connection and the event loop are the kernel's), so a breakpoint that the
    child reached would wait for good, and the run with it."""
    session = _sessions.pop(threading.get_ident(), None)
    _sessions.clear()
    if session is not None:
        session._running = False
        session._tracer.uninstall()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_end_debug_runs_in_child)


class QelvoraDebugger:
    """One debug session of a workbook.

    ``send_message`` is the kernel's coroutine function that sends a message
    dict over its connection; it is run on ``loop``, set by the kernel.
    """

    def __init__(self, send_message: Callable[[dict], Awaitable[Any]],
                 workbook_id: str) -> None:
        self.send_message = send_message
        self.workbook_id = workbook_id
        self.loop: Optional[asyncio.AbstractEventLoop] = None
        self.step_mode: Optional[str] = None
        self.breakpoints: list = []
        self.in_memory_modules: list = []
        self._tracer = _new_tracer()  # holds the stop: set from any thread
        # file key -> set of lines; read by the worker, replaced whole by the loop
        self._break_lines: dict = {}
        self._keys: dict = {}  # code file name -> file key
        self._user_files: dict = {}
        self._library = _library_roots()
        self._packages: tuple = ()  # the workbook's package folders
        self._steppable: dict = {}  # code file name -> whether steps land in it
        self._cond = threading.Condition()
        self._command: Optional[str] = None
        self._paused_frame = None
        # "continue", "step_into", "step_over" or "step_out", and the frame
        # stepped over or out of; both only touched by the worker
        self._mode = "continue"
        self._step_frame = None
        self.botframe = None
        self._running = False
        self._thread: Optional[int] = None  # the thread of the running call
        # Work handed to the paused run's thread (console evaluations): a
        # (function, future) queue, and every future not yet answered.
        self._jobs: collections.deque = collections.deque()
        self._open: set = set()

    def __bool__(self) -> bool:
        return True

    @property
    def stopped(self) -> bool:
        """Whether the session was stopped."""
        return self._tracer.stopped

    # ---- set-up, from the kernel --------------------------------------

    def set_breakpoints(self, breakpoints: list) -> None:
        """Replace the session's breakpoints with the IDE's whole list; they
        apply at once, also in the frames the run is in now."""
        self.breakpoints = list(breakpoints)
        table: dict = {}
        for entry in self.breakpoints:
            where = _breakpoint_location(entry)
            if where is not None:
                table.setdefault(where[0], set()).add(where[1])
        self._break_lines = table
        thread = self._thread
        if self._running and thread is not None and thread != threading.get_ident():
            # A paused run marks its stack itself when it resumes.
            if self._paused_frame is None:
                self._trace_stack(sys._current_frames().get(thread))

    def set_in_memory_modules(self, names: list) -> None:
        """Remember the names of the workbook's in-memory modules."""
        self.in_memory_modules = list(names)

    def set_package_paths(self, paths: list) -> None:
        """The workbook's package folders: the packages installed there are
        stepped over like every other installed package (a breakpoint set
        in one of their files still pauses there)."""
        self._packages = tuple({os.path.realpath(path).rstrip(os.sep) + os.sep
                                for path in paths if isinstance(path, str) and path})
        self._steppable = {}

    # ---- running --------------------------------------------------------

    def runcall(self, func, /, *args, **kwds):
        """Call ``func(*args, **kwds)`` on this thread under the debugger and
        return its result; its exception propagates. Returns None when the
        session was stopped before the call ended."""
        if self.stopped:
            return None
        # This frame stands for the bottom of the stack: nothing below it is
        # the run's.
        self.botframe = sys._getframe()
        self._mode, self._step_frame = "continue", None
        self._thread = threading.get_ident()
        _sessions[self._thread] = self
        self._running = True
        self._tracer.install(self.trace_dispatch, self.botframe)
        try:
            return func(*args, **kwds)
        except BaseException:
            # A stopped run ends with no result, whatever its cleanup raised
            # on the way out (a finally body run by the stop goes on with
            # the exception it was running for).
            if not self.stopped:
                raise
            return None
        finally:
            self._running = False
            self._tracer.uninstall()
            if _sessions.get(self._thread) is self:
                del _sessions[self._thread]
            self._paused_frame = None
            self._step_frame = None
            self.botframe = None

    def trace_dispatch(self, frame, event, arg):
        if self.stopped or not self._running:  # the tracer ends a stopped run itself
            return None
        if event == "call":
            if self._is_user_file(frame.f_code.co_filename) and self._wants(frame):
                return self.trace_dispatch
            return None
        if event == "line":
            if self._is_user_file(frame.f_code.co_filename):
                reason = self._pause_reason(frame)
                if reason is not None:
                    self._pause(frame, reason)  # a stop meanwhile: the tracer raises it here
        elif event == "return" and self._mode != "continue":
            # The caller may have been entered while nothing wanted its lines.
            self._trace_stack(frame.f_back)
        return self.trace_dispatch

    # ---- where to pause -------------------------------------------------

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

    def _is_steppable(self, filename: str) -> bool:
        """Whether a step may land in a file of user code: not in a package
        installed for the workbook."""
        known = self._steppable.get(filename)
        if known is None:
            known = self._steppable[filename] = not (
                self._packages and not filename.startswith("<")
                and os.path.realpath(filename).startswith(self._packages))
        return known

    def _file_key(self, filename: str) -> str:
        key = self._keys.get(filename)
        if key is None:
            key = self._keys[filename] = _file_key(filename)
        return key

    def _called_from(self, frame, outer) -> bool:
        """Whether ``outer`` is on the stack below ``frame`` (``frame`` runs
        inside a call made by ``outer``)."""
        frame = frame.f_back
        while frame is not None and frame is not self.botframe:
            if frame is outer:
                return True
            frame = frame.f_back
        return False

    def _wants(self, frame) -> bool:
        """Whether a new frame of user code needs its lines traced."""
        if self._file_key(frame.f_code.co_filename) in self._break_lines:
            return True
        if self._mode == "continue" or not self._is_steppable(frame.f_code.co_filename):
            return False
        if self._mode == "step_into":
            return True
        return not self._called_from(frame, self._step_frame)

    def break_here(self, frame) -> bool:
        lines = self._break_lines.get(self._file_key(frame.f_code.co_filename))
        return bool(lines) and frame.f_lineno in lines

    def _pause_reason(self, frame) -> Optional[str]:
        if self.break_here(frame):
            return "breakpoint"
        mode = self._mode
        if mode == "continue" or not self._is_steppable(frame.f_code.co_filename):
            return None
        if mode == "step_into":
            return "step"
        target = self._step_frame
        if frame is target:
            return "step" if mode == "step_over" else None
        return None if self._called_from(frame, target) else "step"

    def _trace_stack(self, frame) -> None:
        """Line tracing in every frame of user code from ``frame`` down to the
        run's bottom frame that has none yet; nothing when ``frame`` is not
        above the bottom frame (the call has returned meanwhile)."""
        frames = []
        while frame is not None and frame is not self.botframe:
            frames.append(frame)
            frame = frame.f_back
        if frame is None:
            return
        for frame in frames:
            if frame.f_trace is None and self._is_user_file(frame.f_code.co_filename):
                frame.f_trace = self.trace_dispatch

    # ---- pausing ----------------------------------------------------------

    def _location(self, frame) -> dict:
        filename = frame.f_code.co_filename
        module = _virtual_module(filename) or frame.f_globals.get("__name__", "")
        return {"module": module, "line": frame.f_lineno, "file": filename,
                "function": frame.f_code.co_name}

    def _variables(self, mapping) -> list:
        out = []
        for name, value in itertools.islice(mapping.items(), MAX_VARIABLES):
            if isinstance(name, str) and name.startswith("__"):
                continue
            out.append({"name": str(name), "value": _short_repr(value),
                        "value_type": type(value).__name__})
        return out

    def _call_stack(self, frame) -> list:
        stack = []
        while frame is not None and frame is not self.botframe and len(stack) < MAX_STACK:
            filename = frame.f_code.co_filename
            if self._is_user_file(filename) and (not stack or self._is_steppable(filename)):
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
        self._step_frame = None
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
                if self._jobs:
                    job = self._jobs.popleft()
                    self._cond.release()
                    try:
                        self._run_job(*job)
                    finally:
                        self._cond.acquire()
                    continue
                self._cond.wait()
            command = "stop" if self.stopped else self._command
            self._command = None
            self._paused_frame = None
            left, self._jobs = list(self._jobs), collections.deque()
        for _, future in left:  # came with the command that resumed the run
            self._answer(future, {"success": False, "error": "The debugged code is not paused"})
        if command == "stop":
            return  # the caller ends the run before this line runs
        self._mode = command
        self._step_frame = frame if command in ("step_over", "step_out") else None
        # Frames entered while nothing wanted their lines may hold the next pause.
        self._trace_stack(frame)

    def _breakpoint_call(self, frame) -> None:
        """``breakpoint()`` called in ``frame`` on the run's thread."""
        if not self._running or self.stopped or not self._is_user_file(frame.f_code.co_filename):
            return
        self._pause(frame, "breakpoint")
        if self.stopped:
            raise RunStopped

    def _run_job(self, function, future) -> None:
        """Runs a job handed over by call_paused on this (the run's) thread."""
        if future.done():  # answered meanwhile (a stop)
            return
        try:
            result = function()
        except BaseException as e:  # whatever the console's code raises is its answer
            self._answer(future, e, failed=True)
        else:
            self._answer(future, result)

    def _answer(self, future, value, failed: bool = False) -> None:
        with self._cond:
            self._open.discard(future)
        try:
            if failed:
                future.set_exception(value)
            else:
                future.set_result(value)
        except concurrent.futures.InvalidStateError:
            pass  # answered already

    def call_paused(self, function) -> Optional[concurrent.futures.Future]:
        """Hands ``function`` to the paused run's thread, which runs it where it
        waits (and so, while paused, as code of the run: the workbook's
        objects, its thread's state); a future of its result, or None when
        the run is not paused. A stop answers the future at once with the
        stop's error, whatever the function still waits for. Callable from
        any thread but the run's."""
        future: concurrent.futures.Future = concurrent.futures.Future()
        with self._cond:
            if self._paused_frame is None or self.stopped:
                return None
            self._jobs.append((function, future))
            self._open.add(future)
            self._cond.notify_all()
        return future

    def _resume(self, command: str) -> None:
        with self._cond:
            self._command = command
            self._cond.notify_all()

    # ---- control, from the loop thread --------------------------------------

    def continue_execution(self) -> None:
        """Run on to the next breakpoint."""
        self._resume("continue")

    def step_over(self) -> None:
        """Run to the next line of the paused function (or of its caller)."""
        self._resume("step_over")

    def step_into(self) -> None:
        """Run to the next line, entering calls."""
        self._resume("step_into")

    def step_out(self) -> None:
        """Run until the paused function returns (or yields) to its caller."""
        self._resume("step_out")

    def stop_debugging(self) -> None:
        """End the session: the paused or running call stops at its next line."""
        self._tracer.stop()  # first: a pause that wakes up sees it
        with self._cond:
            self._cond.notify_all()
            waiting, self._open = list(self._open), set()
            self._jobs.clear()
        for future in waiting:  # an evaluation that still waits ends with the run
            self._answer(future, {"success": False, "error": "The debug session was stopped"})

    stop = stop_debugging

    @property
    def is_paused(self) -> bool:
        return self._paused_frame is not None

    def evaluate_expression(self, expression: str) -> dict:
        """Evaluate ``expression`` in the paused frame, as code written in that
        frame would see its names (comprehensions, generator expressions and
        lambdas included); a name it assigns with ``:=`` is set in the frame.
        A dict with ``success`` and ``result`` (the value's repr, cut only past
        MAX_EVALUATED_REPR characters, with a mark) and ``value_type``, or
        ``error``."""
        frame = self._paused_frame
        if frame is None:
            return {"success": False, "error": "The debugged code is not paused"}
        if threading.get_ident() != self._thread:
            # From another thread: evaluated on the run's own, where it waits.
            future = self.call_paused(lambda: self.evaluate_expression(expression))
            if future is None:
                return {"success": False, "error": "The debugged code is not paused"}
            try:
                return future.result()
            except BaseException as e:
                return {"success": False, "error": f"{type(e).__name__}: {e}"}
        if not isinstance(expression, str):
            return {"success": False, "error": "The expression must be a text"}
        try:
            value = self._evaluate(frame, expression)
            text = repr(value)
        except Exception as e:
            return {"success": False, "error": f"{type(e).__name__}: {e}"}
        return {"success": True, "result": _cut(text, MAX_EVALUATED_REPR), "value_type": type(value).__name__}

    def _evaluate(self, frame, expression: str) -> Any:
        code = compile(expression, "<debug>", "eval")
        f_globals = frame.f_globals
        f_locals = frame.f_locals
        if f_locals is f_globals:  # a module's own code: one namespace already
            return eval(code, f_globals)
        # The frame's globals and a copy of its locals, as a plain debugger
        # evaluates: locals(), dir() and vars() give the frame's own names.
        names = dict(f_locals)
        before = dict(names)
        namespace = f_globals
        if any(isinstance(const, types.CodeType) for const in code.co_consts):
            # Nested scopes of the expression (comprehensions, generator
            # expressions, lambdas) see only its globals: give them the
            # frame's names over the module's, as closures of the frame would.
            namespace = dict(f_globals)
            namespace.update(f_locals)
        outer = dict(namespace) if namespace is not f_globals else None
        value = eval(code, namespace, names)
        # What the expression itself bound (:=) in its namespaces; a global
        # that code it called changed is the module's, not the frame's.
        changed = {name: bound for name, bound in names.items()
                   if name not in before or bound is not before[name]}
        if outer is not None:
            changed.update((name, bound) for name, bound in namespace.items()
                           if name != "__builtins__" and (name not in outer or bound is not outer[name]))
        if changed:
            self._write_locals(frame, changed)
        return value

    @staticmethod
    def _write_locals(frame, values: dict) -> None:
        """Set names of a paused function frame; a later read of its
        ``f_locals`` and the function itself see them."""
        f_locals = frame.f_locals
        for name, value in values.items():
            f_locals[name] = value
        if not _WRITE_THROUGH_LOCALS:
            ctypes.pythonapi.PyFrame_LocalsToFast(ctypes.py_object(frame), ctypes.c_int(0))
