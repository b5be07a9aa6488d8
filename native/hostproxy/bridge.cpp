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

PyObject *new_template(TagKind kind) {
    const Names &n = names();
    PyObject *const tags[] = {n.Null, n.Bool, n.Int, n.Float, n.String, n.Date, n.Bytes, n.Array, n.Dict, n.COM_Object};
    PyObject *d = PyDict_New();
    if (d == nullptr) return nullptr;
    if (PyDict_SetItem(d, n.type, tags[static_cast<int>(kind)]) < 0 || PyDict_SetItem(d, n.value, Py_None) < 0 ||
        PyDict_SetItem(d, n.isSpec, Py_False) < 0) {
        Py_DECREF(d);
        return nullptr;
    }
    return d;
}

PyObject *g_templates[static_cast<int>(TagKind::Count)] = {};

}  // namespace

PyObject *wire_template(TagKind kind) {
#ifdef Py_GIL_DISABLED
    // One set per thread: copying locks the source dict on this build.
    thread_local PyObject *local[static_cast<int>(TagKind::Count)] = {};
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
    for (int k = 0; k < static_cast<int>(TagKind::Count); ++k) {
        g_templates[k] = new_template(static_cast<TagKind>(k));
        if (g_templates[k] == nullptr) throw py::error_already_set();
    }
}

py::object Bridge::global_or_null(PyObject *name) const {
    PyObject *found = nullptr;
    if (pycore::dict_get_item_ref(globals.ptr(), name, &found) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
}

py::object Bridge::global(PyObject *name) const {
    py::object found = global_or_null(name);
    if (!found) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return found;
}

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
