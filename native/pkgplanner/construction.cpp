// Construction of the planner: the settings manager, the optional package
// cache and the package index client built from the settings.
#include "pkgplanner/planner.hpp"

namespace pkgplanner {

namespace {

void init(py::object self, py::object settings_manager, py::object package_cache) {
    self.attr("settings_manager") = settings_manager;
    self.attr("package_cache") = package_cache;
    self.attr("client") = global("PackageIndexClient")(settings_manager);
}

// The client's own aclose(): its fetches stop and its HTTP session closes.
py::object aclose(py::object self) { return self.attr("client").attr("aclose")(); }

}  // namespace

void add_construction(pycore::ClassBuilder &cls) {
    cls.method("__init__", &init, py::arg("self"), py::arg("settings_manager"), py::arg("package_cache") = py::none(),
               "Create a planner with a package index client built from settings_manager.");
    cls.method("aclose", &aclose, py::arg("self"),
               "Coroutine: stop the index client's fetches and close its HTTP session (a later call opens a new "
               "one).");
}

}  // namespace pkgplanner
