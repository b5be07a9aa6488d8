// The unresolved-import check: every import statement whose module this
// process could not import is marked over the whole statement. Nothing is
// imported to find out: a top-level name is looked up with find_spec, a
// deeper one in its parent's search locations, so no package code runs.
#include <deque>

#include "codesense/codesense.hpp"

namespace codesense {

namespace {

// Fields through which statements nest (bodies of compound statements, except
// handlers, match cases). Expressions never hold statements, so a walk that
// follows only these meets the import statements in the order a full
// breadth-first walk of the tree (ast.walk) meets them.
const char *const STATEMENT_FIELDS[] = {"body", "orelse", "finalbody", "handlers", "cases"};

bool is_instance(py::handle o, const py::object &type) {
    int r = PyObject_IsInstance(o.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object int_attr_or(py::handle node, const char *name, const py::object &fallback) {
    py::object value = py::getattr(node, name, py::none());
    return value.is_none() || !py::bool_(value) ? fallback : value;
}

py::dict marker(py::handle node, const py::object &module_to_check) {
    py::object lineno = node.attr("lineno");
    py::object col = node.attr("col_offset");
    return pycore::make_dict(
        "startLineNumber", lineno, "startColumn", col + py::int_(1), "endLineNumber",
        int_attr_or(node, "end_lineno", lineno), "endColumn",
        int_attr_or(node, "end_col_offset", col) + py::int_(1), "message",
        py::str("import '{}' could not be resolved").format(module_to_check), "severity", py::int_(8));
}

// PathFinder.find_spec wraps a namespace package's directories in a live
// search path that looks its parent up in sys.modules at once, and so fails
// for a namespace package inside a package that is not imported. Its
// _get_spec step gives the same answer with the directories as a plain list.
py::object path_finder_spec(const py::object &fullname, const py::object &locations) {
    State &st = state();
    py::object get_spec = py::getattr(st.path_finder, "_get_spec", py::none());
    if (get_spec.is_none()) return st.path_finder.attr("find_spec")(fullname, locations);
    py::object spec = get_spec(fullname, locations, py::none());
    if (spec.is_none() || !py::getattr(spec, "loader", py::none()).is_none()) return spec;
    py::object portions = py::getattr(spec, "submodule_search_locations", py::none());
    if (!py::bool_(portions)) return py::none();
    spec.attr("origin") = py::none();
    return spec;
}

// A module's spec from the finders of sys.meta_path, given its parent's
// search locations, as the import system asks them once the parent is in
// place; the parent itself is not imported.
py::object find_submodule(const py::object &fullname, const py::object &locations) {
    State &st = state();
    py::list finders = py::list(st.sys.attr("meta_path"));
    for (py::handle finder : finders) {
        py::object spec;
        if (finder.is(st.path_finder)) {
            spec = path_finder_spec(fullname, locations);
        } else {
            py::object find = py::getattr(finder, "find_spec", py::none());
            if (find.is_none()) continue;
            spec = find(fullname, locations, py::none());
        }
        if (!spec.is_none()) return spec;
    }
    return py::none();
}

// The search locations of a package: those of the module already imported,
// else those its spec names. None when it is not a package.
py::object search_locations(const py::object &name, const py::object &spec) {
    State &st = state();
    py::object loaded = pycore::dict_get(py::reinterpret_borrow<py::dict>(st.sys.attr("modules")), name);
    if (!loaded.is_none()) return py::getattr(loaded, "__path__", py::none());
    return py::getattr(spec, "submodule_search_locations", py::none());
}

bool resolve(py::handle self, const py::object &module_name) {
    State &st = state();
    py::dict modules = st.sys.attr("modules");
    if (modules.contains(module_name)) return true;
    // In a process of their own, the names the kernel has imported or can
    // load from the workbook, as the kernel sent them.
    py::object elsewhere = py::getattr(self, "_resolved_elsewhere", py::none());
    if (PyAnySet_Check(elsewhere.ptr())) {
        int found = PySet_Contains(elsewhere.ptr(), module_name.ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 1) return true;
    }
    py::object temp_dir = self.attr("_temp_dir");
    if (!temp_dir.is_none()) {
        py::object candidate = st.os_path.attr("join")(temp_dir.attr("name"), module_name + py::str(".py"));
        if (st.os_path.attr("exists")(candidate).cast<bool>()) return true;
    }
    // A package the kernel imported is looked into at its own search
    // locations, as the kernel sent them (its folder may be off the path).
    py::object located = py::getattr(self, "_locations_elsewhere", py::none());
    auto given = [&](const py::object &name) -> py::object {
        if (!PyDict_CheckExact(located.ptr())) return py::none();
        return pycore::dict_get(py::reinterpret_borrow<py::dict>(located), name);
    };
    py::list parts = module_name.attr("split")(".");
    py::object name = parts[0];
    py::object locations_given = given(name);
    py::object spec = locations_given.is_none() ? st.find_spec(name) : py::object(py::none());
    for (size_t i = 1; i < py::len(parts); ++i) {
        py::object locations = locations_given;
        if (locations.is_none()) {
            if (spec.is_none()) return false;
            locations = search_locations(name, spec);
            if (locations.is_none()) return false;  // the parent is a plain module
        }
        name = name + py::str(".") + parts[i];
        locations_given = given(name);
        if (!locations_given.is_none()) continue;
        py::object loaded = pycore::dict_get(modules, name);
        spec = loaded.is_none() ? find_submodule(name, locations) : loaded;
    }
    return !locations_given.is_none() || !spec.is_none();
}

// An import error, a ValueError or an AttributeError of the lookup means the
// module cannot be found. Any other failure is one of the lookup itself (a
// finder that breaks on the question): it is logged, the import is not
// marked, since nothing says it is missing, and the walk goes on.
bool can_resolve(py::handle self, const py::object &module_name) {
    try {
        return resolve(self, module_name);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_ValueError) || e.matches(PyExc_AttributeError))
            return false;
        if (!e.matches(PyExc_Exception)) throw;
        log_args("warning", "[LSP] Import check failed: %s", e.value());
        return true;
    }
}

// The statement-bearing fields a node class has, in the order of its
// _fields; found once per class.
py::tuple statement_fields(py::handle node) {
    static py::dict *by_type = new py::dict();  // leaked on purpose, like the module state
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()));
    py::object known = pycore::dict_get(*by_type, type);
    if (!known.is_none()) return known;
    py::list found;
    py::object fields = py::getattr(type, "_fields", py::tuple());
    for (py::handle field : fields) {
        for (const char *name : STATEMENT_FIELDS) {
            if (py::str(field).equal(py::str(name))) found.append(field);
        }
    }
    py::tuple result(found);
    (*by_type)[type] = result;
    return result;
}

// Walks the statements breadth first and marks every import that does not
// resolve; a failure keeps the markers found before it.
void walk_imports(py::handle self, py::handle tree, py::list &markers) {
    State &st = state();
    std::deque<py::object> todo;
    todo.push_back(py::reinterpret_borrow<py::object>(tree));
    while (!todo.empty()) {
        py::object node = std::move(todo.front());
        todo.pop_front();
        for (py::handle field : statement_fields(node)) {
            py::object children = py::getattr(node, field, py::none());
            if (!PyList_Check(children.ptr())) continue;
            for (py::handle child : children) {
                if (is_instance(child, st.ast_AST)) todo.push_back(py::reinterpret_borrow<py::object>(child));
            }
        }
        if (is_instance(node, st.ast_Import)) {
            for (py::handle alias : node.attr("names")) {
                py::object module_to_check = alias.attr("name");
                if (!can_resolve(self, module_to_check)) markers.append(marker(node, module_to_check));
            }
        } else if (is_instance(node, st.ast_ImportFrom)) {
            py::object module_to_check = node.attr("module");
            if (module_to_check.is_none()) continue;
            if (pycore::text_length(module_to_check) > 0 && !can_resolve(self, module_to_check))
                markers.append(marker(node, module_to_check));
        }
    }
}

py::list check_tree(py::handle self, py::handle tree) {
    py::list markers;
    try {
        walk_imports(self, tree, markers);
        log_args("debug", "[LSP] Import check found %d unresolved imports", py::len(markers));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_SyntaxError)) return markers;
        if (!e.matches(PyExc_Exception)) throw;
        log_args("warning", "[LSP] Import check failed: %s", e.value());
    }
    return markers;
}

py::list check_unresolved_imports(py::object self, py::object code, py::object module_name) {
    py::str text = pycore::arg_str(code, "code");
    pycore::arg_opt_str(module_name, "module_name");  // accepted, not consulted
    py::object tree;
    try {
        tree = state().ast.attr("parse")(text);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_SyntaxError)) return py::list();
        if (!e.matches(PyExc_Exception)) throw;
        log_args("warning", "[LSP] Import check failed: %s", e.value());
        return py::list();
    }
    return check_tree(self, tree);
}

bool can_resolve_import(py::object self, py::object module_name) {
    return can_resolve(self, pycore::arg_str(module_name, "module_name"));
}

}  // namespace

py::list unresolved_imports(py::handle self, py::handle tree) { return check_tree(self, tree); }

void add_import_check(pycore::ClassBuilder &cls) {
    cls.method("_check_unresolved_imports", &check_unresolved_imports, py::arg("self"), py::arg("code"),
               py::arg("module_name") = py::none(),
               "Markers for the import statements whose modules cannot be found; nothing is imported.");
    cls.method("_can_resolve_import", &can_resolve_import, py::arg("self"), py::arg("module_name"),
               "Whether a module can be found (imported already, in the sync directory or on the import path).");
}

}  // namespace codesense
