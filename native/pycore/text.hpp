// Texts that users or peers read are formatted by Python's own rules.
#pragma once

#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

namespace pycore {

namespace py = pybind11;

// A text as UTF-8. A text that UTF-8 cannot carry (one with a lone surrogate,
// as JSON from a peer may hold) comes out with that character escaped
// ("\ud800") instead of failing.
inline std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    if (const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, size);
    PyErr_Clear();
    py::object bytes = py::reinterpret_borrow<py::object>(text).attr("encode")("utf-8", "backslashreplace");
    return bytes.cast<std::string>();
}

// True when a text can be written as UTF-8 (no lone surrogate).
inline bool encodable(py::handle text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) != nullptr) return true;
    PyErr_Clear();
    return false;
}

// A value as a log line or a reply shows it: a text that cannot be encoded by
// its repr, anything else as it is.
inline py::object shown(py::handle o) {
    if (PyUnicode_Check(o.ptr()) && !encodable(o)) return py::repr(o);
    return py::reinterpret_borrow<py::object>(o);
}

// repr() of any object, as Python gives it.
inline std::string repr(py::handle o) { return utf8(py::repr(o)); }

// str() of any object ("{e}" in an f-string).
inline std::string str(py::handle o) { return utf8(py::str(o)); }

namespace detail {
template <class T>
decltype(auto) format_arg(T &&arg) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return shown(arg);
    else
        return std::forward<T>(arg);
}
}  // namespace detail

// str.format with Python's rules: format("{} took {:.1f}s", name, seconds).
// A text argument that cannot be encoded appears as its repr.
template <class... Args>
std::string format(const char *fmt, Args &&...args) {
    return utf8(py::str(fmt).attr("format")(detail::format_arg(std::forward<Args>(args))...));
}

// Length of a text in code points (never UTF-8 bytes).
inline Py_ssize_t text_length(py::handle s) { return PyUnicode_GET_LENGTH(s.ptr()); }

}  // namespace pycore
