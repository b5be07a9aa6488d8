// What a caught C++ exception carries, for code that keeps an exception_ptr
// (a coroutine cannot co_await inside a catch block, so it keeps the failure
// and looks at it afterwards).
#pragma once

#include <exception>
#include <string>

#include <pybind11/pybind11.h>
#include <frameobject.h>

#include "pycore/compat.hpp"
#include "pycore/text.hpp"

namespace pycore {

namespace py = pybind11;

// The exception's text ("{e}"); an exception without a text is named by its type.
inline std::string exception_text(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set &e) {
        std::string text = str(e.value());
        if (text.empty()) text = str(py::type::of(e.value()).attr("__name__"));
        return text;
    } catch (std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Whether it is an ordinary failure (an Exception, or a C++ error) rather than
// a cancellation or an exit, which must pass on.
inline bool is_ordinary_exception(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set &e) {
        return e.matches(PyExc_Exception);
    } catch (...) {
        return true;
    }
}

// The Python exception object it carries, or None.
inline py::object exception_object(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set &e) {
        return e.value();
    } catch (...) {
        return py::none();
    }
}

// The exception object of a caught Python error, with the traceback it was
// caught with attached, as `except ... as e` gives it (older Pythons keep that
// traceback apart from the object when the error is fetched).
inline py::object caught_exception(const py::error_already_set &e) {
    py::object exc = e.value();
    if (e.trace()) PyException_SetTraceback(exc.ptr(), e.trace().ptr());
    return exc;
}

// Gives an exception raised and caught in C++ (which has no traceback) an
// entry for the C++ step that raised it, as CPython does for its own C
// functions: `File "{filename}", line {lineno}, in {funcname}`. The entry is
// added in front of any traceback the exception already has. When the entry
// cannot be built, the exception is left as it was.
inline void add_traceback_entry(py::handle exc, const char *funcname, const char *filename, int lineno) {
    PyObject *code = reinterpret_cast<PyObject *>(PyCode_NewEmpty(filename, funcname, lineno));
    PyObject *globals = code == nullptr ? nullptr : PyDict_New();
    PyFrameObject *frame = globals == nullptr ? nullptr
                                              : PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code),
                                                            globals, nullptr);
    Py_XDECREF(globals);
    Py_XDECREF(code);
    if (frame == nullptr) {
        PyErr_Clear();
        return;
    }
    // The entry's line is the empty code's first line (a frame that has not
    // run an instruction reports that line).
    restore_exception(Py_NewRef(exc.ptr()));
    if (PyTraceBack_Here(frame) < 0) PyErr_Clear();
    Py_DECREF(frame);
    PyObject *back = fetch_exception();
    Py_XDECREF(back);
}

}  // namespace pycore
