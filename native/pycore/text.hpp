// Texts that users or peers read are formatted by Python's own rules.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace pycore {

namespace py = pybind11;

// repr() of any object, as Python gives it.
inline std::string repr(py::handle o) { return py::repr(o).cast<std::string>(); }

// str() of any object ("{e}" in an f-string).
inline std::string str(py::handle o) { return py::str(o).cast<std::string>(); }

// str.format with Python's rules: format("{} took {:.1f}s", name, seconds).
template <class... Args>
std::string format(const char *fmt, Args &&...args) {
    return py::str(fmt).attr("format")(std::forward<Args>(args)...).template cast<std::string>();
}

// Length of a text in code points (never UTF-8 bytes).
inline Py_ssize_t text_length(py::handle s) { return PyUnicode_GET_LENGTH(s.ptr()); }

}  // namespace pycore
