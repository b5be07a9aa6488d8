// Shared declarations of the language-services module: module state, the
// helpers every concern uses, and each concern's entry point.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "pycore/pycore.hpp"

namespace codesense {

namespace py = pybind11;

// Python objects the module needs, looked up once at import. Leaked on
// purpose: static Python objects must not be destroyed after the interpreter.
struct State {
    py::object module_dict;  // the module's globals
    pycore::Logger logger;

    // Standard library modules; their functions are looked up when used, the
    // way a module-level `tempfile.TemporaryDirectory()` would be.
    py::object builtins, os, os_path, tempfile, threading;
};

State &state();

inline const pycore::Logger &log() { return state().logger; }

// A module global, looked up when used (as a Python function body would):
// `jedi`, `PYLSP_AVAILABLE`, `__file__`, ... NameError when it is not bound.
py::object global(const char *name);

// logger.<level>(fmt, *args): the record keeps its %-style arguments, and
// logging formats them only when a handler takes the record.
template <class... A>
void log_args(const char *level, const char *fmt, A &&...args) {
    log().object().attr(level)(py::str(fmt), std::forward<A>(args)...);
}

// Runs body(); an Exception raised in it (a Python one, or a C++ one turned
// into the Python exception pybind11 would raise) is handed to on_error as
// the exception object. A BaseException that is not an Exception (SystemExit,
// KeyboardInterrupt) and a thread's forced unwinding pass through.
template <class Body, class OnError>
void guarded(Body &&body, OnError &&on_error) {
    py::object exc;
    try {
        body();
        return;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        exc = e.value();
        // Keep the traceback with the exception object (for exc_info).
        PyObject *tb = PyException_GetTraceback(exc.ptr());
        if (tb != nullptr) Py_DECREF(tb);
        else if (e.trace()) PyException_SetTraceback(exc.ptr(), e.trace().ptr());
    } catch (py::builtin_exception &e) {
        e.set_error();
        exc = py::error_already_set().value();
    } catch (std::exception &e) {
        py::set_error(PyExc_RuntimeError, e.what());
        exc = py::error_already_set().value();
    }
    on_error(exc);
}

// Concern by concern: each adds its methods to the CodeSense class.
void add_lifecycle(pycore::ClassBuilder &cls);     // __init__, cleanup, set_workspace
void add_warmup(pycore::ClassBuilder &cls);        // preload_qelvora_module(_async)
void add_project(pycore::ClassBuilder &cls);       // update_sys_paths
void add_module_files(pycore::ClassBuilder &cls);  // _is_module_name, sync_modules, delete_module
void add_hover_mode(pycore::ClassBuilder &cls);    // set_hover_mode

}  // namespace codesense
