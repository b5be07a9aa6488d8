// The warm-up: one completion on the user-facing package, on a daemon thread
// started at construction, so that the editor's first completion on it finds
// jedi's caches warm.
#include "codesense/codesense.hpp"

namespace codesense {

namespace {

// The warm-up thread's own code is written against the C API with explicit
// references, not pybind11 objects. At interpreter exit, CPython before 3.14
// ends a daemon thread that waits for the interpreter lock by unwinding its
// stack (pthread_exit); destructors of owned references would then release
// objects without the lock while the main thread finalises, and crash it.
// With raw references nothing runs during that unwinding: they are leaked.

// A module global as a new reference; NULL with NameError when unbound.
PyObject *module_global(const char *name) {
    PyObject *key = PyUnicode_FromString(name);
    if (key == nullptr) return nullptr;
    PyObject *value = pycore::module_global(state().module_dict.ptr(), key);
    Py_DECREF(key);
    return value;
}

// logger.<level>(fmt, arg); 0 on success, -1 with an exception set.
int log_one(const char *level, const char *fmt, PyObject *arg) {
    PyObject *result = PyObject_CallMethod(log().object().ptr(), level, "sO", fmt, arg);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

// Builds the script and completes right after "qelvora."; 0 on success,
// -1 with an exception set.
int warm_up(PyObject *self) {
    PyObject *jedi = nullptr, *script_type = nullptr, *project = nullptr, *no_args = nullptr, *kwargs = nullptr;
    PyObject *script = nullptr, *position = nullptr, *completions = nullptr, *drawn = nullptr, *count = nullptr;
    int status = -1;
    do {
        if ((jedi = module_global("jedi")) == nullptr) break;
        if ((script_type = PyObject_GetAttrString(jedi, "Script")) == nullptr) break;
        if ((project = PyObject_GetAttrString(self, "_jedi_project")) == nullptr) break;
        if ((no_args = PyTuple_New(0)) == nullptr) break;
        kwargs = Py_BuildValue("{s:s,s:s,s:O}", "code", "import qelvora\nqelvora.", "path", "<warmup>", "project",
                               project);
        if (kwargs == nullptr) break;
        if ((script = PyObject_Call(script_type, no_args, kwargs)) == nullptr) break;
        if ((position = Py_BuildValue("{s:i,s:i}", "line", 2, "column", 8)) == nullptr) break;
        PyObject *complete = PyObject_GetAttrString(script, "complete");
        if (complete == nullptr) break;
        completions = PyObject_Call(complete, no_args, position);
        Py_DECREF(complete);
        if (completions == nullptr) break;
        if ((drawn = PySequence_List(completions)) == nullptr) break;
        if ((count = PyLong_FromSsize_t(PyList_GET_SIZE(drawn))) == nullptr) break;
        if (log_one("info", "[LSP] Preloaded qelvora module cache (%d completions found)", count) != 0) break;
        status = 0;
    } while (false);
    Py_XDECREF(count);
    Py_XDECREF(drawn);
    Py_XDECREF(completions);
    Py_XDECREF(position);
    Py_XDECREF(script);
    Py_XDECREF(kwargs);
    Py_XDECREF(no_args);
    Py_XDECREF(project);
    Py_XDECREF(script_type);
    Py_XDECREF(jedi);
    return status;
}

// Runs the warm-up holding the jedi lock, as every query does inside jedi.
// Acquiring releases the interpreter lock while it waits.
int warm_up_locked(PyObject *self) {
    PyObject *lock = state().jedi_lock.ptr();
    PyObject *acquired = PyObject_CallMethod(lock, "acquire", nullptr);
    if (acquired == nullptr) return -1;
    Py_DECREF(acquired);
    int status = warm_up(self);
    PyObject *exc = status != 0 ? pycore::fetch_exception() : nullptr;
    PyObject *released = PyObject_CallMethod(lock, "release", nullptr);
    if (released == nullptr) {
        Py_XDECREF(exc);
        return -1;
    }
    Py_DECREF(released);
    if (exc != nullptr) pycore::restore_exception(exc);
    return status;
}

// preload_qelvora_module(self): an Exception is logged as a warning and ends
// the warm-up; there is no retry.
PyObject *preload_qelvora_module(PyObject *, PyObject *self) {
    if (warm_up_locked(self) == 0) Py_RETURN_NONE;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyObject *exc = pycore::fetch_exception();
    int logged = log_one("warning", "[LSP] Failed to preload qelvora module: %s", exc);
    Py_DECREF(exc);
    if (logged != 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef preload_def = {"preload_qelvora_module", &preload_qelvora_module, METH_O,
                           "preload_qelvora_module($self, /)\n--\n\n"
                           "Completes on the user-facing package once, on the calling thread, to warm jedi's caches."};

// How long an interpreter that exits waits for a warm-up still running.
constexpr double EXIT_WAITS_FOR = 10.0;

// A process that exits normally waits a bounded time for the warm-up before
// the interpreter finalises: before 3.14 it would end the thread by
// unwinding its stack, through whatever extension code jedi was running on
// it (an import finder of ours, say), whose owned references are then
// released without the interpreter lock. threading's exit hooks run before
// that, while the thread still runs normally. An interpreter already
// shutting down takes no more hooks.
void wait_at_exit(const py::object &thread) {
    py::object register_at_exit = py::getattr(state().threading, "_register_atexit", py::none());
    if (register_at_exit.is_none()) return;
    try {
        register_at_exit(thread.attr("join"), EXIT_WAITS_FOR);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
}

void preload_qelvora_module_async(py::object self) {
    State &st = state();
    py::object thread = st.threading.attr("Thread")(py::arg("target") = self.attr("preload_qelvora_module"),
                                                     py::arg("name") = "LSP-qelvora-preload",
                                                     py::arg("daemon") = true);
    thread.attr("start")();
    wait_at_exit(thread);
    log().debug("[LSP] Started async qelvora module preloading");
}

}  // namespace

void add_warmup(pycore::ClassBuilder &cls) {
    PyObject *fn = PyCFunction_New(&preload_def, nullptr);
    if (fn == nullptr) throw py::error_already_set();
    cls.attr("preload_qelvora_module", pycore::as_method(py::reinterpret_steal<py::object>(fn)));
    cls.method("preload_qelvora_module_async", &preload_qelvora_module_async, py::arg("self"),
               "Starts the warm-up on a daemon thread and returns at once.");
}

}  // namespace codesense
