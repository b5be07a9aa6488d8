// OfficeJsArray and OfficeJsDict: arrays and dictionaries received from the
// add-in. They are real lists and dicts whose content is local; an attribute
// they do not have is read from the add-in object they came from.
#include "hostproxy/bridge.hpp"

namespace hostproxy {

namespace {

// Generic setattr bypasses the classes' own __setattr__, which refuses new names; __init__ stores
// its internal fields through this.
void set_plain(py::handle self, PyObject *name, py::handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// The settings that differ between the two classes. The instances are static and are captured by
// value in the method lambdas.
struct Shape {
    const char *class_name;     // OfficeJsArray / OfficeJsDict
    const char *instance_name;  // JsArray / JsDict
    const char *type_name;      // Array / Dict
    const char *typ;            // officejs_array / officejs_dict
    const char *doc;
    PyTypeObject *base;         // list / dict
};

// What the two classes share; the dict adds its local keys afterwards.
pycore::ClassBuilder common(Bridge *b, const Shape &s) {
    py::object base = borrow(reinterpret_cast<PyObject *>(s.base));
    pycore::ClassBuilder cls(s.class_name, py::make_tuple(base), b->module_name);
    cls.doc(s.doc);
    cls.staticmethod(
        "__new__",
        [s](py::object cls_, py::object object_id) {
            // The id is only type-checked here. Each instance gets its own subclass, and the base
            // tp_new with no arguments makes it empty.
            pycore::arg_int(object_id, "object_id");
            py::object sub = class_for_instance(cls_, py::str(s.instance_name), "qelvora");
            auto *type = reinterpret_cast<PyTypeObject *>(sub.ptr());
            return steal(s.base->tp_new(type, names().empty_tuple, nullptr));
        },
        py::arg("cls"), py::arg("object_id"), "An instance of a class made for it.");
    cls.method(
        "__init__",
        [b, s](py::object self, py::object object_id) {
            pycore::arg_int(object_id, "object_id");
            // Calling the base init with no arguments leaves the list or dict empty; its content
            // is filled in after construction.
            if (s.base->tp_init(self.ptr(), names().empty_tuple, nullptr) < 0) throw py::error_already_set();
            const Names &n = names();
            set_plain(self, n._internal_id, object_id);
            set_plain(self, n._internal_typeName, py::str(s.type_name));
            // current_guid reads messaging._guid at this moment, so the proxy records the
            // messaging context it was created in.
            set_plain(self, n._msg_guid, current_guid(b));
            set_plain(self, n._typ, py::str(s.typ));
            set_plain(self, n._internal_cache, py::dict());
        },
        py::arg("self"), py::arg("object_id"), "An empty local copy of the add-in's object with this id.");
    cls.method("__call__", [b](py::object self, py::args args, py::kwargs kwargs) {
        // forward_trimmed cuts the proxy machinery's frames from a failure's traceback and drops
        // its chained cause.
        return forward_trimmed(b, [&] { return op_call(b, self, args, kwargs); });
    }, "Calls the add-in's object (a CALL request).");
    cls.method("__del__", [b](py::object self) { forward_trimmed(b, [&] { op_del(b, self); }); },
               "Tells the add-in that the proxy was released (a DEL request).");
    // Uses the base repr, so it shows the local items, unlike __repr__ below, which shows the id.
    cls.method("__str__", [s](py::object self) { return steal(s.base->tp_repr(self.ptr())); },
               "The local contents, as the plain list or dict shows them.");
    // Copies and pickles are plain lists and dicts of the content (a deep
    // copy or a pickle makes nested proxies plain too): they hold no add-in
    // id, so the proxy alone releases the add-in's object, once.
    cls.method("__copy__", [s](py::object self) {
        // A slice from 0 to PY_SSIZE_T_MAX copies the whole list.
        return steal(s.base == &PyList_Type ? PyList_GetSlice(self.ptr(), 0, PY_SSIZE_T_MAX) : PyDict_Copy(self.ptr()));
    }, "A plain list or dict of the same items.");
    cls.method(
        "__reduce_ex__",
        [s](py::object self, py::object protocol) -> py::object {
            // The protocol must be an int, but the reduction is the same for every protocol.
            pycore::arg_int(protocol, "protocol");
            py::object base = borrow(reinterpret_cast<PyObject *>(s.base));
            // For a list, copy and pickle build an empty list and append each item from the
            // iterator. For a dict, the fifth element yields (key, value) pairs that are set one
            // by one.
            if (s.base == &PyList_Type)
                return py::make_tuple(base, py::tuple(), py::none(), steal(PyObject_GetIter(self.ptr())));
            py::object items = steal(PyDict_Items(self.ptr()));
            return py::make_tuple(base, py::tuple(), py::none(), py::none(), steal(PyObject_GetIter(items.ptr())));
        },
        py::arg("self"), py::arg("protocol"),
        "Rebuilt as a plain list or dict of the items, by copy and pickle alike.");
    return cls;
}

}  // namespace

py::object make_array_proxy_class(Bridge *b) {
    static const Shape shape{"OfficeJsArray", "JsArray", "Array", "officejs_array",
                             "Specialized proxy for arrays returned from Office.js.", &PyList_Type};
    pycore::ClassBuilder cls = common(b, shape);
    // Any attribute the array lacks becomes a GET request to the add-in.
    cls.attr("__getattr__",
             forwarding_getattr(b));
    cls.method(
        "__setattr__",
        [](py::object, py::object name, py::object) {
            pycore::arg_str(name, "name");
            // Every assignment is refused, which is why __init__ must go through set_plain.
            raise(PyExc_AttributeError, "Cannot set attributes on OfficeJsArray");
        },
        py::arg("self"), py::arg("name"), py::arg("value"), "Refused: an array proxy takes no attributes.");
    cls.method("__repr__", [](py::object self) {
        // Generic getattr does not fall back to __getattr__, so a missing id raises AttributeError
        // here rather than sending a request.
        py::object id = steal(PyObject_GenericGetAttr(self.ptr(), names()._internal_id));
        return steal(PyUnicode_FromFormat("<OfficeJsArray id=%S len=%zd>", id.ptr(), PyList_GET_SIZE(self.ptr())));
    }, "<OfficeJsArray id={id} len={length}>.");
    py::object built = cls.build();
    use_proxy_lookup(built);
    return built;
}

py::object make_dict_proxy_class(Bridge *b) {
    static const Shape shape{"OfficeJsDict", "JsDict", "Dict", "officejs_dict",
                             "Specialized proxy for dictionaries returned from Office.js.", &PyDict_Type};
    pycore::ClassBuilder cls = common(b, shape);
    cls.attr("__getattr__",
             getattr_method(py::cpp_function(
                                [b](py::object self, py::object name) -> py::object {
                                    pycore::arg_str(name, "name");
                                    PyObject *found = nullptr;
                                    // A local key wins. For a dict proxy holding {"a": 1}, d.a
                                    // gives 1 without a request, while d.b is forwarded to the
                                    // add-in.
                                    if (pycore::dict_get_item_ref(self.ptr(), name.ptr(), &found) < 0)
                                        throw py::error_already_set();
                                    if (found != nullptr) return steal(found);
                                    return forward_trimmed(b, [&] { return op_getattr(b, self, name); });
                                },
                                py::name("__getattr__"), py::arg("self"), py::arg("name")),
                            "__getattr__($self, name, /)\n--\n\n"
                            "A local key's value, else the attribute read from the add-in."));
    cls.method(
        "__setattr__",
        [](py::object self, py::object name, py::object value) {
            pycore::arg_str(name, "name");
            // Only keys already present can be changed this way. d.a = 2 replaces d["a"], but d.b
            // = 2 raises because "b" is not a key.
            int has = PyDict_Contains(self.ptr(), name.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) raise(PyExc_AttributeError, "Cannot set attributes on OfficeJsDict");
            if (PyDict_SetItem(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
        },
        py::arg("self"), py::arg("name"), py::arg("value"), "Changes a local key's value; any other name is refused.");
    cls.method("__repr__", [](py::object self) {
        py::object id = steal(PyObject_GenericGetAttr(self.ptr(), names()._internal_id));
        py::object keys = steal(PyDict_Keys(self.ptr()));
        // With twelve keys, the first ten are shown followed by the text "...", which %R renders
        // as a quoted string.
        if (PyList_GET_SIZE(keys.ptr()) > 10) {
            keys = steal(PyList_GetSlice(keys.ptr(), 0, 10));
            if (PyList_Append(keys.ptr(), py::str("...").ptr()) < 0) throw py::error_already_set();
        }
        return steal(PyUnicode_FromFormat("<OfficeJsDict id=%S keys=%R>", id.ptr(), keys.ptr()));
    }, "<OfficeJsDict id={id} keys=[...]>, with at most ten keys.");
    py::object built = cls.build();
    // Applied to the built class, so protocol names the class lacks fail at once instead of
    // reaching __getattr__.
    use_proxy_lookup(built);
    return built;
}

}  // namespace hostproxy
