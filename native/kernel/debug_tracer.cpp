// The trace function of a debug run's thread. It does what sys.settrace's own
// trampoline does for the debugger's Python tracer (the global function at a
// call, the frame's f_trace at every other event), with two differences:
//
// - An exception out of the Python tracer does not end the thread's tracing
//   (sys.settrace's trampoline switches tracing off when its function raises;
//   a C-level trace function stays).
// - Once the run is stopped, the Python tracer is no longer called: the stop
//   exception is raised at each line of the run's code (every frame above the
//   run's bottom frame, except the package's own code), save while a handler
//   of the stop runs, and at every line once the stop has been swallowed.
//   So at most the handler that caught the stop runs; no further line of the
//   run's own code does, whatever handlers it has, calls or not.
//
// The tracer object is what sys.gettrace() gives meanwhile; called, it is the
// Python tracer, so code that puts it back with sys.settrace goes on as before.
#include <atomic>

#include "kernel/kernel.hpp"

namespace kernel {

namespace {

struct TraceState {
    // Set by stop() on any thread; everything else is the run's thread's own.
    std::atomic<bool> stopped{false};
    bool raised = false;     // the stop has been raised
    bool swallowed = false;  // and then a line ran outside any handler of it
    py::object stop_type;    // the exception class a stop raises
    py::tuple skipped;       // file-name prefixes of code never stopped in
    py::object function;     // the global trace function, while installed
    py::object bottom;       // the frame below the run's own frames, while installed
    py::str f_trace;
    py::str events[8];

    // Whether the thread is handling a stop now (an except or finally block,
    // or a with block's exit, reached by it; or anything these call).
    bool handling_stop(PyThreadState *tstate) const {
        for (_PyErr_StackItem *item = tstate->exc_info; item != nullptr; item = item->previous_item) {
            PyObject *value = item->exc_value;
            if (value != nullptr && PyObject_TypeCheck(value, stop_class())) return true;
        }
        return false;
    }

    PyTypeObject *stop_class() const { return reinterpret_cast<PyTypeObject *>(stop_type.ptr()); }

    bool skipped_code(PyFrameObject *frame) const {
        PyCodeObject *code = PyFrame_GetCode(frame);
        bool hit = false;
        if (PyUnicode_Check(code->co_filename)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(skipped.ptr()) && !hit; ++i)
                hit = PyUnicode_Tailmatch(code->co_filename, PyTuple_GET_ITEM(skipped.ptr(), i), 0, PY_SSIZE_T_MAX,
                                          -1) == 1;
        }
        Py_DECREF(code);
        return hit;
    }

    // An event of a stopped run: -1 with the stop raised, or 0.
    int stop_event(PyFrameObject *frame, int what, PyObject *arg) {
        if (what == PyTrace_EXCEPTION) {
            // A stop raised elsewhere (breakpoint()) counts as raised too.
            if (PyTuple_Check(arg) && PyTuple_GET_SIZE(arg) > 0) {
                PyObject *type = PyTuple_GET_ITEM(arg, 0);
                if (PyType_Check(type) && PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(type), stop_class()))
                    raised = true;
            }
            return 0;
        }
        if (what != PyTrace_LINE || reinterpret_cast<PyObject *>(frame) == bottom.ptr() || skipped_code(frame))
            return 0;
        if (!swallowed) {
            if (handling_stop(PyThreadState_Get())) return 0;
            swallowed = raised;
        }
        raised = true;
        PyErr_SetNone(stop_type.ptr());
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

    DebugTracer(py::object stop_type, py::tuple skipped) {
        state.stop_type = std::move(stop_type);
        state.skipped = std::move(skipped);
        state.f_trace = py::str("f_trace");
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
    state.raised = state.swallowed = false;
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
}

}  // namespace

void add_debug_tracer(py::module_ &m) {
    py::class_<DebugTracer>(m, "_DebugTracer",
                            "The trace function of a debug run's thread: it calls the debugger's Python tracer as "
                            "sys.settrace would, and once stopped raises the stop exception at each line of the "
                            "run's code, save while a handler of the stop runs (until one has swallowed it).")
        .def(py::init([](py::object stop_type, py::tuple skipped) {
                 if (!PyType_Check(stop_type.ptr()) ||
                     !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(stop_type.ptr()),
                                       reinterpret_cast<PyTypeObject *>(PyExc_BaseException)))
                     throw py::type_error("stop_type must be an exception class");
                 for (auto prefix : skipped)
                     if (!PyUnicode_Check(prefix.ptr())) throw py::type_error("skipped must hold texts");
                 return new DebugTracer(std::move(stop_type), std::move(skipped));
             }),
             py::arg("stop_type"), py::arg("skipped"),
             "A tracer whose stop raises `stop_type`, and that never stops in code whose file name starts with one "
             "of the texts in `skipped`.")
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
