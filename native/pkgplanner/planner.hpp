// Shared declarations of the dependency planner: module state, the helpers
// every concern uses, and each concern's entry point.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pycore/pycore.hpp"

namespace pkgplanner {

namespace py = pybind11;

// Python objects the module needs, looked up once at import. Leaked on
// purpose: static Python objects must not be destroyed after the interpreter.
struct State {
    py::object module_dict;  // the module's globals
    pycore::Logger logger;

    py::object package_spec_cls, resolved_package_cls, resolution_result_cls;
    py::object marker_cls;  // the packaging library's Marker, or None
    py::object sleep;       // asyncio.sleep
    py::object name_runs;   // runs of "-", "_" and "." in a package name
    py::object extra_re;    // the extra condition of a dependency marker
    py::object exact_pin;   // an "==" pin at the start of a specifier
    py::object scope_var;   // contextvars.ContextVar holding the running resolve call's Scope
    py::object redact_urls;  // masks the credentials of every URL in a text
    py::object own_dependencies;  // PkgPlanner.__dict__["get_package_dependencies"]
};

State &state();

// A dependency that applies here but for which no version could be chosen,
// as one expansion met it.
struct Unresolved {
    py::object name, version_spec, required_by;  // required_by: "name==version" of the package that asked
};

// What one resolve call keeps while it runs, reached through a context
// variable so that calls running at once on one loop keep theirs apart and
// nothing outlives the call: parsed versions and orders of version lists for
// the version choice, and the dependencies that no version could be chosen
// for. Outside a resolve call there is none, and nothing is kept.
struct Scope {
    py::dict versions;      // entry text -> (parsed version, stable) or None
    py::object versions_cls;  // the Version class `versions` and `orders` were filled with
    py::dict orders;        // tuple of entry texts -> positions of its stable entries, highest first
    Py_ssize_t ordered_entries = 0;  // entry texts held by the keys of `orders`
    std::vector<Unresolved> unresolved;
    // Told of each dependency as soon as its version is chosen, so that the
    // index client starts fetching what its expansion needs; empty outside a walk.
    std::function<void(py::handle)> chosen;
};

// The running resolve call's scope, or nullptr.
Scope *current_scope();

// Gives the current context a new Scope for its lifetime and puts the
// earlier value back when it ends.
class ScopeGuard {
public:
    ScopeGuard();
    ~ScopeGuard();
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;
    Scope &scope() { return *scope_; }

private:
    Scope *scope_;
    py::object capsule_, token_;
};

inline const pycore::Logger &log() { return state().logger; }

// A module global, looked up when used (as a Python function body would):
// `PACKAGING_AVAILABLE`, `Version`, `PackageIndexClient`, ...
py::object global(const char *name);

// The Python exception object of an ordinary Exception caught as `ep`; a
// BaseException that is not an Exception (cancellation, SystemExit) is
// rethrown.
py::object ordinary_exception(std::exception_ptr ep);

// Awaited between slices of synchronous work: hands the event loop a turn
// once the work since the last turn exceeds a small budget, so that long
// version lists never hold the loop for long.
pycore::Task<void> maybe_yield();

// Whether the version text `version` meets `version_spec` (a specifier
// text); true when that cannot be judged (no packaging library, a text that
// does not parse).
bool version_meets(py::handle version, py::handle version_spec);

// Concern by concern.
void add_records(py::module_ &m);                   // PackageSpec, ResolvedPackage, ResolutionResult
void add_construction(pycore::ClassBuilder &cls);   // PkgPlanner.__init__
void add_version_choice(pycore::ClassBuilder &cls);  // _resolve_best_version, _get_latest_version, ...
void add_walk(pycore::ClassBuilder &cls);           // resolve, get_package_dependencies

}  // namespace pkgplanner
