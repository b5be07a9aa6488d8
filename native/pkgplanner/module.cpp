// The dependency planner module: the package index client, the optional
// packaging library, the logger, the records and the class PkgPlanner, in
// that order.
#include "pkgplanner/planner.hpp"

namespace py = pybind11;

namespace pkgplanner {

State &state() {
    static State *s = new State();  // leaked on purpose
    return *s;
}

py::object global(const char *name) { return pycore::module_global(state().module_dict, name); }

py::object ordinary_exception(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return e.value();
    } catch (py::builtin_exception &e) {
        e.set_error();
        return py::error_already_set().value();
    } catch (std::exception &e) {
        py::set_error(PyExc_RuntimeError, e.what());
        return py::error_already_set().value();
    }
}

namespace {

constexpr const char *SCOPE_CAPSULE = "qelvora_master.business_layer.pkgplanner.Scope";

void delete_scope(PyObject *capsule) {
    delete static_cast<Scope *>(PyCapsule_GetPointer(capsule, SCOPE_CAPSULE));
}

}  // namespace

Scope *current_scope() {
    PyObject *value = nullptr;
    if (PyContextVar_Get(state().scope_var.ptr(), nullptr, &value) < 0) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(value);
    if (held.is_none() || !PyCapsule_IsValid(held.ptr(), SCOPE_CAPSULE)) return nullptr;
    // The context holds the capsule for as long as the call runs.
    return static_cast<Scope *>(PyCapsule_GetPointer(held.ptr(), SCOPE_CAPSULE));
}

ScopeGuard::ScopeGuard() : scope_(new Scope()) {
    PyObject *capsule = PyCapsule_New(scope_, SCOPE_CAPSULE, delete_scope);
    if (capsule == nullptr) {
        delete scope_;
        throw py::error_already_set();
    }
    capsule_ = py::reinterpret_steal<py::object>(capsule);
    PyObject *token = PyContextVar_Set(state().scope_var.ptr(), capsule);
    if (token == nullptr) throw py::error_already_set();
    token_ = py::reinterpret_steal<py::object>(token);
}

ScopeGuard::~ScopeGuard() {
    pycore::ErrorKept kept;
    // A coroutine closed outside the context it ran in cannot reset it; that
    // context then keeps the scope until it goes itself.
    if (PyContextVar_Reset(state().scope_var.ptr(), token_.ptr()) < 0) PyErr_Clear();
    token_ = py::object();
    capsule_ = py::object();
}

}  // namespace pkgplanner

QELVORA_MODULE(pkgplanner, m, py::mod_gil_used()) {
    using namespace pkgplanner;
    pycore::init_module(m);
    State &st = state();
    st.module_dict = py::reinterpret_borrow<py::object>(m.attr("__dict__"));
    const std::string name = m.attr("__name__").cast<std::string>();
    m.doc() = "Dependency planner of the Business Layer: resolves a workbook's requested packages into a flat set "
              "of pinned versions against a package index, breadth-first with the first version met winning, and "
              "reports the conflicts and errors met on the way.";

    // The index client lies beside this module; without it the planner cannot work.
    m.attr("PackageIndexClient") =
        pycore::from_import("qelvora_master.business_layer.packages.package_index_client", "PackageIndexClient");
    st.redact_urls = pycore::from_import("qelvora_master.business_layer.packages.redaction", "redact_urls");

    // The packaging library is optional: without it version choice falls back
    // to exact pins and the index's order.
    bool packaging_available = true;
    py::object specifier_set = py::none(), invalid_specifier = py::none();
    py::object version = py::none(), invalid_version = py::none();
    try {
        specifier_set = pycore::from_import("packaging.specifiers", "SpecifierSet");
        invalid_specifier = pycore::from_import("packaging.specifiers", "InvalidSpecifier");
        version = pycore::from_import("packaging.version", "Version");
        invalid_version = pycore::from_import("packaging.version", "InvalidVersion");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        packaging_available = false;
        specifier_set = invalid_specifier = version = invalid_version = py::none();
    }
    m.attr("SpecifierSet") = specifier_set;
    m.attr("InvalidSpecifier") = invalid_specifier;
    m.attr("Version") = version;
    m.attr("InvalidVersion") = invalid_version;
    m.attr("PACKAGING_AVAILABLE") = py::bool_(packaging_available);
    // Markers tell which dependencies apply to this interpreter (a dependency without a
    // version fails the plan only when it does).
    st.marker_cls = py::none();
    if (packaging_available) {
        try {
            st.marker_cls = pycore::from_import("packaging.markers", "Marker");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }

    py::object get_logger = py::module_::import("qelvora_master.logging_config").attr("get_logger");
    st.logger = pycore::Logger(get_logger(name));
    m.attr("logger") = st.logger.object();

    st.sleep = py::module_::import("asyncio").attr("sleep");
    py::object re_compile = py::module_::import("re").attr("compile");
    st.name_runs = re_compile(R"re([-_.]+)re");
    st.extra_re = re_compile(R"re(extra\s*==\s*['"]([^'"]+)['"])re");
    st.exact_pin = re_compile(R"re(^\s*==\s*([0-9][0-9a-zA-Z._-]*))re");
    st.scope_var = py::module_::import("contextvars").attr("ContextVar")(name + ".scope", py::arg("default") = py::none());

    add_records(m);

    pycore::ClassBuilder cls("PkgPlanner", py::tuple(), name);
    cls.doc("The dependency planner: resolves requested packages into pinned versions against the package index "
            "client built from the settings manager, with an optional package cache for install locations.");
    add_construction(cls);
    add_walk(cls);
    add_version_choice(cls);
    py::object planner = cls.build();
    m.attr("PkgPlanner") = planner;
    st.own_dependencies = planner.attr("__dict__")["get_package_dependencies"];
}
