#include "pycore/pycore.hpp"

namespace py = pybind11;

QELVORA_MODULE(pkgplanner, m, py::mod_gil_used()) {
    pycore::init_module(m);
    m.doc() = "The dependency planner of the routing server.\n\n"
              "PkgPlanner resolves a workbook's packages (PackageSpec) breadth-first, first match wins, into "
              "pinned versions (ResolvedPackage) against a package index, and reports the outcome as a "
              "ResolutionResult.";
}
