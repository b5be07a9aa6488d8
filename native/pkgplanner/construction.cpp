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

}  // namespace

void add_construction(pycore::ClassBuilder &cls) {
    cls.method("__init__", &init, py::arg("self"), py::arg("settings_manager"), py::arg("package_cache") = py::none(),
               "Create a planner with a package index client built from settings_manager.");
}

}  // namespace pkgplanner
