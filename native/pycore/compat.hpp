// Small shims over CPython API differences between the versions we build for.
#pragma once

#include <Python.h>

namespace pycore {

// Strong-reference dictionary lookup (PyDict_GetItemRef on 3.13+). Returns 1 and
// a new reference in *result when found, 0 with *result = nullptr when absent,
// -1 with an exception set on error. Never hands out a borrowed reference into
// a dictionary that another thread may change.
inline int dict_get_item_ref(PyObject *dict, PyObject *key, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, result);
#else
    PyObject *item = PyDict_GetItemWithError(dict, key);
    if (item != nullptr) {
        Py_INCREF(item);
        *result = item;
        return 1;
    }
    *result = nullptr;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

}  // namespace pycore
