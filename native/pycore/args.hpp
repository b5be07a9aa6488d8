// Exact argument checks, done before a function body runs (and so before any
// coroutine object exists). One TypeError text everywhere:
//   Argument 'name' has incorrect type (expected str, got MyStr)
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace pycore {

namespace py = pybind11;

// Raises a Python exception of `type` with `message` (a real Python exception,
// so it keeps its type and a traceback wherever it is caught).
[[noreturn]] inline void raise(PyObject *type, py::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw py::error_already_set();
}
[[noreturn]] inline void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] inline void raise_arg_type(const char *name, const char *expected, py::handle got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

// str, exactly (subclasses refused).
inline py::str arg_str(py::handle o, const char *name) {
    if (!PyUnicode_CheckExact(o.ptr())) raise_arg_type(name, "str", o);
    return py::reinterpret_borrow<py::str>(o);
}
// dict, exactly.
inline py::dict arg_dict(py::handle o, const char *name) {
    if (!PyDict_CheckExact(o.ptr())) raise_arg_type(name, "dict", o);
    return py::reinterpret_borrow<py::dict>(o);
}
// list, exactly.
inline py::list arg_list(py::handle o, const char *name) {
    if (!PyList_CheckExact(o.ptr())) raise_arg_type(name, "list", o);
    return py::reinterpret_borrow<py::list>(o);
}
// set, exactly.
inline py::set arg_set(py::handle o, const char *name) {
    if (!PyAnySet_CheckExact(o.ptr()) || PyFrozenSet_CheckExact(o.ptr())) raise_arg_type(name, "set", o);
    return py::reinterpret_borrow<py::set>(o);
}
// int, exactly: bool and int subclasses are refused.
inline py::int_ arg_int(py::handle o, const char *name) {
    if (!PyLong_CheckExact(o.ptr())) raise_arg_type(name, "int", o);
    return py::reinterpret_borrow<py::int_>(o);
}
// float: any real number, taken as a float; bool and texts are refused.
inline double arg_float(py::handle o, const char *name) {
    if (PyFloat_Check(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
    if (PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr())) {
        double v = PyLong_AsDouble(o.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    static const auto is_real = [](py::handle h) {
        py::object real = py::module_::import("numbers").attr("Real");
        return PyObject_IsInstance(h.ptr(), real.ptr()) == 1;
    };
    if (!PyBool_Check(o.ptr()) && is_real(o)) {
        double v = PyFloat_AsDouble(o.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    raise_arg_type(name, "float", o);
}

// Optional forms: None is accepted and gives an empty optional.
inline std::optional<py::str> arg_opt_str(py::handle o, const char *name) {
    if (o.is_none()) return std::nullopt;
    return arg_str(o, name);
}
inline std::optional<py::dict> arg_opt_dict(py::handle o, const char *name) {
    if (o.is_none()) return std::nullopt;
    return arg_dict(o, name);
}
inline std::optional<py::list> arg_opt_list(py::handle o, const char *name) {
    if (o.is_none()) return std::nullopt;
    return arg_list(o, name);
}

}  // namespace pycore
