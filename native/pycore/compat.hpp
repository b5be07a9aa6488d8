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

// Takes the pending exception as one normalised object, its traceback attached
// (PyErr_GetRaisedException on 3.12+). A new reference; nullptr when none is set.
inline PyObject *fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Raises an exception object again (the counterpart of fetch_exception; steals it).
inline void restore_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

// Keeps the pending exception, if any, aside for the guard's scope and sets it
// again when the scope ends: for cleanup (destructors, a lock's release) that
// runs Python code while an error is on its way out.
class ErrorKept {
public:
    ErrorKept() { PyErr_Fetch(&type_, &value_, &trace_); }
    ~ErrorKept() { PyErr_Restore(type_, value_, trace_); }
    ErrorKept(const ErrorKept &) = delete;
    ErrorKept &operator=(const ErrorKept &) = delete;

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *trace_ = nullptr;
};

}  // namespace pycore
