// Interned names, module-global look-ups and the traceback trimming that the
// proxy classes share.
#include "hostproxy/bridge.hpp"
#include "hostproxy/wire.hpp"

namespace hostproxy {

namespace {

Names g_names{};

PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    return s;  // kept for the life of the process
}

PyObject *tag_of(Tag kind) {
    const Names &n = names();
    PyObject *const tags[] = {n.Null, n.Bool, n.Int, n.Float, n.String, n.Date, n.Bytes, n.Array, n.Dict, n.COM_Object};
    return tags[static_cast<int>(kind)];
}

PyObject *plain_template(Tag kind) {
    const Names &n = names();
    PyObject *d = PyDict_New();
    if (d == nullptr) return nullptr;
    if (PyDict_SetItem(d, n.type, tag_of(kind)) < 0 || PyDict_SetItem(d, n.value, Py_None) < 0 ||
        PyDict_SetItem(d, n.isSpec, Py_False) < 0) {
        Py_DECREF(d);
        return nullptr;
    }
    return d;
}

// An instance of a private class whose attributes are type, value and isSpec,
// set in that order. The interpreter keeps one key table for the attribute
// dicts of a class's instances; each instance made here narrows the room that
// table keeps for further names.
PyObject *new_cell_instance(PyObject *cls, PyObject *tag) {
    const Names &n = names();
    PyObject *obj = PyObject_CallNoArgs(cls);
    if (obj == nullptr) return nullptr;
    if (PyObject_SetAttr(obj, n.type, tag) < 0 || PyObject_SetAttr(obj, n.value, Py_None) < 0 ||
        PyObject_SetAttr(obj, n.isSpec, Py_False) < 0)
        Py_CLEAR(obj);
    return obj;
}

// Made once, while the module is set up (never lazily: a first use from two
// threads at once would race). Kept for the life of the process.
PyObject *g_cell_class = nullptr;

void make_cell_class() {
    PyObject *cls = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s()N", "_WireCell", PyDict_New());
    if (cls == nullptr) {
        PyErr_Clear();
        return;
    }
    for (int i = 0; i < 64; ++i) {
        PyObject *obj = new_cell_instance(cls, Py_None);
        if (obj == nullptr) {
            PyErr_Clear();
            break;
        }
        Py_DECREF(obj);
    }
    g_cell_class = cls;
}

bool holds_wire_keys_in_order(PyObject *d) {
    const Names &n = names();
    if (!PyDict_CheckExact(d) || PyDict_GET_SIZE(d) != 3) return false;
    PyObject *const expected[] = {n.type, n.value, n.isSpec};
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value)) {
        if (key != expected[i++]) return false;
    }
    return true;
}

// The template of a wire value: {"type": tag, "value": None, "isSpec": False}.
// Where the interpreter allows it, it is the attribute dict of a private
// instance, so that its copies share one key table and carry only their three
// values: a cell then takes about 40% less memory and is quicker to make. A
// copy is an ordinary dict all the same; where no such dict comes out, a plain
// dict with the same items serves.
PyObject *new_template(Tag kind) {
    if (PyObject *cls = g_cell_class) {
        PyObject *obj = new_cell_instance(cls, tag_of(kind));
        PyObject *d = obj != nullptr ? PyObject_GenericGetDict(obj, nullptr) : nullptr;
        Py_XDECREF(obj);
        if (d != nullptr && holds_wire_keys_in_order(d)) return d;
        Py_XDECREF(d);
        PyErr_Clear();
    }
    return plain_template(kind);
}

PyObject *g_templates[TEMPLATE_TAGS] = {};

}  // namespace

PyObject *wire_template(Tag kind) {
#ifdef Py_GIL_DISABLED
    // One set per thread: copying locks the source dict on this build.
    thread_local PyObject *local[TEMPLATE_TAGS] = {};
    PyObject *&slot = local[static_cast<int>(kind)];
    if (slot == nullptr) slot = new_template(kind);  // kept for the life of the thread
    return slot;
#else
    return g_templates[static_cast<int>(kind)];
#endif
}

const Names &names() { return g_names; }

void init_names() {
    Names &n = g_names;
    if (n.type != nullptr) return;  // set up once per process
    n.type = intern("type");
    n.value = intern("value");
    n.isSpec = intern("isSpec");
    n.id = intern("id");
    n.Null = intern("Null");
    n.Bool = intern("Bool");
    n.Int = intern("Int");
    n.Float = intern("Float");
    n.String = intern("String");
    n.Date = intern("Date");
    n.Bytes = intern("Bytes");
    n.Array = intern("Array");
    n.Dict = intern("Dict");
    n.COM_Object = intern("COM_Object");
    n.Python_Function = intern("Python_Function");
    n.method = intern("method");
    n.name = intern("name");
    n.caller = intern("caller");
    n.args = intern("args");
    n.arg_type = intern("arg_type");
    n.PLACED = intern("PLACED");
    n.NAMED = intern("NAMED");
    n.GET = intern("GET");
    n.GETITEM = intern("GETITEM");
    n.SET = intern("SET");
    n.CALL = intern("CALL");
    n.DEL = intern("DEL");
    n.dunder_call = intern("__call__");
    n.dunder_del = intern("__del__");
    n.ok = intern("ok");
    n.result = intern("result");
    n.error = intern("error");
    n.message = intern("message");
    n.requestId = intern("requestId");
    n.kind = intern("kind");
    n.request = intern("request");
    n._internal_id = intern("_internal_id");
    n._internal_typeName = intern("_internal_typeName");
    n._msg_guid = intern("_msg_guid");
    n._typ = intern("_typ");
    n._internal_cache = intern("_internal_cache");
    n._guid = intern("_guid");
    n.Function = intern("Function");
    n.g_messaging = intern("messaging");
    n.g_Serializer = intern("Serializer");
    n.g_OfficeJsObject = intern("OfficeJsObject");
    n.g_OfficeJsArray = intern("OfficeJsArray");
    n.g_OfficeJsDict = intern("OfficeJsDict");
    n.g_Context = intern("Context");
    n.g_Excel = intern("Excel");
    n.g_internal_names = intern("_internal_officejs_names");
    n.g_UNIQUE_TRANSACTION_ID = intern("UNIQUE_TRANSACTION_ID");
    n.g_np = intern("np");
    n.g_pd = intern("pd");
    n.g_pl = intern("pl");
    n.g_HAS_POLARS = intern("_HAS_POLARS");
    n.g_HAS_COM = intern("_HAS_COM");
    n.g_is_com_object = intern("is_com_object");
    n.g_serialize_com_object = intern("serialize_com_object");
    n.g_deserialize_com_object = intern("deserialize_com_object");
    n.g_base64 = intern("base64");
    n.send_request_sync = intern("send_request_sync");
    n.to_wire = intern("to_wire");
    n.from_wire = intern("from_wire");
    n.register_callable = intern("register_callable");
    n.get_callable = intern("get_callable");
    n.empty_tuple = PyTuple_New(0);
    if (n.empty_tuple == nullptr) throw py::error_already_set();
    make_cell_class();
    for (int k = 0; k < TEMPLATE_TAGS; ++k) {
        g_templates[k] = new_template(static_cast<Tag>(k));
        if (g_templates[k] == nullptr) throw py::error_already_set();
    }
}

py::object Bridge::global_or_null(PyObject *name) const {
    return py::reinterpret_steal<py::object>(pycore::module_global_or_null(globals.ptr(), name));
}

py::object Bridge::global(PyObject *name) const { return steal(pycore::module_global(globals.ptr(), name)); }

py::object get_entry(py::handle obj, PyObject *key) {
    if (PyDict_Check(obj.ptr())) {
        PyObject *found = nullptr;
        if (PyDict_CheckExact(obj.ptr())) {
            if (pycore::dict_get_item_ref(obj.ptr(), key, &found) < 0) throw py::error_already_set();
            return found ? py::reinterpret_steal<py::object>(found) : py::none();
        }
    }
    return obj.attr("get")(py::handle(key), py::none());
}

py::object current_guid(Bridge *b) {
    return b->global(names().g_messaging).attr(py::handle(names()._guid));
}

void trim_pending_error(Bridge *b, py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) {
        e.restore();
        return;
    }
    py::object exc = e.value();
    // Before 3.12 the fetched traceback travels beside the exception object.
    py::object tb = py::reinterpret_borrow<py::object>(e.trace());
    if (!tb || tb.is_none()) {
        PyObject *raw_tb = PyException_GetTraceback(exc.ptr());
        tb = raw_tb ? steal(raw_tb) : py::none();
    }
    // The list is read at every cut: it alone decides which frames go.
    py::object internal = b->global(names().g_internal_names);
    while (!tb.is_none()) {
        py::object code_name = tb.attr("tb_frame").attr("f_code").attr("co_name");
        int found = PySequence_Contains(internal.ptr(), code_name.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found) break;
        tb = tb.attr("tb_next");
    }
    if (PyException_SetTraceback(exc.ptr(), tb.ptr()) < 0) throw py::error_already_set();
    PyException_SetCause(exc.ptr(), nullptr);  // also sets __suppress_context__
    PyObject *type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())));
    PyObject *trace = tb.is_none() ? nullptr : tb.inc_ref().ptr();
    PyErr_Restore(type, exc.release().ptr(), trace);
}

}  // namespace hostproxy
