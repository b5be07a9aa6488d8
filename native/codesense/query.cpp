// What the three position queries (completions, signature help, hover) share:
// their argument checks, the range checks, and the jedi Script they run on.
#include "codesense/codesense.hpp"

namespace codesense {

// Exact ints pass unchanged. Text, bytes and anything non-numeric raise a type error that names
// the argument. Any other number, such as a bool or a float, goes through int(), so True becomes 1
// and 3.7 becomes 3.
py::int_ arg_number(py::handle o, const char *name) {
    if (PyLong_CheckExact(o.ptr())) return py::reinterpret_borrow<py::int_>(o);
    if (PyUnicode_Check(o.ptr()) || PyBytes_Check(o.ptr()) || !PyNumber_Check(o.ptr()))
        pycore::raise_arg_type(name, "int", o);
    PyObject *converted = PyNumber_Long(o.ptr());
    if (converted == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(converted);
}

namespace {

// Compares through Python's own comparison, so an int too large for a C long still compares
// correctly instead of overflowing. A failing comparison propagates as a Python error.
bool less_than(const py::int_ &value, long bound) {
    int result = PyObject_RichCompareBool(value.ptr(), py::int_(bound).ptr(), Py_LT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

}  // namespace

// Arguments are checked in this order, so the first bad one is the one reported. When path,
// modules or dirty_files is None, it stays None rather than being checked.
Query parse_query(py::handle code, py::handle line, py::handle column, py::handle path, py::handle modules,
                  py::handle dirty_files) {
    Query q;
    q.code = pycore::arg_str(code, "code");
    q.line = arg_number(line, "line");
    q.column = arg_number(column, "column");
    q.path = path.is_none() ? py::object(py::none()) : py::object(pycore::arg_str(path, "path"));
    q.modules = modules.is_none() ? py::object(py::none()) : py::object(pycore::arg_dict(modules, "modules"));
    q.dirty_files =
        dirty_files.is_none() ? py::object(py::none()) : py::object(pycore::arg_dict(dirty_files, "dirty_files"));
    return q;
}

void check_range(const Query &q) {
    if (less_than(q.line, 1)) pycore::raise(PyExc_ValueError, "line must be a positive integer (1-based)");
    if (less_than(q.column, 0)) pycore::raise(PyExc_ValueError, "column must be a non-negative integer (0-based)");
}

void sync_query_modules(py::handle self, const Query &q) {
    // An empty dict counts the same as None. When only dirty_files has entries, sync_modules
    // receives an empty dict for modules, never None.
    const bool has_modules = !q.modules.is_none() && py::len(q.modules) > 0;
    const bool has_dirty = !q.dirty_files.is_none() && py::len(q.dirty_files) > 0;
    if (has_modules || has_dirty)
        sync_modules(py::reinterpret_borrow<py::object>(self), has_modules ? q.modules : py::object(py::dict()),
                     q.dirty_files);
}

py::object make_script(py::handle self, const Query &q) {
    // A module name stands for its mirrored file, so that jedi resolves the
    // module's relative place among the others; any other path is jedi's as given.
    py::object script_path;
    // An empty path is treated like None, so the script is named "<editor>".
    if (!q.path.is_none() && pycore::text_length(q.path) > 0) {
        if (is_module_name_text(q.path)) {
            // For example, a module name "util" becomes the file "util.py" inside the temporary
            // directory's name.
            script_path = state().os_path.attr("join")(self.attr("_temp_dir").attr("name"),
                                                       py::str(q.path + py::str(".py")));
        } else {
            script_path = q.path;
        }
    } else {
        script_path = py::str("<editor>");
    }
    return global("jedi").attr("Script")(py::arg("code") = q.code, py::arg("path") = script_path,
                                          py::arg("project") = self.attr("_jedi_project"));
}

// path, modules and dirty_files default to None, so a caller may pass only code, line and column.
void add_query(pycore::ClassBuilder &cls, const char *name, QueryBody body, const char *doc) {
    cls.method(name, body, py::arg("self"), py::arg("code"), py::arg("line"), py::arg("column"),
               py::arg("path") = py::none(), py::arg("modules") = py::none(), py::arg("dirty_files") = py::none(),
               doc);
}

}  // namespace codesense
