// OfficeJsObject: the Python face of one object that lives in the add-in.
// Each instance is the only instance of a class made for it and named after
// the object's Office.js type.
#include "hostproxy/bridge.hpp"

namespace hostproxy {

namespace {

constexpr const char *DOC =
    "Dynamic proxy class for Office.js objects.\n\n"
    "Provides __getattr__, __setattr__, __call__ and __getitem__ to proxy operations "
    "to the Office.js add-in: every attribute read, item read, attribute write and call "
    "becomes one request, and releasing the proxy tells the add-in.";

// A generic set writes the instance dict directly, bypassing the proxy's own __setattr__, which
// would otherwise send a SET request to the add-in.
void set_plain(py::handle self, PyObject *name, py::handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

// A class derived from `cls` for one instance: type(name, (cls,), {"__module__": module}).
py::object class_for_instance(py::handle cls, py::handle name, const char *module) {
    // __module__ is given explicitly so the new class does not take its module from the calling
    // frame.
    py::dict ns;
    ns["__module__"] = py::str(module);
    // This is the same as calling type() with three arguments, so a name that is not a str fails
    // here.
    py::object sub = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PyType_Type), name.ptr(),
                                                        py::make_tuple(cls).ptr(), ns.ptr(), nullptr));
    inherit_proxy_lookup(sub, cls);
    return sub;
}

py::object make_object_proxy_class(Bridge *b) {
    py::object object_type = borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    pycore::ClassBuilder cls("OfficeJsObject", py::make_tuple(object_type), b->module_name);
    cls.doc(DOC);

    // For type_name "Range", this makes a subclass called Range whose __module__ is
    // "qelvora.Excel". Python then runs __init__, because the result is an instance of a subclass
    // of cls.
    cls.staticmethod(
        "__new__",
        [](py::object cls_, py::object object_id, py::object type_name) {
            pycore::arg_int(object_id, "object_id");
            pycore::arg_str(type_name, "type_name");
            py::object sub = class_for_instance(cls_, type_name, "qelvora.Excel");
            auto *type = reinterpret_cast<PyTypeObject *>(sub.ptr());
            // The empty tuple keeps object_id and type_name away from object.__new__, which would
            // reject extra arguments.
            return steal(PyBaseObject_Type.tp_new(type, names().empty_tuple, nullptr));
        },
        py::arg("cls"), py::arg("object_id"), py::arg("type_name"),
        "An instance of a class made for it, named after the Office.js type.");

    cls.method(
        "__init__",
        [b](py::object self, py::object object_id, py::object type_name) {
            // The arguments are checked again because __init__ can be called on its own, apart
            // from __new__.
            pycore::arg_int(object_id, "object_id");
            pycore::arg_str(type_name, "type_name");
            const Names &n = names();
            // PyNumber_Long stores an exact int even when object_id is an int subclass; True, for
            // example, is stored as 1.
            set_plain(self, n._internal_id, steal(PyNumber_Long(object_id.ptr())));
            set_plain(self, n._internal_typeName, type_name);
            // Each proxy records the messaging context it was made in. Messaging.reset refreshes
            // _msg_guid only on the Context and Excel globals.
            set_plain(self, n._msg_guid, current_guid(b));
            set_plain(self, n._typ, py::str("officejs_object"));
            set_plain(self, n._internal_cache, py::dict());
        },
        py::arg("self"), py::arg("object_id"), py::arg("type_name"),
        "A proxy for the add-in's object with this id and type, in the current messaging context.");

    // __getattr__ runs only after normal lookup fails, so the fields stored by __init__ are read
    // locally without any request.
    cls.attr("__getattr__",
             forwarding_getattr(b));
    cls.method(
        "__getitem__",
        [b](py::object self, py::object index) { return forward_trimmed(b, [&] { return op_getitem(b, self, index); }); },
        py::arg("self"), py::arg("index"), "Reads an item or a slice from the add-in (a GETITEM request).");
    cls.method(
        "__setattr__",
        [b](py::object self, py::object name, py::object value) {
            forward_trimmed(b, [&] { op_setattr(b, self, name, value); });
        },
        py::arg("self"), py::arg("name"), py::arg("value"), "Writes the attribute in the add-in (a SET request).");
    cls.method("__call__", [b](py::object self, py::args args, py::kwargs kwargs) {
        return forward_trimmed(b, [&] { return op_call(b, self, args, kwargs); });
    }, "Calls the add-in's function object (a CALL request).");
    cls.method("__del__", [b](py::object self) { forward_trimmed(b, [&] { op_del(b, self); }); },
               "Tells the add-in that the proxy was released (a DEL request).");
    cls.method("__repr__", [](py::object self) {
        const Names &n = names();
        // Generic lookup reads the stored fields directly, so repr never reaches the forwarding
        // __getattr__ and sends no request.
        py::object type_name = steal(PyObject_GenericGetAttr(self.ptr(), n._internal_typeName));
        py::object id = steal(PyObject_GenericGetAttr(self.ptr(), n._internal_id));
        return steal(PyUnicode_FromFormat("<OfficeJsObject %S id=%S>", type_name.ptr(), id.ptr()));
    }, "<OfficeJsObject {type} id={id}>, without a request.");
    py::object built = cls.build();
    use_proxy_lookup(built);
    return built;
}

}  // namespace hostproxy
