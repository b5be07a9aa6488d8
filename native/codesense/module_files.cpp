// The sync-to-disk directory: one file per workbook module (analysis ->
// analysis.py), written so that jedi resolves imports between the modules,
// and the test that tells a module name from a file path.
#include <optional>

#include "codesense/codesense.hpp"

namespace codesense {

namespace {

constexpr const char *REFUSED_NAME = "module name is not a plain file name inside the sync directory";

bool contains(py::handle text, py::handle part) {
    int found = PyUnicode_Contains(text.ptr(), part.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The file of a module: the directory joined with the module name (in its
// text form) and ".py". Empty when the name would not give a file directly
// inside the directory: names holding a separator, a drive or stream prefix
// (":"), a NUL, or naming "." or "..". Raises AttributeError once the
// directory is gone (after cleanup).
std::optional<py::object> module_file_path(py::handle self, py::handle module_name) {
    State &st = state();
    py::object directory = self.attr("_temp_dir").attr("name");
    py::str name = py::str(module_name);
    py::object altsep = st.os.attr("altsep");
    for (const py::str &bad : {py::str("/"), py::str("\\"), py::str(":"), py::str("\0", 1)}) {
        if (contains(name, bad)) return std::nullopt;
    }
    if (contains(name, st.os.attr("sep")) || (!altsep.is_none() && contains(name, altsep))) return std::nullopt;
    if (name.equal(py::str(".")) || name.equal(py::str(".."))) return std::nullopt;

    py::str file_name = py::str(name + py::str(".py"));
    py::object path = st.os_path.attr("join")(directory, file_name);
    if (!st.os_path.attr("dirname")(path).equal(directory) || !st.os_path.attr("basename")(path).equal(file_name))
        return std::nullopt;
    return path;
}

bool is_module_name(py::object /*self*/, py::object path) {
    py::str text = pycore::arg_str(path, "path");
    if (pycore::text_length(text) == 0) return false;
    if (contains(text, state().os.attr("sep")) || contains(text, py::str("/")) || contains(text, py::str("\\")))
        return false;
    for (const char *prefix : {"<", "."}) {
        Py_ssize_t match = PyUnicode_Tailmatch(text.ptr(), py::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (match < 0) throw py::error_already_set();
        if (match == 1) return false;
    }
    return PyUnicode_IsIdentifier(text.ptr()) == 1;
}

// Writes every module given, the unsaved editor texts taking precedence;
// nothing is pruned. One module's failure is logged and the others are still
// written.
void sync_modules(py::object self, py::object modules, py::object dirty_files) {
    State &st = state();
    py::dict saved = pycore::arg_dict(modules, "modules");
    std::optional<py::dict> dirty = pycore::arg_opt_dict(dirty_files, "dirty_files");

    py::dict all_modules = py::reinterpret_steal<py::dict>(PyDict_Copy(saved.ptr()));
    if (!all_modules) throw py::error_already_set();
    if (dirty && py::len(*dirty) > 0 && PyDict_Update(all_modules.ptr(), dirty->ptr()) != 0)
        throw py::error_already_set();

    for (py::handle item : py::list(all_modules.attr("items")())) {
        py::object name = item[py::int_(0)];
        py::object text = item[py::int_(1)];
        std::optional<py::object> path = module_file_path(self, name);
        if (!path) {
            log_args("warning", "[LSP] Failed to sync module '%s': %s", name, REFUSED_NAME);
            continue;
        }
        guarded(
            [&] {
                py::object file = st.builtins.attr("open")(*path, "w", py::arg("encoding") = "utf-8");
                try {
                    file.attr("write")(text);
                } catch (py::error_already_set &) {
                    file.attr("close")();
                    throw;
                }
                file.attr("close")();
                log_args("debug", "[LSP] Synced module '%s' to %s", name, *path);
            },
            [&](py::object exc) { log_args("warning", "[LSP] Failed to sync module '%s': %s", name, exc); });
    }
}

// Removes a module's file when one exists; a missing file is not an error.
void delete_module(py::object self, py::object module_name) {
    State &st = state();
    py::str name = pycore::arg_str(module_name, "module_name");
    std::optional<py::object> path = module_file_path(self, name);
    if (!path) {
        log_args("warning", "[LSP] Failed to delete module file '%s': %s", name, REFUSED_NAME);
        return;
    }
    guarded(
        [&] {
            if (!st.os_path.attr("exists")(*path).cast<bool>()) return;
            st.os.attr("remove")(*path);
            log_args("debug", "[LSP] Deleted module file '%s'", name);
        },
        [&](py::object exc) { log_args("warning", "[LSP] Failed to delete module file '%s': %s", name, exc); });
}

}  // namespace

void add_module_files(pycore::ClassBuilder &cls) {
    cls.method("_is_module_name", &is_module_name, py::arg("self"), py::arg("path"),
               "Whether a request's path names a workbook module (an identifier) rather than a file.");
    cls.method("sync_modules", &sync_modules, py::arg("self"), py::arg("modules"), py::arg("dirty_files") = py::none(),
               "Writes every module's text (unsaved editor texts first) into the sync-to-disk directory.");
    cls.method("delete_module", &delete_module, py::arg("self"), py::arg("module_name"),
               "Removes a module's file from the sync-to-disk directory.");
}

}  // namespace codesense
