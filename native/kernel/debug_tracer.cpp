// The trace function of a debug run's thread. It does what sys.settrace's own
// trampoline does for the debugger's Python tracer (the global function at a
// call, the frame's f_trace at every other event), with two differences:
//
// - An exception out of the Python tracer does not end the thread's tracing
//   (sys.settrace's trampoline switches tracing off when its function raises;
//   a C-level trace function stays).
// - Once the run is stopped, the Python tracer is no longer called: the stop
//   exception is raised at each line of the run's code (every frame above the
//   run's bottom frame, except the package's own code; and while an event loop
//   runs on the thread, except library code, the standard library's and
//   installed packages': the loop has to go on running the cleanup that the
//   run's coroutines await, and a stop raised in its own machinery would end it
//   with their tasks pending for good), save in cleanup: while a handler of
//   this run's stop runs (an except or finally block, or a with block's exit,
//   reached by it, and whatever they call), and while a with block's exit or a
//   finally body runs on the way out of its block, without an exception or with
//   another one (and whatever it calls, wherever in the body the run was
//   paused), and while a generator or coroutine is being closed (a handler of
//   GeneratorExit: the finally of a generator that a stopped frame was reading,
//   closed as the stop leaves that frame, and whatever it calls). A frame whose
//   handler swallowed the stop (a line of it ran outside any handler after the
//   stop was raised) gets the stop at every line, its own handlers included;
//   its with exits still run. So the cleanup the user wrote runs to its end in
//   every frame on the stack, and no further line of the run's own code does,
//   whatever handlers it has, calls or not.
//
// A stop is never raised at the first instruction of an exception handler
// (the one that makes the exception being handled the thread's current one):
// the handler's own clean-up then takes the exception it was handling for the
// thread's previous one and leaves it in the thread's exception state for
// good, where every later run would find it. The stop waits for the next
// instruction instead (opcode events of that frame, until then).
//
// The tracer object is what sys.gettrace() gives meanwhile; called, it is the
// Python tracer, so code that puts it back with sys.settrace goes on as before.
#include <algorithm>
#include <atomic>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/kernel.hpp"

namespace kernel {

namespace {

// Byte offsets [first, last] of the instructions of one code object that
// run cleanup outside the handlers of an exception: a with statement's exit
// (the __exit__ call of the normal way out: three None arguments and the call,
// and the await of an async with's result; and the call of the exceptional
// way, from the call to the test of its result), and a finally body on
// either way out. A span covers its last instruction's inline caches: a frame
// that has called a Python function reports the call's last cache as its
// instruction.
struct Span {
    int first, last;
    bool in_handler;  // a finally body's copy for the exceptional way out
};
using Spans = std::vector<Span>;

Spans cleanup_spans(PyCodeObject *code) {
    static auto *dis = new py::object(py::module_::import("dis"));  // leaked on purpose
    py::object get_instructions = dis->attr("get_instructions");
    std::vector<std::pair<std::string, py::object>> ops;  // opname, argval
    std::vector<int> offsets;
    py::handle code_object(reinterpret_cast<PyObject *>(code));
    for (auto instruction : get_instructions(code_object)) {
        ops.emplace_back(py::str(instruction.attr("opname")).cast<std::string>(), instruction.attr("argval"));
        offsets.push_back(instruction.attr("offset").cast<int>());
    }
    auto none_constant = [&](size_t i) { return i < ops.size() && ops[i].first == "LOAD_CONST" && ops[i].second.is_none(); };
    auto named = [&](size_t i, const char *name) { return i < ops.size() && ops[i].first == name; };
    // The last instruction from `i` on before one that `until` accepts (the end of an awaited exit's await loop).
    auto last_before = [&](size_t i, auto until) {
        while (i + 1 < ops.size() && !until(ops[i + 1].first)) ++i;
        return i;
    };
    // The last byte of instruction `i`, its inline caches included.
    const int size = offsets.empty() ? 0 : offsets.back() + 2;
    auto end_of = [&](size_t i) { return (i + 1 < offsets.size() ? offsets[i + 1] : size) - 1; };
    Spans spans;
    for (size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].first == "WITH_EXCEPT_START") {
            size_t last = last_before(i, [](const std::string &op) { return op.rfind("POP_JUMP", 0) == 0; });
            spans.push_back({offsets[i], end_of(last), false});
        } else if (none_constant(i) && none_constant(i + 1) && none_constant(i + 2)) {
            size_t call = i + 3;
            if (named(call, "PRECALL")) ++call;
            if (!named(call, "CALL")) continue;
            size_t last = call;
            if (named(call + 1, "GET_AWAITABLE"))
                last = last_before(call + 1, [](const std::string &op) { return op == "POP_TOP"; });
            spans.push_back({offsets[i], end_of(last), false});
            i = last;
        }
    }
    // The compiler writes a finally body twice, once for each way out: the
    // normal way's copy is the instructions outside every handler on a line
    // that a handler's own code has (except bodies exist in handlers only; a
    // with statement's line is left out: its entry is no cleanup, and its
    // exits have their spans above); the exceptional way's copy is a handler
    // of its own, up to its clean-up.
    std::vector<int> line_at(size, -1);
    py::object lines = code_object.attr("co_lines")();
    for (auto entry : lines) {
        py::tuple range = py::reinterpret_borrow<py::tuple>(entry);
        if (range[2].is_none()) continue;
        for (int offset = range[0].cast<int>(); offset < std::min(range[1].cast<int>(), size); ++offset)
            line_at[offset] = range[2].cast<int>();
    }
    std::vector<bool> in_handler(size, false), in_finally_handler(size, false);
    std::set<int> handler_lines, with_lines;
    py::object entries = dis->attr("Bytecode")(code_object).attr("exception_entries");
    for (auto entry : entries) {
        int start = entry.attr("start").cast<int>(), end = std::min(entry.attr("end").cast<int>(), size);
        int target = std::min(entry.attr("target").cast<int>(), size);
        auto at = std::find(offsets.begin(), offsets.end(), start);
        if (at == offsets.end() || ops[at - offsets.begin()].first != "PUSH_EXC_INFO") continue;  // a handler's own range
        for (int offset = start; offset < end; ++offset) in_handler[offset] = true;
        // A finally body's handler runs the body at once; an except clause
        // first drops the exception (a bare except) or matches it.
        size_t i = at - offsets.begin() + 1;
        bool except_clause = i < ops.size() && ops[i].first == "POP_TOP";
        for (; i < ops.size() && !except_clause; ++i) {
            const std::string &op = ops[i].first;
            if (op == "CHECK_EXC_MATCH" || op == "CHECK_EG_MATCH") except_clause = true;
            else if (op == "POP_TOP" || op == "PUSH_EXC_INFO" || op == "RERAISE" || op == "POP_EXCEPT" ||
                     op.rfind("RETURN", 0) == 0)
                break;
        }
        // Its whole copy, nested handlers included, lies before the handler's own clean-up.
        if (!except_clause)
            for (int offset = start; offset < target; ++offset) in_finally_handler[offset] = true;
    }
    for (size_t i = 0; i < ops.size(); ++i) {
        int line = line_at[offsets[i]];
        if (line < 0) continue;
        if (ops[i].first == "BEFORE_WITH" || ops[i].first == "BEFORE_ASYNC_WITH") with_lines.insert(line);
        if (in_handler[offsets[i]] && ops[i].first != "PUSH_EXC_INFO") handler_lines.insert(line);
    }
    for (size_t i = 0; i < ops.size(); ++i) {
        int line = line_at[offsets[i]];
        if (in_finally_handler[offsets[i]]) {
            if (ops[i].first != "PUSH_EXC_INFO") spans.push_back({offsets[i], end_of(i), true});
        } else if (line >= 0 && !in_handler[offsets[i]] && handler_lines.count(line) && !with_lines.count(line)) {
            spans.push_back({offsets[i], end_of(i), false});
        }
    }
    return spans;
}

struct TraceState {
    // Set by stop() on any thread; everything else is the run's thread's own.
    std::atomic<bool> stopped{false};
    bool raised = false;  // the stop has been raised
    py::object stop_type;  // the exception class a stop raises
    py::tuple skipped;     // file-name prefixes of code never stopped in
    py::tuple library;     // ... and of code not stopped in while an event loop runs
    py::object running_loop;  // the thread's running event loop, or None, when called
    py::object function;   // the global trace function, while installed
    py::object bottom;     // the frame below the run's own frames, while installed
    py::set stops;         // the stop instances of this run, raised by it
    py::set swallowed;     // frames whose handler swallowed the stop
    py::list opcode_traced;  // frames given opcode events at a handler's entry
    // code object -> (the code, its cleanup spans), while installed
    std::unordered_map<PyObject *, std::pair<py::object, Spans>> cleanup;
    int push_exc_info = -1;  // the opcode that enters an exception handler
    py::str f_trace, f_trace_opcodes;
    py::str events[8];

    // Whether the thread is handling this run's stop now (an except or
    // finally block, or a with block's exit, reached by it; or anything
    // these call), or the GeneratorExit of a generator or coroutine being
    // closed: the cleanup of a frame that is no longer on the stack.
    bool handling_stop(PyThreadState *tstate) const {
        for (_PyErr_StackItem *item = tstate->exc_info; item != nullptr; item = item->previous_item) {
            PyObject *value = item->exc_value;
            if (value == nullptr) continue;
            if (PyObject_TypeCheck(value, stop_class()) && PySet_Contains(stops.ptr(), value) == 1) return true;
            if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject *>(PyExc_GeneratorExit))) return true;
        }
        return false;
    }

    PyTypeObject *stop_class() const { return reinterpret_cast<PyTypeObject *>(stop_type.ptr()); }

    static bool code_under(PyFrameObject *frame, const py::tuple &prefixes) {
        PyCodeObject *code = PyFrame_GetCode(frame);
        bool hit = false;
        if (PyUnicode_Check(code->co_filename)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(prefixes.ptr()) && !hit; ++i)
                hit = PyUnicode_Tailmatch(code->co_filename, PyTuple_GET_ITEM(prefixes.ptr(), i), 0, PY_SSIZE_T_MAX,
                                          -1) == 1;
        }
        Py_DECREF(code);
        return hit;
    }

    bool skipped_code(PyFrameObject *frame) const {
        if (code_under(frame, skipped)) return true;
        if (running_loop.is_none() || !code_under(frame, library)) return false;
        // Library code: skipped while an event loop runs on the thread.
        PyObject *loop = PyObject_CallNoArgs(running_loop.ptr());
        if (loop == nullptr) throw py::error_already_set();
        bool running = loop != Py_None;
        Py_DECREF(loop);
        return running;
    }

    // Whether the frame is about to enter an exception handler.
    bool at_handler_entry(PyFrameObject *frame) const {
        int lasti = PyFrame_GetLasti(frame);
        if (lasti < 0) return false;
        PyCodeObject *code = PyFrame_GetCode(frame);
        PyObject *bytes = PyCode_GetCode(code);
        Py_DECREF(code);
        if (bytes == nullptr) throw py::error_already_set();
        bool entry = lasti < PyBytes_GET_SIZE(bytes) &&
                     static_cast<unsigned char>(PyBytes_AS_STRING(bytes)[lasti]) == push_exc_info;
        Py_DECREF(bytes);
        return entry;
    }

    // Whether the frame runs a with block's exit or a finally body now (in a
    // frame that swallowed the stop, only on the normal way out).
    bool in_cleanup(PyFrameObject *frame) {
        int lasti = PyFrame_GetLasti(frame);
        if (lasti < 0) return false;
        PyCodeObject *code = PyFrame_GetCode(frame);
        py::object held = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(code));
        auto found = cleanup.find(held.ptr());
        if (found == cleanup.end()) found = cleanup.emplace(held.ptr(), std::make_pair(held, cleanup_spans(code))).first;
        for (const Span &span : found->second.second)
            if (span.first <= lasti && lasti <= span.last)
                return !span.in_handler || PySet_Contains(swallowed.ptr(), reinterpret_cast<PyObject *>(frame)) != 1;
        return false;
    }

    // Whether a with block's exit or a finally body runs in the frame or in
    // one of the run's frames below it.
    bool in_cleanup_call(PyFrameObject *frame) {
        py::object f = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(frame));
        while (f && !f.is(bottom)) {
            if (in_cleanup(reinterpret_cast<PyFrameObject *>(f.ptr()))) return true;
            f = py::reinterpret_steal<py::object>(
                reinterpret_cast<PyObject *>(PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(f.ptr()))));
        }
        return false;
    }

    void trace_opcodes(PyFrameObject *frame, bool on) {
        py::handle f(reinterpret_cast<PyObject *>(frame));
        if (PyObject_SetAttr(f.ptr(), f_trace_opcodes.ptr(), on ? Py_True : Py_False) < 0)
            throw py::error_already_set();
        if (on) opcode_traced.append(f);
    }

    // An event of a stopped run: -1 with the stop raised, or 0.
    int stop_event(PyFrameObject *frame, int what, PyObject *arg) {
        try {
            return stop_event_or_throw(frame, what, arg);
        } catch (py::error_already_set &e) {
            e.restore();
            return -1;
        }
    }

    int stop_event_or_throw(PyFrameObject *frame, int what, PyObject *arg) {
        if (what == PyTrace_EXCEPTION) {
            // A stop raised elsewhere (breakpoint()) counts as raised too.
            if (PyTuple_Check(arg) && PyTuple_GET_SIZE(arg) > 1) {
                PyObject *value = PyTuple_GET_ITEM(arg, 1);
                if (PyObject_TypeCheck(value, stop_class())) {
                    if (PySet_Add(stops.ptr(), value) < 0) throw py::error_already_set();
                    raised = true;
                }
            }
            return 0;
        }
        if ((what != PyTrace_LINE && what != PyTrace_OPCODE) || reinterpret_cast<PyObject *>(frame) == bottom.ptr() ||
            skipped_code(frame))
            return 0;
        if (at_handler_entry(frame)) {
            if (what == PyTrace_LINE) trace_opcodes(frame, true);  // decided at the handler's next instruction
            return 0;
        }
        if (what == PyTrace_OPCODE) trace_opcodes(frame, false);
        if (in_cleanup_call(frame)) return 0;
        bool swallowed_here = PySet_Contains(swallowed.ptr(), reinterpret_cast<PyObject *>(frame)) == 1;
        if (!swallowed_here) {
            if (handling_stop(PyThreadState_Get())) return 0;
            // A line outside any handler after the stop was raised: swallowed here.
            if (raised && PySet_Add(swallowed.ptr(), reinterpret_cast<PyObject *>(frame)) < 0)
                throw py::error_already_set();
        }
        raised = true;
        py::object stop = stop_type();
        if (PySet_Add(stops.ptr(), stop.ptr()) < 0) throw py::error_already_set();
        PyErr_SetObject(stop_type.ptr(), stop.ptr());
        return -1;
    }

    // sys.settrace's dispatch to the Python tracer.
    int forward(PyFrameObject *frame, int what, PyObject *arg) {
        PyObject *callback;
        if (what == PyTrace_CALL) {
            callback = Py_NewRef(function.ptr());
        } else {
            callback = PyObject_GetAttr(reinterpret_cast<PyObject *>(frame), f_trace.ptr());
            if (callback == nullptr) return -1;
            if (callback == Py_None) {
                Py_DECREF(callback);
                return 0;
            }
        }
#if PY_VERSION_HEX < 0x030D0000
        // The tracer reads and writes the frame's variables through f_locals.
        if (PyFrame_FastToLocalsWithError(frame) < 0) {
            Py_DECREF(callback);
            return -1;
        }
#endif
        PyObject *args[3] = {reinterpret_cast<PyObject *>(frame), events[what].ptr(), arg != nullptr ? arg : Py_None};
        PyObject *result = PyObject_Vectorcall(callback, args, 3, nullptr);
#if PY_VERSION_HEX < 0x030D0000
        PyFrame_LocalsToFast(frame, 1);
#endif
        int err = result == nullptr ? -1 : 0;
        if (result != nullptr && result != Py_None && result != callback)  // the same one: no store
            err = PyObject_SetAttr(reinterpret_cast<PyObject *>(frame), f_trace.ptr(), result);
        Py_DECREF(callback);
        Py_XDECREF(result);
        return err;
    }
};

struct DebugTracer {
    TraceState state;

    DebugTracer(py::object stop_type, py::tuple skipped, py::tuple library, py::object running_loop) {
        state.stop_type = std::move(stop_type);
        state.skipped = std::move(skipped);
        state.library = std::move(library);
        state.running_loop = std::move(running_loop);
        state.f_trace = py::str("f_trace");
        state.f_trace_opcodes = py::str("f_trace_opcodes");
        state.push_exc_info = py::module_::import("opcode").attr("opmap")["PUSH_EXC_INFO"].cast<int>();
        const char *names[8] = {"call", "exception", "line", "return", "c_call", "c_exception", "c_return",
                                "opcode"};
        for (int i = 0; i < 8; ++i) state.events[i] = py::str(names[i]);
    }
};

// The state of the tracer installed on this thread, if any.
thread_local TraceState *installed_here = nullptr;

// The thread's trace function; its object is the DebugTracer (what
// sys.gettrace() gives while it is installed).
int trace(PyObject *, PyFrameObject *frame, int what, PyObject *arg) {
    TraceState *here = installed_here;
    if (here == nullptr) return 0;
    TraceState &state = *here;
    if (state.stopped.load()) return state.stop_event(frame, what, arg);
    if (what < 0 || what > PyTrace_OPCODE) return 0;
    if (state.forward(frame, what, arg) < 0) return -1;
    // A stop that came while the tracer paused here: this line does not run.
    if (state.stopped.load()) return state.stop_event(frame, what, arg);
    return 0;
}

void install(py::object self, py::object function, py::object bottom) {
    TraceState &state = self.cast<DebugTracer &>().state;
    state.function = std::move(function);
    state.bottom = std::move(bottom);
    state.raised = false;
    installed_here = &state;
    PyEval_SetTrace(trace, self.ptr());  // holds a reference to the tracer while installed
}

void uninstall(DebugTracer &tracer) {
    PyEval_SetTrace(nullptr, nullptr);
    TraceState &state = tracer.state;
    if (installed_here == &state) installed_here = nullptr;
    // Nothing of the run is kept: the tracer outlives it with its debugger.
    state.function = py::object();
    state.bottom = py::object();
    for (auto frame : state.opcode_traced) frame.attr("f_trace_opcodes") = false;  // a generator's may live on
    state.opcode_traced = py::list();
    state.stops = py::set();
    state.swallowed = py::set();
    std::unordered_map<PyObject *, std::pair<py::object, Spans>> cleanup;
    std::swap(cleanup, state.cleanup);
}

}  // namespace

void add_debug_tracer(py::module_ &m) {
    py::class_<DebugTracer>(m, "_DebugTracer",
                            "The trace function of a debug run's thread: it calls the debugger's Python tracer as "
                            "sys.settrace would, and once stopped raises the stop exception at each line of the "
                            "run's code, save in the cleanup of with blocks and handlers of the stop (see the file's notes).")
        .def(py::init([](py::object stop_type, py::tuple skipped, py::tuple library, py::object running_loop) {
                 if (!PyType_Check(stop_type.ptr()) ||
                     !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(stop_type.ptr()),
                                       reinterpret_cast<PyTypeObject *>(PyExc_BaseException)))
                     throw py::type_error("stop_type must be an exception class");
                 for (auto prefix : skipped)
                     if (!PyUnicode_Check(prefix.ptr())) throw py::type_error("skipped must hold texts");
                 for (auto prefix : library)
                     if (!PyUnicode_Check(prefix.ptr())) throw py::type_error("library must hold texts");
                 if (!running_loop.is_none() && !PyCallable_Check(running_loop.ptr()))
                     throw py::type_error("running_loop must be callable or None");
                 return new DebugTracer(std::move(stop_type), std::move(skipped), std::move(library),
                                        std::move(running_loop));
             }),
             py::arg("stop_type"), py::arg("skipped"), py::arg("library") = py::tuple(),
             py::arg("running_loop") = py::none(),
             "A tracer whose stop raises `stop_type`, and that never stops in code whose file name starts with one "
             "of the texts in `skipped`, nor, while `running_loop()` gives the thread's running event loop (not "
             "None), in code whose file name starts with one of the texts in `library`.")
        .def("install", &install, py::arg("function"), py::arg("bottom"),
             "Traces the calling thread with `function` (as sys.settrace) above the frame `bottom`.")
        .def("uninstall", &uninstall, "Ends the calling thread's tracing and lets go of the run.")
        .def("stop", [](DebugTracer &t) { t.state.stopped.store(true); },
             "Stops the run at its next line; callable from any thread.")
        .def_property_readonly(
            "stopped",
            py::cpp_function([](DebugTracer &t) { return t.state.stopped.load(); }, py::arg("self")),
            "True once stop() has been called.")
        .def("__call__",
             [](DebugTracer &t, py::object frame, py::object event, py::object arg) -> py::object {
                 // Put back with sys.settrace(sys.gettrace()): the Python tracer, as before.
                 if (!t.state.function) return py::none();
                 return t.state.function(frame, event, arg);
             },
             py::arg("frame"), py::arg("event"), py::arg("arg"),
             "The debugger's Python tracer, for code that installs what sys.gettrace() gave with sys.settrace.");
}

}  // namespace kernel
