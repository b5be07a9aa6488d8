// The five proxy operations: every remote read, item read, write, call and
// release of a proxy becomes one request through `messaging.send_request_sync`.
#include <functional>

#include "hostproxy/bridge.hpp"

namespace hostproxy {

namespace {

// Whether `name` is one of the given local attribute names.
bool is_local(PyObject *name, std::initializer_list<PyObject *> local) {
    for (PyObject *candidate : local) {
        if (name == candidate) return true;
        int eq = PyUnicode_Compare(name, candidate);
        if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (eq == 0) return true;
    }
    return false;
}

// Whether `name` is a Python protocol name such as `__array__`: it begins and
// ends with two underscores (that do not overlap). No add-in object has such
// a property; these names are Python's own probes and stay local.
bool is_protocol_name(PyObject *name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n < 4) return false;
    const int kind = PyUnicode_KIND(name);
    const void *data = PyUnicode_DATA(name);
    for (Py_ssize_t i : {Py_ssize_t(0), Py_ssize_t(1), n - 2, n - 1})
        if (PyUnicode_READ(kind, data, i) != '_') return false;
    return true;
}

// The plain lookup (type, then instance), NULL without an exception when
// it finds nothing.
PyObject *plain_lookup(PyObject *self, PyObject *name) {
#if PY_VERSION_HEX < 0x030D0000
    return _PyObject_GenericGetAttrWithDict(self, name, nullptr, 1);
#else
    PyObject *found = PyObject_GenericGetAttr(self, name);
    if (found == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return found;
#endif
}

// The text of AttributeError for a missing attribute, as Python words it
// (new reference). Formatting it costs many times a miss on a list, and
// probes repeat the same few names on classes of the same few names: the
// texts are kept, up to a bound (type names come from the add-in).
PyObject *missing_text(PyObject *type_name, PyObject *name) {
    static PyObject *const texts = PyDict_New();  // name -> {type name -> text}; kept for the process
    constexpr Py_ssize_t MAX_NAMES = 64, MAX_TYPES = 16;
    PyObject *by_type = nullptr, *text = nullptr;
    if (texts != nullptr && PyUnicode_CheckExact(type_name)) {
        if (pycore::dict_get_item_ref(texts, name, &by_type) < 0) return nullptr;
        if (by_type != nullptr && pycore::dict_get_item_ref(by_type, type_name, &text) < 0) {
            Py_DECREF(by_type);
            return nullptr;
        }
    }
    if (text == nullptr) {
        text = PyUnicode_FromFormat("'%U' object has no attribute '%U'", type_name, name);
        if (text != nullptr && texts != nullptr && PyUnicode_CheckExact(type_name)) {
            if (by_type == nullptr && PyDict_GET_SIZE(texts) < MAX_NAMES) {
                by_type = PyDict_New();
                if (by_type != nullptr && PyDict_SetItem(texts, name, by_type) < 0) Py_CLEAR(by_type);
            }
            if (by_type != nullptr && PyDict_GET_SIZE(by_type) < MAX_TYPES &&
                PyDict_SetItem(by_type, type_name, text) < 0)
                Py_CLEAR(text);
        }
    }
    Py_XDECREF(by_type);
    return text;
}

// AttributeError with Python's own text for a missing attribute.
PyObject *no_attribute(PyObject *self, PyObject *name) {
    PyObject *type_name = PyType_GetName(Py_TYPE(self));
    if (type_name == nullptr) return nullptr;
    PyObject *text = missing_text(type_name, name);
    Py_DECREF(type_name);
    if (text == nullptr) return nullptr;
    PyErr_SetObject(PyExc_AttributeError, text);
    Py_DECREF(text);
    return nullptr;
}

// The body of a proxy class's __getattr__, which Python calls once the
// ordinary lookup has found nothing. A protocol name that the class does not
// define fails at once, without a Python call in between: numpy asks each
// row of a range for `__array_struct__`, `__array_interface__` and
// `__array__`, `copy.deepcopy` asks for `__deepcopy__`, and each such miss
// must cost what it costs on a list. A dict proxy's key of that name, and
// every other name, go to `slow`, the class's own reading (self, name).
PyObject *quick_getattr(PyObject *slow, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs == 2 && PyUnicode_CheckExact(args[1]) && is_protocol_name(args[1])) {
        PyObject *self = args[0], *name = args[1];
        int key = PyDict_Check(self) ? PyDict_Contains(self, name) : 0;
        if (key < 0) return nullptr;
        if (key == 0 && _PyType_Lookup(Py_TYPE(self), name) == nullptr) return no_attribute(self, name);
    }
    return PyObject_Vectorcall(slow, args, static_cast<size_t>(nargs), nullptr);
}

PyMethodDef quick_getattr_def = {"__getattr__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&quick_getattr)),
                                 METH_FASTCALL, nullptr};

// The attribute lookup of the proxy classes, in place of the one Python
// gives a class with __getattr__: the plain lookup, then a protocol name
// fails at once (no method object is made or called for it), then the
// class's __getattr__ as Python would call it.
PyObject *proxy_getattro(PyObject *self, PyObject *name) {
    PyObject *found = plain_lookup(self, name);
    if (found != nullptr || PyErr_Occurred()) return found;
    if (PyUnicode_CheckExact(name) && is_protocol_name(name)) {
        int key = PyDict_Check(self) ? PyDict_Contains(self, name) : 0;
        if (key < 0) return nullptr;
        if (key == 0) return no_attribute(self, name);
    }
    static PyObject *const getattr_name = PyUnicode_InternFromString("__getattr__");  // kept for the process
    if (getattr_name == nullptr) return nullptr;
    PyObject *getattr = _PyType_Lookup(Py_TYPE(self), getattr_name);
    if (getattr == nullptr) return no_attribute(self, name);
    Py_INCREF(getattr);
    PyObject *bound = getattr;
    if (descrgetfunc get = Py_TYPE(getattr)->tp_descr_get) {
        bound = get(getattr, self, reinterpret_cast<PyObject *>(Py_TYPE(self)));
        Py_DECREF(getattr);
        if (bound == nullptr) return nullptr;
    }
    PyObject *result = PyObject_CallOneArg(bound, name);
    Py_DECREF(bound);
    return result;
}

void check_live(Bridge *b, py::handle self) {
    py::object mine = steal(PyObject_GetAttr(self.ptr(), names()._msg_guid));
    int stale = PyObject_RichCompareBool(mine.ptr(), current_guid(b).ptr(), Py_NE);
    if (stale < 0) throw py::error_already_set();
    if (stale) raise(PyExc_RuntimeError, STALE_TEXT);
}

py::object new_request(PyObject *method, py::handle name) {
    py::object req = steal(PyDict_New());
    if (PyDict_SetItem(req.ptr(), names().method, method) < 0 || PyDict_SetItem(req.ptr(), names().name, name.ptr()) < 0)
        throw py::error_already_set();
    return req;
}

void put(py::handle req, PyObject *key, py::handle value) {
    if (PyDict_SetItem(req.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

py::object caller_of(py::handle self) { return steal(PyObject_GetAttr(self.ptr(), names()._internal_id)); }

py::object send(Bridge *b, py::handle req) {
    py::object messaging = b->global(names().g_messaging);
    py::object send_fn = messaging.attr(py::handle(names().send_request_sync));
    return steal(PyObject_CallOneArg(send_fn.ptr(), req.ptr()));
}

// Raises `type` with the add-in's error message when the reply carries one,
// else with the fall-back text.
void check_reply(py::handle reply, PyObject *type, const std::function<py::object()> &fallback) {
    if (truthy(get_entry(reply, names().ok))) return;
    py::object error = get_entry(reply, names().error);
    py::object text;
    if (PyDict_Check(error.ptr())) {
        int has = PyDict_Contains(error.ptr(), names().message);
        if (has < 0) throw py::error_already_set();
        if (has) text = error[py::handle(names().message)];
    }
    if (!text) text = fallback();
    raise(type, steal(PyObject_CallOneArg(type, text.ptr())));
}

py::object decode_result(Bridge *b, py::handle reply) {
    py::object from_wire = b->global(names().g_Serializer).attr(py::handle(names().from_wire));
    return from_wire(get_entry(reply, names().result));
}

py::object encode(Bridge *b, py::handle value) {
    py::object to_wire = b->global(names().g_Serializer).attr(py::handle(names().to_wire));
    return to_wire(value);
}

}  // namespace

void use_proxy_lookup(py::handle cls) {
    reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_getattro = &proxy_getattro;
}

void inherit_proxy_lookup(py::handle sub, py::handle base) {
    if (reinterpret_cast<PyTypeObject *>(base.ptr())->tp_getattro == &proxy_getattro)
        use_proxy_lookup(sub);
}

py::object getattr_method(py::object slow, const char *doc) {
    // A definition of its own for each doc text, kept for the process (the
    // method object refers to it).
    auto *def = new PyMethodDef(quick_getattr_def);
    def->ml_doc = doc;
    PyObject *fn = PyCFunction_NewEx(def, slow.ptr(), nullptr);
    if (fn == nullptr) throw py::error_already_set();
    return pycore::as_method(steal(fn));
}

py::object forwarding_getattr(Bridge *b) {
    return getattr_method(py::cpp_function(
                              [b](py::object self, py::object name) {
                                  return forward_trimmed(b, [&] { return op_getattr(b, self, name); });
                              },
                              py::name("__getattr__"), py::arg("self"), py::arg("name")),
                          "__getattr__($self, name, /)\n--\n\nReads the attribute from the add-in (a GET request).");
}

py::object op_getattr(Bridge *b, py::handle self, py::handle name_arg) {
    py::str name = pycore::arg_str(name_arg, "name");
    const Names &n = names();
    if (is_local(name.ptr(), {n._internal_id, n._internal_typeName, n._msg_guid, n._typ, n._internal_cache}))
        return steal(PyObject_GenericGetAttr(self.ptr(), name.ptr()));
    // A protocol name gets the plain lookup's answer, normally its AttributeError.
    if (is_protocol_name(name.ptr())) return steal(PyObject_GenericGetAttr(self.ptr(), name.ptr()));
    check_live(b, self);
    py::object req = new_request(n.GET, name);
    put(req, n.caller, caller_of(self));
    py::object reply = send(b, req);
    check_reply(reply, PyExc_AttributeError, [&] { return py::str("GET failed for {}").format(name); });
    return decode_result(b, reply);
}

py::object op_getitem(Bridge *b, py::handle self, py::handle index) {
    const Names &n = names();
    py::object text;
    if (PyLong_Check(index.ptr())) {
        text = py::str(index);
    } else if (PySlice_Check(index.ptr())) {
        py::list parts;
        for (const char *field : {"start", "stop", "step"}) {
            py::object v = index.attr(field);
            parts.append(v.is_none() ? py::str("") : py::str(v));
        }
        text = py::str(":").attr("join")(parts);
    } else {
        raise(PyExc_TypeError, "Index must be an integer or a slice");
    }
    check_live(b, self);
    py::object req = new_request(n.GETITEM, text);
    put(req, n.caller, caller_of(self));
    py::object reply = send(b, req);
    check_reply(reply, PyExc_AttributeError, [&] {
        return steal(PyUnicode_Concat(py::str("GET ITEM failed for ").ptr(), py::str(index).ptr()));
    });
    return decode_result(b, reply);
}

void op_setattr(Bridge *b, py::handle self, py::handle name_arg, py::handle value) {
    py::str name = pycore::arg_str(name_arg, "name");
    const Names &n = names();
    if (is_local(name.ptr(), {n._internal_id, n._internal_typeName, n._msg_guid, n._typ})) {
        if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    check_live(b, self);
    py::object wire = encode(b, value);
    py::object req = new_request(n.SET, name);
    put(req, n.value, wire);
    put(req, n.caller, caller_of(self));
    py::object reply = send(b, req);
    check_reply(reply, PyExc_AttributeError, [&] { return py::str("SET failed for {}").format(name); });
}

py::object op_call(Bridge *b, py::handle self, py::args args, py::kwargs kwargs) {
    const Names &n = names();
    check_live(b, self);
    py::object type_name = steal(PyObject_GetAttr(self.ptr(), n._internal_typeName));
    int not_function = PyObject_RichCompareBool(type_name.ptr(), n.Function, Py_NE);
    if (not_function < 0) throw py::error_already_set();
    if (not_function) raise(PyExc_TypeError, "Only Function-typed SpecialObjects are callable");
    py::list entries;
    for (py::handle arg : args) {
        py::dict entry;
        entry[py::handle(n.arg_type)] = py::handle(n.PLACED);
        entry[py::handle(n.value)] = encode(b, arg);
        entries.append(entry);
    }
    for (auto item : kwargs) {
        py::dict entry;
        entry[py::handle(n.arg_type)] = py::handle(n.NAMED);
        entry[py::handle(n.name)] = item.first;
        entry[py::handle(n.value)] = encode(b, item.second);
        entries.append(entry);
    }
    py::object req = new_request(n.CALL, py::handle(n.dunder_call));
    put(req, n.args, entries);
    put(req, n.caller, caller_of(self));
    py::object reply = send(b, req);
    check_reply(reply, PyExc_RuntimeError, [] { return py::str("CALL failed"); });
    return decode_result(b, reply);
}

void op_del(Bridge *b, py::handle self) {
    try {
        const Names &n = names();
        py::object req = new_request(n.DEL, py::handle(n.dunder_del));
        put(req, n.caller, caller_of(self));
        // Sent without waiting: nothing reads the answer, and the release may
        // happen on any thread, the one that delivers the answers included.
        py::object messaging = b->global(n.g_messaging);
        py::object send_fn = messaging.attr("send_request_nowait");
        steal(PyObject_CallOneArg(send_fn.ptr(), req.ptr()));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void add_proxy_operations(py::module_ &m, Bridge *b) {
    py::options options;
    options.disable_function_signatures();
    m.def("_cw__getattr__", [b](py::object self, py::object name) { return op_getattr(b, self, name); },
          py::arg("self"), py::arg("name"), "Get attribute proxy method for OfficeJsObject.");
    m.def("_cw__getitem__", [b](py::object self, py::object index) { return op_getitem(b, self, index); },
          py::arg("self"), py::arg("index"), "Get item proxy method for OfficeJsObject.");
    m.def("_cw__setattr__",
          [b](py::object self, py::object name, py::object value) { op_setattr(b, self, name, value); },
          py::arg("self"), py::arg("name"), py::arg("value"), "Set attribute proxy method for OfficeJsObject.");
    m.def("_cw__call__", [b](py::object self, py::args args, py::kwargs kwargs) { return op_call(b, self, args, kwargs); },
          py::arg("self"), "Call proxy method for OfficeJsObject (Function type).");
    m.def("_cw__del__", [b](py::object self) { op_del(b, self); }, py::arg("self"),
          "Delete proxy method for OfficeJsObject.");
}

}  // namespace hostproxy
