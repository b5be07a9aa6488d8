// Version choice: one version text for a package name and a specifier (the
// current distribution first, else the highest stable version the index
// lists that the specifier admits), the latest stable version, the index's
// version list, and the normalised form of a package name.
#include <chrono>

#include "pkgplanner/planner.hpp"

namespace pkgplanner {

using pycore::Task;

namespace {

using Clock = std::chrono::steady_clock;
// When this module last handed the event loop a turn.
Clock::time_point last_turn = Clock::now();
constexpr auto TURN_BUDGET = std::chrono::microseconds(1000);
// Entries handled between two looks at the clock.
constexpr Py_ssize_t SLICE = 64;
// Bounds of what one resolve call keeps (Scope): parsed entries, and entry
// texts in the version lists whose orders are kept (a few MB at most); each
// table starts over when it is full.
constexpr Py_ssize_t VERSION_CACHE_LIMIT = 2048;
constexpr Py_ssize_t ORDERED_ENTRIES_LIMIT = 100000;

bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Clears an ordinary exception and reports whether there was one; a
// BaseException that is not an Exception is raised again.
bool swallow_ordinary() {
    if (!PyErr_Occurred()) return false;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return true;
}

// The running resolve call's scope, its tables emptied when the module's
// Version class was replaced since they were filled; nullptr outside a call.
Scope *scope_for(py::handle version_cls) {
    Scope *scope = current_scope();
    if (scope != nullptr && !scope->versions_cls.is(version_cls)) {
        scope->versions = py::dict();
        scope->orders = py::dict();
        scope->ordered_entries = 0;
        scope->versions_cls = py::reinterpret_borrow<py::object>(version_cls);
    }
    return scope;
}

// (parsed version, stable) of an index entry, or None when it does not parse
// (or its stability cannot be told). Within a resolve call parses of texts
// are kept, since the same texts come back for every choice of a package.
py::object parse_entry(py::handle entry) {
    py::object version_cls = global("Version");
    Scope *scope = scope_for(version_cls);
    const bool cacheable = scope != nullptr && PyUnicode_CheckExact(entry.ptr());
    if (cacheable) {
        py::object hit = pycore::dict_get(scope->versions, entry, py::object());
        if (hit) return hit;
    }
    py::object outcome = py::none();
    PyObject *parsed = PyObject_CallOneArg(version_cls.ptr(), entry.ptr());
    if (parsed != nullptr) {
        py::object v = py::reinterpret_steal<py::object>(parsed);
        PyObject *pre = PyObject_GetAttrString(v.ptr(), "is_prerelease");
        int pre_true = pre != nullptr ? PyObject_IsTrue(pre) : -1;
        Py_XDECREF(pre);
        PyObject *dev = pre_true >= 0 ? PyObject_GetAttrString(v.ptr(), "is_devrelease") : nullptr;
        int dev_true = dev != nullptr ? PyObject_IsTrue(dev) : -1;
        Py_XDECREF(dev);
        if (pre_true >= 0 && dev_true >= 0) outcome = py::make_tuple(v, py::bool_(pre_true == 0 && dev_true == 0));
    }
    if (parsed == nullptr || outcome.is_none()) swallow_ordinary();
    if (cacheable) {
        if (PyDict_GET_SIZE(scope->versions.ptr()) >= VERSION_CACHE_LIMIT) PyDict_Clear(scope->versions.ptr());
        scope->versions[entry] = outcome;
    }
    return outcome;
}

// The positions in `versions` of its stable entries, highest version first;
// equal versions keep the index's order. A package is chosen for once per
// dependent, always from the same list, so within a resolve call the order of
// a list of texts is kept (as a tuple of positions: plain integers, which the
// cyclic collector does not look at).
Task<py::tuple> stable_order(py::tuple versions) {
    const Py_ssize_t n = PyTuple_GET_SIZE(versions.ptr());
    bool cacheable = current_scope() != nullptr;
    for (Py_ssize_t i = 0; i < n && cacheable; ++i) cacheable = PyUnicode_CheckExact(PyTuple_GET_ITEM(versions.ptr(), i));
    if (cacheable) {
        Scope *scope = scope_for(global("Version"));
        py::object hit = pycore::dict_get(scope->orders, versions, py::object());
        if (hit) co_return py::reinterpret_borrow<py::tuple>(hit);
    }
    py::list candidates;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i % SLICE == SLICE - 1) co_await maybe_yield();
        py::handle entry = PyTuple_GET_ITEM(versions.ptr(), i);
        py::object parsed = parse_entry(entry);
        if (parsed.is_none()) continue;
        py::tuple pair = parsed;
        if (!truthy(pair[1])) continue;
        candidates.append(py::make_tuple(pair[0], py::int_(i)));
    }
    if (candidates.size() > 1) {
        py::object key = py::module_::import("operator").attr("itemgetter")(0);
        // sort(reverse=True) is stable: equal versions keep their order.
        candidates.attr("sort")(py::arg("key") = key, py::arg("reverse") = true);
    }
    py::tuple order(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) order[i] = py::tuple(candidates[i])[1];
    // Looked up again rather than held across the awaits above.
    Scope *scope = cacheable ? scope_for(global("Version")) : nullptr;
    if (scope != nullptr && n <= ORDERED_ENTRIES_LIMIT) {
        if (scope->ordered_entries + n > ORDERED_ENTRIES_LIMIT) {
            PyDict_Clear(scope->orders.ptr());
            scope->ordered_entries = 0;
        }
        if (PyDict_SetItem(scope->orders.ptr(), versions.ptr(), order.ptr()) < 0) throw py::error_already_set();
        scope->ordered_entries += n;
    }
    co_await maybe_yield();
    co_return order;
}

// Whether `specifiers` pins one version exactly: a single "==" or "==="
// clause without a wildcard.
bool exact_pin(const py::object &specifiers) {
    py::list clauses = py::reinterpret_steal<py::list>(PySequence_List(specifiers.ptr()));
    if (!clauses) throw py::error_already_set();
    if (clauses.size() != 1) return false;
    py::object clause = clauses[0];
    py::str op = py::str(clause.attr("operator"));
    if (!op.equal(py::str("==")) && !op.equal(py::str("==="))) return false;
    return !truthy(py::str(clause.attr("version")).attr("endswith")(".*"));
}

// A release whose every file is yanked is no candidate, except for a
// specifier that pins it exactly (as pip and the index format's rules have
// it): the highest stable one the client reports yanked that the pin
// admits, or None. A client that reports no yanked releases has none.
Task<py::object> yanked_pin(py::object self, py::str package_name, py::str version_spec, py::object specifiers) {
    if (!exact_pin(specifiers)) co_return py::none();
    py::object reader = py::getattr(self.attr("client"), "get_yanked_versions", py::none());
    if (reader.is_none()) co_return py::none();
    py::object yanked = co_await reader(package_name);
    if (!PyList_Check(yanked.ptr()) || PyList_GET_SIZE(yanked.ptr()) == 0) co_return py::none();
    py::tuple entries(yanked);
    py::tuple order = co_await stable_order(entries);
    const Py_ssize_t n = PyTuple_GET_SIZE(order.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object entry = entries[order[i].cast<Py_ssize_t>()];
        py::object parsed = parse_entry(entry);
        if (parsed.is_none()) continue;
        int admitted = PySequence_Contains(specifiers.ptr(), py::tuple(parsed)[0].ptr());
        if (admitted < 0) {
            swallow_ordinary();
            continue;
        }
        if (admitted == 1) {
            log().warning(pycore::format("Package {} {} is yanked; chosen because '{}' pins it exactly",
                                         package_name, entry, version_spec));
            co_return entry;
        }
    }
    co_return py::none();
}

py::tuple choice(py::object version, bool from_dist) { return py::make_tuple(version, py::bool_(from_dist)); }

Task<py::object> get_all_versions_body(py::object self, py::str package_name) {
    py::object versions = co_await self.attr("client").attr("get_versions")(package_name);
    if (!versions.is_none() && !PyList_Check(versions.ptr())) {
        PyErr_Format(PyExc_TypeError, "get_versions() returned %.200s, expected a list or None",
                     Py_TYPE(versions.ptr())->tp_name);
        throw py::error_already_set();
    }
    co_return versions;
}

Task<py::object> get_latest_version_body(py::object self, py::str package_name) {
    py::object versions = co_await self.attr("_get_all_versions")(package_name);
    if (!truthy(versions)) co_return py::none();
    py::tuple entries(versions);
    if (truthy(global("PACKAGING_AVAILABLE"))) {
        py::tuple order = co_await stable_order(entries);
        if (!order.empty()) co_return entries[order[0].cast<Py_ssize_t>()];
    }
    py::object first = entries[0];
    if (!first.is_none() && !PyUnicode_Check(first.ptr())) {
        PyErr_Format(PyExc_TypeError, "version entry must be str, not %.200s", Py_TYPE(first.ptr())->tp_name);
        throw py::error_already_set();
    }
    co_return first;
}

Task<py::object> resolve_best_version_body(py::object self, py::str package_name, py::str version_spec,
                                           py::object extras) {
    co_await maybe_yield();
    py::object dist_version =
        self.attr("client").attr("check_specifier_in_dist")(package_name, version_spec, extras);
    if (truthy(dist_version)) {
        log().info(pycore::format("Package {} satisfied by current distribution: {}", package_name, dist_version));
        co_return choice(dist_version, true);
    }
    if (!truthy(version_spec.attr("strip")())) {
        py::object latest = co_await self.attr("_get_latest_version")(package_name);
        co_return choice(latest, false);
    }
    if (!truthy(global("PACKAGING_AVAILABLE"))) {
        log().warning("packaging library not available, falling back to exact version matching");
        py::object pin = state().exact_pin.attr("match")(version_spec);
        if (!pin.is_none()) co_return choice(pin.attr("group")(1), false);
        log().debug_lazy([&] {
            return pycore::format("Non-exact version spec '{}' for {}, using latest", version_spec, package_name);
        });
        py::object latest = co_await self.attr("_get_latest_version")(package_name);
        co_return choice(latest, false);
    }

    py::object specifiers;
    std::exception_ptr parse_error;
    try {
        specifiers = global("SpecifierSet")(version_spec);
    } catch (...) {
        parse_error = std::current_exception();
    }
    if (parse_error) {
        py::object e = ordinary_exception(parse_error);
        log().warning(
            pycore::format("Invalid version specifier '{}' for {}: {}", version_spec, package_name, e));
        py::object latest = co_await self.attr("_get_latest_version")(package_name);
        co_return choice(latest, false);
    }

    py::object versions = co_await self.attr("_get_all_versions")(package_name);
    if (truthy(versions)) {
        py::tuple entries(versions);
        py::tuple order = co_await stable_order(entries);
        // Highest first: the first admitted candidate is the choice.
        const Py_ssize_t n = PyTuple_GET_SIZE(order.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i % SLICE == SLICE - 1) co_await maybe_yield();
            py::object entry = entries[order[i].cast<Py_ssize_t>()];
            py::object parsed = parse_entry(entry);
            if (parsed.is_none()) continue;
            int admitted = PySequence_Contains(specifiers.ptr(), py::tuple(parsed)[0].ptr());
            if (admitted < 0) {
                swallow_ordinary();
                continue;
            }
            if (admitted == 1) co_return choice(entry, false);
        }
    }
    py::object pinned = co_await yanked_pin(self, package_name, version_spec, specifiers);
    if (!pinned.is_none()) co_return choice(pinned, false);
    if (!truthy(versions)) co_return choice(py::none(), false);
    log().warning(pycore::format("No stable versions of {} match specifier {}", package_name, version_spec));
    co_return choice(py::none(), false);
}

// Bound methods: arguments are checked before any coroutine exists.

Task<py::object> resolve_best_version(py::object self, py::object package_name, py::object version_spec,
                                      py::object extras) {
    py::str name = pycore::arg_str(package_name, "package_name");
    py::str spec = pycore::arg_str(version_spec, "version_spec");
    pycore::arg_opt_list(extras, "extras");
    return resolve_best_version_body(std::move(self), name, spec, std::move(extras));
}

Task<py::object> get_latest_version(py::object self, py::object package_name) {
    return get_latest_version_body(std::move(self), pycore::arg_str(package_name, "package_name"));
}

Task<py::object> get_all_versions(py::object self, py::object package_name) {
    return get_all_versions_body(std::move(self), pycore::arg_str(package_name, "package_name"));
}

py::object normalize_name(py::object /*self*/, py::object name) {
    py::str text = pycore::arg_str(name, "name");
    return state().name_runs.attr("sub")("-", text.attr("lower")());
}

}  // namespace

Task<void> maybe_yield() {
    if (Clock::now() - last_turn < TURN_BUDGET) co_return;
    co_await state().sleep(0);
    last_turn = Clock::now();
}

bool version_meets(py::handle version, py::handle version_spec) {
    if (!PyUnicode_Check(version.ptr()) || !PyUnicode_Check(version_spec.ptr())) return true;
    py::str spec = py::reinterpret_borrow<py::str>(version_spec);
    if (!truthy(spec.attr("strip")())) return true;
    try {
        if (!truthy(global("PACKAGING_AVAILABLE"))) {
            py::object pin = state().exact_pin.attr("match")(spec);
            if (pin.is_none()) return true;
            return py::str(pin.attr("group")(1)).equal(py::reinterpret_borrow<py::str>(version));
        }
        py::object specifiers = global("SpecifierSet")(spec);
        py::object parsed = global("Version")(version);
        return truthy(specifiers.attr("contains")(parsed, py::arg("prereleases") = true));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
}

void add_version_choice(pycore::ClassBuilder &cls) {
    cls.method("_resolve_best_version", &resolve_best_version, py::arg("self"), py::arg("package_name"),
               py::arg("version_spec"), py::arg("extras") = py::none(),
               "Coroutine: (version, from_dist) chosen for package_name under version_spec; version None when none fits.");
    cls.method("_get_latest_version", &get_latest_version, py::arg("self"), py::arg("package_name"),
               "Coroutine: the highest stable version the index lists for package_name, or None.");
    cls.method("_get_all_versions", &get_all_versions, py::arg("self"), py::arg("package_name"),
               "Coroutine: every version text the index lists for package_name, in its order, or None.");
    cls.method("_normalize_name", &normalize_name, py::arg("self"), py::arg("name"),
               "The normalised form of a package name: lower case, each run of '-', '_' and '.' as one '-'.");
}

}  // namespace pkgplanner
