// What the files of the bridge share: the module's globals, interned names,
// owned-reference helpers and a lock taken without holding up other threads.
#pragma once

#include <mutex>
#include <string>

#include <pybind11/pybind11.h>

#include "pycore/pycore.hpp"

namespace hostproxy {

namespace py = pybind11;

// Interned texts used as dictionary keys, tags and request fields. Made once
// when the module is first set up and kept for the life of the process.
struct Names {
    // wire value keys and tags
    PyObject *type, *value, *isSpec, *id;
    PyObject *Null, *Bool, *Int, *Float, *String, *Date, *Bytes, *Array, *Dict, *COM_Object,
        *Python_Function;
    // proxy requests and replies
    PyObject *method, *name, *caller, *args, *arg_type, *PLACED, *NAMED;
    PyObject *GET, *GETITEM, *SET, *CALL, *DEL, *dunder_call, *dunder_del;
    PyObject *ok, *result, *error, *message, *requestId, *kind, *request;
    // proxy attributes
    PyObject *_internal_id, *_internal_typeName, *_msg_guid, *_typ, *_internal_cache, *_guid;
    PyObject *Function;
    // module globals
    PyObject *g_messaging, *g_Serializer, *g_OfficeJsObject, *g_OfficeJsArray, *g_OfficeJsDict,
        *g_Context, *g_Excel, *g_internal_names, *g_UNIQUE_TRANSACTION_ID, *g_np, *g_pd, *g_pl,
        *g_HAS_POLARS, *g_HAS_COM, *g_is_com_object, *g_serialize_com_object,
        *g_deserialize_com_object, *g_base64;
    // attribute names used on other objects
    PyObject *send_request_sync, *to_wire, *from_wire, *register_callable, *get_callable;
    PyObject *empty_tuple;
};

const Names &names();
void init_names();

// One module instance: its globals dictionary, read at call time as a Python
// function reads its module's globals.
struct Bridge {
    py::dict globals;
    std::string module_name;  // the __module__ of the classes the module defines
    // Our own Serializer functions: while the class still holds them, nested
    // values are converted natively instead of through a Python call.
    py::object to_wire_fn, from_wire_fn;
    // A module global by name (new reference). NameError when it is not bound.
    py::object global(PyObject *name) const;
    // A module global, or an empty object when it is not bound.
    py::object global_or_null(PyObject *name) const;
};

// References, the truth test and raising: the toolkit's.
using pycore::borrow;
using pycore::list_item_ref;
using pycore::raise;
using pycore::steal;
using pycore::truthy;

// Value of key in a dict-like object as `obj.get(key)` gives it: a plain
// lookup for a dict, the object's own `get` otherwise. None when absent.
py::object get_entry(py::handle obj, PyObject *key);

// Takes a C++ mutex without blocking while attached to the interpreter: when
// the lock is busy the calling thread lets others run Python while it waits.
// Whoever holds one of our locks never calls into Python, so this cannot
// deadlock with the interpreter lock.
inline std::unique_lock<std::mutex> lock_detached(std::mutex &m) {
    std::unique_lock<std::mutex> lock(m, std::try_to_lock);
    if (!lock.owns_lock()) {
        py::gil_scoped_release release;
        lock.lock();
    }
    return lock;
}


// Parts of the module, each set up by its own file (module.cpp calls them in order).
py::object make_serializer(Bridge *b);
py::object make_messaging_class(Bridge *b);
void add_proxy_operations(py::module_ &m, Bridge *b);
py::object make_object_proxy_class(Bridge *b);
py::object make_array_proxy_class(Bridge *b);
py::object make_dict_proxy_class(Bridge *b);
py::object make_transaction_class(Bridge *b);

// A class derived from `cls` for one instance: type(name, (cls,), {"__module__": module}).
py::object class_for_instance(py::handle cls, py::handle name, const char *module);

// Proxy operations, callable from the proxy classes without a Python call.
py::object op_getattr(Bridge *b, py::handle self, py::handle name);
py::object op_getitem(Bridge *b, py::handle self, py::handle index);
void op_setattr(Bridge *b, py::handle self, py::handle name, py::handle value);
py::object op_call(Bridge *b, py::handle self, py::args args, py::kwargs kwargs);
void op_del(Bridge *b, py::handle self);

// A __getattr__ method for a proxy class whose own reading is `slow`, a
// function of (self, name): Python's protocol names that the class does not
// define fail at once with AttributeError, every other name goes to `slow`.
py::object getattr_method(py::object slow, const char *doc);

// The __getattr__ of a proxy whose every other attribute is the add-in's: a
// GET request, with the proxy machinery trimmed from its failure's traceback.
py::object forwarding_getattr(Bridge *b);

// Gives a proxy class the proxies' attribute lookup: what Python's lookup
// for a class with __getattr__ gives, except that a protocol name the class
// and its instance do not have fails at once, as cheaply as on a list.
// Assigning __getattr__ or __getattribute__ on the class later puts Python's
// own lookup back. inherit_proxy_lookup gives it to `sub`, a class made from
// `base` without attributes of its own, when `base` has it.
void use_proxy_lookup(py::handle cls);
void inherit_proxy_lookup(py::handle sub, py::handle base);

// Runs a forwarded proxy operation; an Exception it raises leaves with the
// leading traceback entries of the proxy machinery cut off and without a
// chained cause or shown context.
template <class F>
auto forward_trimmed(Bridge *b, F &&op) -> decltype(op());
void trim_pending_error(Bridge *b, py::error_already_set &e);

template <class F>
auto forward_trimmed(Bridge *b, F &&op) -> decltype(op()) {
    try {
        return op();
    } catch (py::error_already_set &e) {
        trim_pending_error(b, e);  // restores the trimmed exception
        throw py::error_already_set();
    }
}

// The messaging context id (`messaging._guid`) as it is at this moment.
py::object current_guid(Bridge *b);

// Texts of the proxies' messages.
inline constexpr const char *STALE_TEXT = "Excel Object used after messaging context was stopped";

}  // namespace hostproxy
