// The resolution walk: breadth-first over the dependencies that the index
// client reports, first version met wins, later versions become conflicts,
// and a package whose dependencies cannot be fetched becomes an error.
#include <deque>
#include <vector>

#include "pkgplanner/planner.hpp"

namespace pkgplanner {

using pycore::Task;

namespace {

bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Whether a dependency's marker can hold on this interpreter for one of the
// extras asked for (or for no extra). A marker that cannot be read counts as
// holding.
bool marker_applies(py::handle markers, py::handle extras) {
    py::object marker_cls = state().marker_cls;
    if (marker_cls.is_none() || !PyUnicode_Check(markers.ptr()) || !truthy(markers)) return true;
    try {
        py::object marker = marker_cls(markers);
        py::list choices;
        for (py::handle e : extras) choices.append(e);
        if (choices.empty()) choices.append(py::str(""));
        for (py::handle e : choices) {
            py::dict environment;
            environment["extra"] = e;
            if (truthy(marker.attr("evaluate")(environment))) return true;
        }
        return false;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
}

// Whether a dependency entry's marker asks for an extra that the expanded
// package was not asked with (only the first extra condition counts).
bool for_another_extra(py::handle markers, py::handle extras_set) {
    if (!truthy(markers) || !contains(markers, py::str("extra =="))) return false;
    py::object match = state().extra_re.attr("search")(markers);
    return !match.is_none() && !contains(extras_set, match.attr("group")(1));
}

// Tells the index client the names whose versions are about to be chosen, so
// that their pages are fetched all at once rather than one by one as the
// choices are made. A hint that fails changes nothing: the choice fetches it.
void hint_versions(py::handle client, py::handle entries, py::handle extras_set) {
    py::object prefetch = py::getattr(client, "prefetch_versions", py::none());
    if (prefetch.is_none()) return;
    for (py::handle entry : entries) {
        try {
            if (!PyDict_Check(entry.ptr())) continue;
            py::object markers = entry.attr("get")("markers", "");
            if (markers.is_none()) markers = py::str("");
            if (for_another_extra(markers, extras_set)) continue;
            py::object name = entry.attr("get")("name"), spec = entry.attr("get")("version_spec");
            py::object extras = entry.attr("get")("extras", py::none());
            prefetch(name, spec, extras);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

// The (version, from_dist) pair a version choice returns.
std::pair<py::object, bool> unpack_choice(py::handle pair) {
    PyObject *fast = PySequence_Fast(pair.ptr(), "version choice must return a (version, from_dist) pair");
    if (fast == nullptr) throw py::error_already_set();
    py::object seq = py::reinterpret_steal<py::object>(fast);
    if (PySequence_Fast_GET_SIZE(fast) != 2) {
        PyErr_Format(PyExc_ValueError, "version choice must return a (version, from_dist) pair, got %zd values",
                     PySequence_Fast_GET_SIZE(fast));
        throw py::error_already_set();
    }
    py::object version = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast, 0));
    return {version, truthy(PySequence_Fast_GET_ITEM(fast, 1))};
}

// Chooses a version for one dependency entry of package_name==version that
// applies to the extras asked for (`extras_set`), and appends its
// PackageSpec to `out`. Within a resolve call, an entry that has no version
// to choose is noted in the call's scope.
Task<void> choose_entry(py::object self, py::object entry, py::object markers, py::set extras_set,
                        py::object package_name, py::object version, py::list out) {
    const pycore::Logger &lg = log();
    py::object name = entry[py::str("name")];
    py::object version_spec = entry[py::str("version_spec")];
    py::object dep_extras = contains(entry, py::str("extras")) ? py::object(entry[py::str("extras")])
                                                               : py::object(py::list());
    py::object pair = co_await self.attr("_resolve_best_version")(name, version_spec, dep_extras);
    auto [chosen, chosen_from_dist] = unpack_choice(pair);
    if (!truthy(chosen) && truthy(dep_extras)) {
        // Installed without what its extras need, and the index has no
        // version to offer: the installation serves, and the walk reads
        // what the extras add from its own metadata.
        py::object installed = self.attr("client").attr("check_specifier_in_dist")(name, version_spec, py::none());
        if (truthy(installed)) {
            chosen = installed;
            chosen_from_dist = true;
        }
    }
    if (truthy(chosen)) {
        py::object spec = state().package_spec_cls(py::arg("name") = name, py::arg("version") = chosen,
                                                   py::arg("extras") = dep_extras,
                                                   py::arg("from_dist") = py::bool_(chosen_from_dist));
        out.append(spec);
        Scope *scope = current_scope();
        if (scope != nullptr && scope->chosen) scope->chosen(spec);
    } else {
        lg.debug_lazy([&] {
            return pycore::format("Could not resolve version for {} with spec {}", name, version_spec);
        });
        Scope *scope = current_scope();
        if (scope != nullptr && marker_applies(markers, extras_set)) {
            scope->unresolved.push_back(
                {name, version_spec, py::str(pycore::format("{}=={}", package_name, version))});
        }
    }
}

// A dependency entry's markers, the empty text for none.
py::object markers_of(py::handle entry) {
    py::object markers = entry.attr("get")("markers", "");
    return markers.is_none() ? py::object(py::str("")) : markers;
}

// The extra that a dependency entry's markers ask for (their first extra
// condition), or None.
py::object extra_of(py::handle markers) {
    if (!truthy(markers) || !contains(markers, py::str("extra =="))) return py::none();
    py::object match = state().extra_re.attr("search")(markers);
    return match.is_none() ? match : py::object(match.attr("group")(1));
}

// Expands one package: its direct dependencies that apply to the extras asked
// for, each pinned through the version choice, as PackageSpecs. Within a
// resolve call, a dependency that applies here but has no version to choose
// is noted in the call's scope. With a `store` (a dict), the package's
// entries are kept there under `key` first, by the extra each asks for (see
// `release_entries`). Returns the complete list or raises.
Task<py::list> expand(py::object self, py::object package_name, py::object version, py::object extras,
                      bool from_dist, py::object store, py::object key) {
    const pycore::Logger &lg = log();
    py::list out;
    if (from_dist) {
        lg.debug_lazy([&] {
            return pycore::format("Skipping dependency resolution for {} (from current dist)", package_name);
        });
        co_return out;
    }
    py::object client = self.attr("client");
    py::object deps_data = co_await client.attr("get_dependencies")(package_name, version);
    if (!truthy(deps_data)) co_return out;
    py::set extras_set = extras.is_none() ? py::set() : py::set(extras);
    if (PyList_Check(deps_data.ptr())) hint_versions(client, deps_data, extras_set);
    struct Listed {
        py::object entry, markers, extra;
    };
    std::vector<Listed> listed;
    py::dict by_extra;
    for (py::handle entry : deps_data) {
        py::object markers = markers_of(entry);
        py::object extra = extra_of(markers);
        listed.push_back({py::reinterpret_borrow<py::object>(entry), markers, extra});
        if (extra.is_none()) continue;
        py::object entries = pycore::dict_get(by_extra, extra);
        if (entries.is_none()) {
            entries = py::list();
            by_extra[extra] = entries;
        }
        py::reinterpret_borrow<py::list>(entries).append(entry);
    }
    if (!store.is_none()) store[key] = by_extra;
    for (const Listed &item : listed) {
        if (!item.extra.is_none() && !contains(extras_set, item.extra)) continue;
        co_await choose_entry(self, item.entry, item.markers, extras_set, package_name, version, out);
    }
    lg.debug_lazy([&] {
        return pycore::format("Found {} dependencies for {}=={}", out.size(), package_name, version);
    });
    co_return out;
}

// A queue entry: the PackageSpec to process, whether it was requested, and the
// requester name it was found through (None for the requested list).
struct Entry {
    py::object spec;
    bool is_direct = false;
    py::object parent;
};

// The state of one resolve call.
struct Walk {
    py::object self, result, cache;
    Scope *scope = nullptr;
    py::list conflicts, errors;
    py::dict resolved;       // normalised name -> ResolvedPackage
    py::set visited;         // (normalised name, version)
    py::dict walked_extras;  // normalised name -> set of extras expanded (absent: none)
    py::set failed;          // normalised names whose expansion failed
    std::deque<Entry> queue;
    py::object normalize;
    py::object prefetch;  // the index client's prefetch_dependencies, or None
    py::dict hinted;      // normalised name -> the first spec the client was told about
    // Normalised name -> the extras its planned spec lists once extras were
    // added to it: its PackageSpec (and its cache path) is rebuilt once, at the end.
    py::dict widened;
    // (normalised name, version) -> {extra: the dependency entries that extra
    // brings}, read once for the releases that extras are added to.
    py::dict entries_by_extra;
    // Whether the planner expands with its own get_package_dependencies (no
    // subclass or double replaces it), so that added extras are expanded
    // from the entries above, each once.
    bool own_expansion = false;
    py::set hinted_extras;  // (normalised name, extra) of a planned release whose entries the client was told of
    py::dict deferred_extras;  // normalised name -> extras to tell the client of once the walk expands it

    Walk() = default;
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;
    // The scope can outlive the walk (a context that a task copied keeps it).
    ~Walk() {
        if (scope != nullptr) scope->chosen = nullptr;
    }

    // Error texts quote what the index client raised, URLs included: their
    // credentials are masked before the text is kept or logged.
    void fail(const std::string &raw) {
        py::str text = state().redact_urls(py::str(raw));
        errors.append(text);
        log().error(text.cast<std::string>());
        result.attr("success") = py::bool_(false);
    }

    // Tells the index client that this release will be expanded later, so
    // that its fetch runs beside the others while the walk goes on one
    // package at a time. The queue is first in, first out: of a name's
    // entries the first one queued is the one expanded (unless the name is
    // planned already, or that entry is satisfied by the distribution), so
    // only that one is told, with its extras; a later entry only tells of
    // the extras it will add to it, whose requirements' pages are then
    // fetched as soon as the release's requirements are known (by the walk
    // itself, when it expands with its own expansion: from the entries it
    // keeps of the release, once it has them, each extra once). A hint that
    // fails changes nothing: the fetch is made when the walk gets there.
    void hint(py::handle spec) {
        if (prefetch.is_none()) return;
        try {
            py::object name = py::getattr(spec, "name", py::none());
            py::object norm = normalize(name);
            py::object extras = py::getattr(spec, "extras", py::none());
            const bool with_extras = PyList_Check(extras.ptr()) && PyList_GET_SIZE(extras.ptr()) > 0;
            py::object existing = pycore::dict_get(resolved, norm);
            py::object first = existing.is_none() ? pycore::dict_get(hinted, norm) : existing.attr("spec");
            if (first.is_none()) {
                hinted[norm] = spec;
                if (!truthy(py::getattr(spec, "from_dist", py::bool_(true)))) {
                    prefetch(name, py::getattr(spec, "version", py::none()),
                             with_extras ? extras : py::object(py::none()));
                }
                return;
            }
            if (!with_extras || contains(failed, norm) || truthy(py::getattr(first, "from_dist", py::bool_(true)))) {
                return;
            }
            py::object known = existing.is_none() ? py::getattr(first, "extras", py::none())
                                                  : pycore::dict_get(walked_extras, norm);
            py::list added;
            for (py::handle e : extras) {
                if (PyUnicode_Check(e.ptr()) && (known.is_none() || !contains(known, e))) added.append(e);
            }
            if (added.empty()) return;
            if (!own_expansion) {
                prefetch(first.attr("name"), first.attr("version"), added);
                return;
            }
            if (existing.is_none()) {
                // Told of once the walk expands the release and knows its entries.
                py::object pending = pycore::dict_get(deferred_extras, norm);
                if (pending.is_none()) {
                    pending = py::set();
                    deferred_extras[norm] = pending;
                }
                for (py::handle e : added) py::reinterpret_borrow<py::set>(pending).add(e);
                return;
            }
            tell_extras(norm, first.attr("version"), added);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    // Tells the index client of the entries that `extras` bring to the
    // release norm==version, which the walk expanded itself, each extra once.
    void tell_extras(py::handle norm, py::handle version, py::handle extras) {
        py::object by_extra = pycore::dict_get(entries_by_extra, py::make_tuple(norm, version));
        if (by_extra.is_none()) return;
        py::object known = pycore::dict_get(walked_extras, norm);
        py::list entries;
        py::set told;
        for (py::handle e : extras) {
            py::tuple key = py::make_tuple(norm, e);
            if ((!known.is_none() && contains(known, e)) || contains(hinted_extras, key)) continue;
            hinted_extras.add(key);
            told.add(e);
            py::object listed = pycore::dict_get(by_extra, e);
            if (listed.is_none()) continue;
            for (py::handle entry : listed) entries.append(entry);
        }
        if (!entries.empty()) hint_versions(py::getattr(self, "client"), entries, told);
    }

    // Once a release is expanded: tells the index client of what the extras
    // that later entries will add to it bring (see `hint`).
    void tell_deferred(py::handle norm, py::handle version) {
        if (prefetch.is_none()) return;
        try {
            py::object pending = pycore::dict_get(deferred_extras, norm);
            if (pending.is_none()) return;
            if (PyDict_DelItem(deferred_extras.ptr(), norm.ptr()) < 0) throw py::error_already_set();
            tell_extras(norm, version, pending);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
};

py::object extras_key(py::handle extras) {
    if (!truthy(extras)) return py::str("");
    py::object sorted = py::module_::import("builtins").attr("sorted")(extras);
    return py::str(",").attr("join")(sorted);
}

py::object cached_path(Walk *w, py::handle name, py::handle version, py::handle extras) {
    if (!truthy(w->cache)) return py::none();
    py::object path = w->cache.attr("get_cached_package")(name, version, extras_key(extras));
    return truthy(path) ? path : py::object(py::none());
}

// A failed dependency read: what the call noted is taken back, the walk
// records the failure and the name is failed; returns false.
bool fetch_failed(Walk *w, const py::object &norm, const py::object &name, const py::object &version,
                  std::exception_ptr error, size_t noted, std::vector<py::object> *specs) {
    specs->clear();
    w->scope->unresolved.resize(noted);
    py::object e = ordinary_exception(error);
    w->fail(pycore::format("Failed to fetch dependencies for {}=={}: {}", name, version, e));
    w->failed.add(norm);
    return false;
}

// One package's dependencies through the planner's own get_package_dependencies
// (so a subclass or a double that replaces it is used), into `specs`. A
// failure is recorded against the package, with nothing kept of what the
// failed call found; returns whether the call succeeded.
Task<bool> fetch(Walk *w, py::object norm, py::object name, py::object version, py::object extras, bool from_dist,
                 std::vector<py::object> *specs) {
    const size_t noted = w->scope->unresolved.size();
    std::exception_ptr error;
    try {
        py::object dependencies;
        if (w->own_expansion) {
            // The planner's own expansion, which also keeps the release's entries by extra.
            pycore::arg_str(name, "package_name");
            pycore::arg_str(version, "version");
            pycore::arg_opt_list(extras, "extras");
            dependencies = co_await expand(w->self, name, version, extras, from_dist, w->entries_by_extra,
                                           py::make_tuple(norm, version));
        } else {
            dependencies = co_await w->self.attr("get_package_dependencies")(
                name, version, extras, py::arg("from_dist") = py::bool_(from_dist));
        }
        for (py::handle spec : dependencies) specs->push_back(py::reinterpret_borrow<py::object>(spec));
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return true;
    co_return fetch_failed(w, norm, name, version, error, noted, specs);
}

// The requirements that `added` extras bring to the installed distribution
// `name` at `version`, read from its own metadata (never the index): those
// whose marker holds here for one of the added extras, but neither without
// an extra nor for one of the extras already walked (`walked`). Each gets a
// version through the version choice; those the installation itself serves
// are left out, as the installed package's other requirements are. Raises
// when the distribution is not installed at that version.
Task<py::list> installed_extra_dependencies(py::object self, py::object name, py::object version, py::list walked,
                                            py::list added) {
    State &st = state();
    py::object metadata = py::module_::import("importlib.metadata");
    py::object dist;
    try {
        dist = metadata.attr("distribution")(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(metadata.attr("PackageNotFoundError"))) throw;
        pycore::raise(PyExc_LookupError, pycore::format("{} is not installed in this interpreter", name));
    }
    py::object installed = dist.attr("version");
    if (!installed.equal(version)) {
        pycore::raise(PyExc_LookupError,
                      pycore::format("{} {} is installed in this interpreter, not {}", name, installed, version));
    }
    py::object requirement_cls = pycore::from_import("packaging.requirements", "Requirement");
    py::object requires_ = dist.attr("requires");
    py::list out;
    if (requires_.is_none()) co_return out;
    auto holds_for = [](const py::object &marker, py::handle extra) {
        py::dict environment;
        environment["extra"] = extra;
        return truthy(marker.attr("evaluate")(environment));
    };
    py::object resolve_best = self.attr("_resolve_best_version");
    py::str required_by = py::str(pycore::format("{}=={}", name, version));
    for (py::handle line : requires_) {
        py::object requirement;
        try {
            requirement = requirement_cls(line);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;  // as pip, which cannot read it either
        }
        py::object marker = requirement.attr("marker");
        if (marker.is_none() || holds_for(marker, py::str(""))) continue;
        bool already = false, brought = false;
        for (py::handle e : walked) already = already || holds_for(marker, e);
        for (py::handle e : added) brought = brought || holds_for(marker, e);
        if (already || !brought) continue;
        py::object dep_name = requirement.attr("name");
        py::str version_spec = py::str(requirement.attr("specifier"));
        py::object sorted = py::module_::import("builtins").attr("sorted");
        py::list dep_extras = sorted(requirement.attr("extras"));
        py::object pair = co_await resolve_best(dep_name, version_spec, dep_extras);
        auto [chosen, chosen_from_dist] = unpack_choice(pair);
        if (chosen_from_dist) continue;
        if (truthy(chosen)) {
            out.append(st.package_spec_cls(py::arg("name") = dep_name, py::arg("version") = chosen,
                                           py::arg("extras") = dep_extras, py::arg("from_dist") = py::bool_(false)));
        } else {
            log().debug_lazy([&] {
                return pycore::format("Could not resolve version for {} with spec {}", dep_name, version_spec);
            });
            Scope *scope = current_scope();
            if (scope != nullptr) scope->unresolved.push_back({dep_name, version_spec, required_by});
        }
    }
    co_return out;
}

// What the `added` extras bring to a package taken from the current
// distribution, into `specs`; a failure is recorded against the package as
// in `fetch`. Returns whether the reading succeeded.
Task<bool> fetch_installed(Walk *w, py::object norm, py::object name, py::object version, py::list walked,
                           py::list added, std::vector<py::object> *specs) {
    const size_t noted = w->scope->unresolved.size();
    std::exception_ptr error;
    try {
        py::list dependencies = co_await installed_extra_dependencies(w->self, name, version, walked, added);
        for (py::handle spec : dependencies) specs->push_back(py::reinterpret_borrow<py::object>(spec));
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return true;
    co_return fetch_failed(w, norm, name, version, error, noted, specs);
}

// Whether `self` expands packages with the planner's own
// get_package_dependencies, not one that a subclass or the instance puts in
// its place.
bool expands_on_its_own(py::handle self) {
    py::str method("get_package_dependencies");
    py::object own = py::getattr(self, "__dict__", py::none());
    if (!own.is_none() && contains(own, method)) return false;
    for (py::handle cls : py::type::handle_of(self).attr("__mro__")) {
        py::object namespace_ = cls.attr("__dict__");
        if (contains(namespace_, method)) return py::object(namespace_[method]).is(state().own_dependencies);
    }
    return false;
}

// The dependency entries of the release `name`==`version` by the extra that
// their marker names (only its first extra condition counts, as in
// `expand`); entries for no extra are left out. Read once per walk.
Task<py::object> release_entries(Walk *w, py::object key, py::object name, py::object version) {
    py::object known = pycore::dict_get(w->entries_by_extra, key);
    if (!known.is_none()) co_return known;
    py::dict by_extra;
    py::object deps_data = co_await w->self.attr("client").attr("get_dependencies")(name, version);
    if (truthy(deps_data)) {
        for (py::handle entry : deps_data) {
            py::object extra = extra_of(markers_of(entry));
            if (extra.is_none()) continue;
            py::object listed = pycore::dict_get(by_extra, extra);
            if (listed.is_none()) {
                listed = py::list();
                by_extra[extra] = listed;
            }
            py::reinterpret_borrow<py::list>(listed).append(entry);
        }
    }
    w->entries_by_extra[key] = by_extra;
    co_return by_extra;
}

// What the `added` extras bring to the release name==version, from its
// entries read once (`release_entries`): each of their entries gets a
// version chosen, as `expand` does, into `specs`. A failure is recorded
// against the package as in `fetch`. Returns whether the expansion succeeded.
Task<bool> fetch_added(Walk *w, py::object norm, py::object name, py::object version, py::set walked,
                       py::list added, std::vector<py::object> *specs) {
    const size_t noted = w->scope->unresolved.size();
    std::exception_ptr error;
    try {
        py::object by_extra = co_await release_entries(w, py::make_tuple(norm, version), name, version);
        py::list entries;
        for (py::handle e : added) {
            py::object listed = pycore::dict_get(by_extra, e);
            if (listed.is_none()) continue;
            for (py::handle entry : listed) entries.append(entry);
        }
        if (!entries.empty()) hint_versions(w->self.attr("client"), entries, walked);
        py::list out;
        for (py::handle entry : entries) {
            py::object markers = markers_of(entry);
            co_await choose_entry(w->self, py::reinterpret_borrow<py::object>(entry), markers, walked, name, version,
                                  out);
        }
        for (py::handle spec : out) specs->push_back(py::reinterpret_borrow<py::object>(spec));
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return true;
    co_return fetch_failed(w, norm, name, version, error, noted, specs);
}

// A package already planned, reached again with extras it was not expanded
// with (also one taken from the current distribution, which holds the
// package but not necessarily what the new extras need): widen its extras
// and queue what they add. Each extra of a release is expanded once, and
// only what it brings: its own entries, each chosen once.
Task<void> add_new_extras(Walk *w, py::object norm, py::object requested, py::object requester) {
    py::object existing = pycore::dict_get(w->resolved, norm);
    py::object planned = existing.attr("spec");
    if (contains(w->failed, norm) || !PyList_Check(requested.ptr())) co_return;
    py::object known = pycore::dict_get(w->walked_extras, norm);
    if (known.is_none()) {
        known = py::set();
        w->walked_extras[norm] = known;
    }
    py::set walked(known);  // the walk's own set, widened in place
    py::list added;
    py::set adding;
    for (py::handle e : requested) {
        if (!PyUnicode_Check(e.ptr()) || contains(walked, e) || contains(adding, e)) continue;
        adding.add(e);
        added.append(e);
    }
    if (added.empty()) co_return;
    for (py::handle e : added) walked.add(e);
    // The extras the planned spec lists: those walked before these.
    py::object listed = pycore::dict_get(w->widened, norm);
    if (listed.is_none()) {
        py::list planned_extras;
        py::object extras = planned.attr("extras");
        if (PyList_Check(extras.ptr())) {
            for (py::handle e : extras) planned_extras.append(e);
        }
        listed = planned_extras;
    }
    py::object name = planned.attr("name"), version = planned.attr("version");
    // The planned entry lists only extras that were walked: it changes once they are.
    auto widen = [&] {
        for (py::handle e : added) py::reinterpret_borrow<py::list>(listed).append(e);
        w->widened[norm] = listed;
    };
    auto before = [&] {
        py::list copy;
        for (py::handle e : listed) copy.append(e);
        return copy;
    };
    if (truthy(planned.attr("from_dist"))) {
        std::vector<py::object> brought;
        if (!co_await fetch_installed(w, norm, name, version, before(), added, &brought)) co_return;
        widen();
        for (auto &spec : brought) w->queue.push_back({spec, false, requester});
        for (auto &spec : brought) w->hint(spec);
        co_return;
    }
    if (w->own_expansion) {
        std::vector<py::object> brought;
        if (!co_await fetch_added(w, norm, name, version, walked, added, &brought)) co_return;
        widen();
        for (auto &spec : brought) w->queue.push_back({spec, false, requester});
        for (auto &spec : brought) w->hint(spec);
        co_return;
    }
    // Through a get_package_dependencies put in the planner's place: the
    // dependencies with the new extras, less those without.
    py::list without_extras = before();
    py::list extras = before();  // a list of its own: `without_extras` goes to the first call as it is
    for (py::handle e : added) extras.append(e);
    const size_t noted = w->scope->unresolved.size();
    std::vector<py::object> without, with;
    if (!co_await fetch(w, norm, name, version, without_extras, false, &without)) co_return;
    const size_t noted_without = w->scope->unresolved.size();
    if (!co_await fetch(w, norm, name, version, extras, false, &with)) {
        w->scope->unresolved.resize(noted);
        co_return;
    }
    // Keep only what the new extras brought, of the dependencies and of the unresolved ones.
    auto &unresolved = w->scope->unresolved;
    std::vector<Unresolved> brought;
    for (size_t i = noted_without; i < unresolved.size(); ++i) {
        bool seen = false;
        for (size_t j = noted; j < noted_without && !seen; ++j) {
            seen = unresolved[i].name.equal(unresolved[j].name) &&
                   unresolved[i].version_spec.equal(unresolved[j].version_spec);
        }
        if (!seen) brought.push_back(unresolved[i]);
    }
    unresolved.resize(noted);
    for (auto &u : brought) unresolved.push_back(std::move(u));
    widen();
    py::set base;
    for (auto &spec : without) base.add(spec);
    for (auto &spec : with) {
        if (!contains(base, spec)) w->queue.push_back({spec, false, requester});
    }
    for (auto &spec : with) {
        if (!contains(base, spec)) w->hint(spec);
    }
}

// The planned specs of packages whose extras were widened, rebuilt with all
// their extras, and their cache paths for them.
void rebuild_widened(Walk *w) {
    for (auto item : w->widened) {
        py::object existing = pycore::dict_get(w->resolved, item.first);
        py::object planned = existing.attr("spec");
        py::object name = planned.attr("name"), version = planned.attr("version");
        py::object extras = py::reinterpret_borrow<py::object>(item.second);
        existing.attr("spec") = state().package_spec_cls(py::arg("name") = name, py::arg("version") = version,
                                                         py::arg("extras") = extras,
                                                         py::arg("from_dist") = planned.attr("from_dist"));
        if (truthy(w->cache)) {
            py::object path = cached_path(w, name, version, extras);
            if (!path.is_none()) pycore::arg_str(path, "path");
            existing.attr("path") = path;
        }
    }
}

Task<py::object> resolve_body(py::object self, py::list package_specs) {
    State &st = state();
    const pycore::Logger &lg = log();
    ScopeGuard scope;
    Walk walk;
    Walk *w = &walk;
    w->self = self;
    w->scope = &scope.scope();
    w->result = st.resolution_result_cls(py::arg("success") = true);
    w->conflicts = w->result.attr("conflicts");
    w->errors = w->result.attr("errors");
    w->cache = self.attr("package_cache");
    for (py::handle spec : package_specs) w->queue.push_back({py::reinterpret_borrow<py::object>(spec), true, py::none()});
    py::object normalize = self.attr("_normalize_name");
    w->normalize = normalize;
    w->prefetch = py::getattr(self.attr("client"), "prefetch_dependencies", py::none());
    w->own_expansion = expands_on_its_own(self);
    for (py::handle spec : package_specs) w->hint(spec);
    w->scope->chosen = [w](py::handle spec) { w->hint(spec); };

    while (!w->queue.empty()) {
        Entry entry = std::move(w->queue.front());
        w->queue.pop_front();
        co_await maybe_yield();
        py::object spec = entry.spec;
        py::object name = spec.attr("name");
        py::object version = spec.attr("version");
        py::object extras = spec.attr("extras");
        py::object norm = normalize(name);
        py::tuple key = py::make_tuple(norm, version);
        const bool has_parent = !entry.parent.is_none() && truthy(entry.parent);
        py::object requester = has_parent ? entry.parent : name;

        if (contains(w->visited, key)) {
            co_await add_new_extras(w, norm, extras, requester);
            continue;
        }
        w->visited.add(key);

        py::object existing = pycore::dict_get(w->resolved, norm);
        if (!existing.is_none()) {
            existing.attr("source").attr("add")(requester);
            py::object existing_version = existing.attr("spec").attr("version");
            py::object requested_by = has_parent ? entry.parent : py::object(py::str("direct"));
            w->conflicts.append(pycore::make_dict("package", name, "existing_version", existing_version,
                                                  "requested_version", version, "requested_by", requested_by));
            lg.warning(pycore::format(
                "Conflict: {} version {} requested by {}, but version {} already resolved. Using {}.", name, version,
                requested_by, existing_version, existing_version));
            co_await add_new_extras(w, norm, extras, requester);
            continue;
        }

        py::object path = cached_path(w, name, version, extras);
        py::set source;
        source.add(requester);
        py::object package = st.resolved_package_cls(py::arg("spec") = spec, py::arg("path") = path,
                                                     py::arg("is_direct") = py::bool_(entry.is_direct),
                                                     py::arg("source") = source);
        w->resolved[norm] = package;
        // Only packages asked for with extras get a set (most have none).
        if (PyList_Check(extras.ptr()) && PyList_GET_SIZE(extras.ptr()) > 0) {
            py::set walked;
            for (py::handle e : extras) {
                if (PyUnicode_Check(e.ptr())) walked.add(e);
            }
            w->walked_extras[norm] = walked;
        }
        std::vector<py::object> dependencies;
        const bool from_dist = truthy(spec.attr("from_dist"));
        bool fetched = co_await fetch(w, norm, name, version, extras, from_dist, &dependencies);
        if (fetched && from_dist && PyList_Check(extras.ptr()) && PyList_GET_SIZE(extras.ptr()) > 0) {
            // Its extras' requirements that the installation does not serve.
            py::list asked;
            for (py::handle e : extras) {
                if (PyUnicode_Check(e.ptr())) asked.append(e);
            }
            fetched = co_await fetch_installed(w, norm, name, version, py::list(), asked, &dependencies);
        }
        if (fetched) {
            for (auto &dependency : dependencies) w->queue.push_back({dependency, false, requester});
            for (auto &dependency : dependencies) w->hint(dependency);
            if (w->own_expansion) w->tell_deferred(norm, version);
        }
    }

    rebuild_widened(w);

    // A dependency without a version to choose fails the plan, unless the
    // plan holds its package at a version that meets its specifier.
    py::set reported;
    for (const Unresolved &u : w->scope->unresolved) {
        py::object existing = pycore::dict_get(w->resolved, normalize(u.name));
        if (!existing.is_none() && version_meets(existing.attr("spec").attr("version"), u.version_spec)) continue;
        py::str text = pycore::format("No version of {} matches '{}' (required by {})", u.name, u.version_spec,
                                      u.required_by);
        if (contains(reported, text)) continue;
        reported.add(text);
        w->fail(text.cast<std::string>());
    }

    py::list packages, direct, indirect;
    for (auto item : w->resolved) {
        py::handle package = item.second;
        (truthy(package.attr("is_direct")) ? direct : indirect).append(package);
    }
    for (py::handle p : direct) packages.append(p);
    for (py::handle p : indirect) packages.append(p);
    w->result.attr("packages") = packages;
    lg.info(pycore::format("Resolved {} packages ({} direct, {} dependencies)", packages.size(), direct.size(),
                           indirect.size()));
    const size_t conflict_count = py::len(w->conflicts);
    if (conflict_count > 0) lg.warning(pycore::format("Found {} version conflicts", conflict_count));
    co_return w->result;
}

Task<py::object> dependencies_body(py::object self, py::object package_name, py::object version, py::object extras,
                                   bool from_dist) {
    py::list specs = co_await expand(self, package_name, version, extras, from_dist, py::none(), py::none());
    co_return specs;
}

// Bound methods: arguments are checked before any coroutine exists.

Task<py::object> resolve(py::object self, py::object package_specs) {
    return resolve_body(std::move(self), pycore::arg_list(package_specs, "package_specs"));
}

Task<py::object> get_package_dependencies(py::object self, py::object package_name, py::object version,
                                          py::object extras, py::object from_dist) {
    pycore::arg_str(package_name, "package_name");
    pycore::arg_str(version, "version");
    pycore::arg_opt_list(extras, "extras");
    return dependencies_body(std::move(self), std::move(package_name), std::move(version), std::move(extras),
                             truthy(from_dist));
}

}  // namespace

void add_walk(pycore::ClassBuilder &cls) {
    cls.method("resolve", &resolve, py::arg("self"), py::arg("package_specs"),
               "Coroutine: resolve a list of PackageSpec into a ResolutionResult of pinned packages.");
    cls.method("get_package_dependencies", &get_package_dependencies, py::arg("self"), py::arg("package_name"),
               py::arg("version"), py::arg("extras") = py::none(), py::arg("from_dist") = false,
               "Coroutine: the direct dependencies of package_name==version for the extras, each pinned as a PackageSpec.");
}

}  // namespace pkgplanner
