// The module hostproxy: its imports, classes and fixed objects, bound in the
// order the rest of the package expects them.
#include "hostproxy/bridge.hpp"

namespace py = pybind11;
using namespace hostproxy;

namespace {

// The ids this text gives for Excel and Context are the ones passed to fixed_proxy at the end of
// module setup.
constexpr const char *MODULE_DOC =
    "Synchronous proxy bridge between Python and the workbook's Office.js object model.\n\n"
    "Every operation on a proxy becomes one request to the add-in and returns when its\n"
    "answer has arrived.\n\n"
    "Classes:\n"
    "    Serializer      -- the tagged wire format of values (to_wire, from_wire)\n"
    "    Messaging       -- request/response with the add-in, registry of Python callables\n"
    "    OfficeJsObject  -- proxy of one Office.js object\n"
    "    OfficeJsArray   -- an array received from Office.js (a list)\n"
    "    OfficeJsDict    -- a dictionary received from Office.js (a dict)\n\n"
    "Globals:\n"
    "    Excel   -- the Excel root object (ID 1)\n"
    "    Context -- the add-in's request context (ID 0)\n";

// Calls the class with keyword arguments, so each fixed object goes through OfficeJsObject's
// __new__ and __init__ and gets a class of its own named after type_name.
py::object fixed_proxy(py::handle cls, int id, const char *type_name) {
    return cls(py::arg("object_id") = id, py::arg("type_name") = type_name);
}

}  // namespace

QELVORA_MODULE(hostproxy, m, py::mod_gil_not_used()) {
    pycore::init_module(m);
    init_names();
    m.doc() = MODULE_DOC;

    auto *bridge = new Bridge();  // lives as long as the module's functions
    // The bridge borrows the module's own dict, so its global lookups see the attributes bound
    // below, such as uuid and concurrent, which Messaging reads when it runs.
    bridge->globals = py::reinterpret_borrow<py::dict>(m.attr("__dict__"));
    bridge->module_name = py::str(m.attr("__name__")).cast<std::string>();

    // Standard library.
    m.attr("base64") = py::module_::import("base64");
    // Importing the submodule loads concurrent.futures into the concurrent package, so
    // concurrent.futures.CancelledError can later be reached through the global concurrent alone.
    py::module_::import("concurrent.futures");
    m.attr("concurrent") = py::module_::import("concurrent");
    m.attr("dt") = py::module_::import("datetime");
    m.attr("threading") = py::module_::import("threading");
    m.attr("uuid") = py::module_::import("uuid");

    // Required packages.
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");

    py::object typing = py::module_::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Dict") = typing.attr("Dict");

    // polars, optional.
    try {
        // Only an ImportError makes polars optional; any other exception raised while importing it
        // ends module setup.
        m.attr("pl") = py::module_::import("polars");
        m.attr("_HAS_POLARS") = true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("pl") = py::none();
        m.attr("_HAS_POLARS") = false;
    }

    // COM value functions of the package's Windows COM module, optional.
    try {
        // The package is __package__ or else the name up to its last dot, so "a.b.hostproxy" gives
        // "a.b". A top-level name gives "", which raises the same ImportError as a relative import
        // and sets _HAS_COM to False.
        py::object package = py::getattr(m, "__package__", py::none());
        if (package.is_none()) package = py::str(m.attr("__name__")).attr("rpartition")(".")[py::int_(0)];
        if (py::len(package) == 0) {
            PyErr_SetString(PyExc_ImportError, "attempted relative import with no known parent package");
            throw py::error_already_set();
        }
        // The leading dot resolves old_com inside that package, as a relative import would.
        py::object old_com = py::module_::import("importlib").attr("import_module")(".old_com", package);
        // As `from .old_com import ...`: a missing name is an ImportError.
        const auto take = [&](const char *name) {
            // Only an AttributeError is turned into an ImportError, so a missing name takes the
            // optional branch below; other errors stay set as they are.
            PyObject *value = PyObject_GetAttrString(old_com.ptr(), name);
            if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%S'", name, package.ptr());
            }
            return steal(value);
        };
        // All three names are read before any is bound, so a missing one binds none of them from
        // old_com.
        py::object serialize = take("serialize_com_object");
        py::object deserialize = take("deserialize_com_object");
        py::object is_com = take("is_com_object");
        m.attr("serialize_com_object") = serialize;
        m.attr("deserialize_com_object") = deserialize;
        m.attr("is_com_object") = is_com;
        m.attr("_HAS_COM") = true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("serialize_com_object") = py::none();
        m.attr("deserialize_com_object") = py::none();
        m.attr("_HAS_COM") = false;
    }

    // Serializer and Messaging are built before the proxy classes, and all of them share the same
    // bridge.
    m.attr("Serializer") = make_serializer(bridge);
    m.attr("Messaging") = make_messaging_class(bridge);

    add_proxy_operations(m, bridge);
    m.attr("_internal_officejs_names") =
        py::list(py::make_tuple("_cw__getattr__", "_cw__getitem__", "_cw__setattr__", "_cw__call__", "_cw__del__",
                                "__getattr__", "__getitem__", "__setattr__", "__call__", "__del__"));

    m.attr("OfficeJsObject") = make_object_proxy_class(bridge);
    m.attr("OfficeJsArray") = make_array_proxy_class(bridge);
    m.attr("OfficeJsDict") = make_dict_proxy_class(bridge);

    m.attr("UNIQUE_TRANSACTION_ID") = 5;
    m.attr("OfficeJsTransaction") = make_transaction_class(bridge);

    // The module-level instance must exist before the fixed proxies. Messaging.reset compares this
    // global with its own self before it updates the _msg_guid of Context and Excel.
    m.attr("messaging") = m.attr("Messaging")();

    py::object proxy = m.attr("OfficeJsObject");
    // The fixed proxies use ids 0 to 4 and 6; the value 5 is the one bound as
    // UNIQUE_TRANSACTION_ID above.
    m.attr("Context") = fixed_proxy(proxy, 0, "RequestContext");
    m.attr("Excel") = fixed_proxy(proxy, 1, "Excel");
    m.attr("GetSetting") = fixed_proxy(proxy, 2, "Function");
    m.attr("Union") = fixed_proxy(proxy, 3, "Function");
    m.attr("Intersect") = fixed_proxy(proxy, 4, "Function");
    m.attr("GetSystemInfo") = fixed_proxy(proxy, 6, "Function");
}
