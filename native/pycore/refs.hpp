// References to Python objects from the C API, written once for every module:
// owning a new reference, borrowing one, the truth test, walking a list that
// may change, and a module global by name.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pycore/compat.hpp"

namespace pycore {

namespace py = pybind11;

// Owned reference from a new-reference C API result; throws when it is null.
inline py::object steal(PyObject *o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}
inline py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

// bool(o), raising what the truth test raises.
inline bool truthy(py::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// Item i of a list as a new reference, or null when i is past its end (the
// list may shrink while it is walked).
inline PyObject *list_item_ref(PyObject *list, Py_ssize_t i) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *item = PyList_GetItemRef(list, i);
    if (item == nullptr) PyErr_Clear();
    return item;
#else
    if (i >= PyList_GET_SIZE(list)) return nullptr;
    PyObject *item = PyList_GET_ITEM(list, i);
    Py_INCREF(item);
    return item;
#endif
}

// A module global by name from the module's dict: a new reference, or null
// (no exception set) when the name is not bound; -1-style failures throw.
inline PyObject *module_global_or_null(PyObject *module_dict, PyObject *name) {
    PyObject *found = nullptr;
    if (dict_get_item_ref(module_dict, name, &found) < 0) throw py::error_already_set();
    return found;
}

// The same, NameError (as Python words it) when the name is not bound. Runs
// on the C API only, so that it also serves code that holds raw references.
// Returns null with the exception set instead of throwing.
inline PyObject *module_global(PyObject *module_dict, PyObject *name) {
    PyObject *found = nullptr;
    int rc = dict_get_item_ref(module_dict, name, &found);
    if (rc == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return rc == 1 ? found : nullptr;
}

// A module global by name, NameError when it is not bound: the throwing form
// for pybind11 code.
inline py::object module_global(py::handle module_dict, const char *name) {
    py::str key(name);
    PyObject *found = module_global(module_dict.ptr(), key.ptr());
    if (found == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
}

// `from package import name`: imports submodules named in the from-list, and
// turns a missing attribute into ImportError, as the statement does.
inline py::object from_import(const char *package, const char *name) {
    py::tuple fromlist = py::make_tuple(py::str(name));
    PyObject *mod = PyImport_ImportModuleLevel(package, nullptr, nullptr, fromlist.ptr(), 0);
    if (mod == nullptr) throw py::error_already_set();
    py::object module = py::reinterpret_steal<py::object>(mod);
    PyObject *value = PyObject_GetAttrString(module.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, package);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// The package a dotted module name lies in ("" for a top-level name).
inline std::string parent_of(const std::string &dotted) {
    auto dot = dotted.rfind('.');
    return dot == std::string::npos ? std::string() : dotted.substr(0, dot);
}

}  // namespace pycore
