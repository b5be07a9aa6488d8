// The sync-to-disk directory: one file per workbook module (analysis ->
// analysis.py), written so that jedi resolves imports between the modules,
// and the test that tells a module name from a file path.
#include <optional>

#include "codesense/codesense.hpp"

namespace codesense {

namespace {

constexpr const char *REFUSED_NAME = "module name is not a plain file name inside the sync directory";
constexpr const char *REFUSED_LINK = "module file is a link or does not lie inside the sync directory";

bool contains(py::handle text, py::handle part) {
    int found = PyUnicode_Contains(text.ptr(), part.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

bool starts_with(py::handle text, const char *prefix) {
    Py_ssize_t match = PyUnicode_Tailmatch(text.ptr(), py::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (match < 0) throw py::error_already_set();
    return match == 1;
}

// Names that Windows treats as devices in every directory, whatever the case
// and the extension: never made into files, on any platform, so that a
// workbook behaves the same everywhere.
bool is_device_name(py::handle name) {
    std::string upper = py::str(name).attr("upper")().cast<std::string>();
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (const char *device : devices) {
        if (upper == device) return true;
    }
    if (upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) && upper[3] >= '0' &&
        upper[3] <= '9')
        return true;
    return false;
}

}  // namespace

bool is_module_name_text(py::handle text) {
    if (pycore::text_length(text) == 0) return false;
    if (contains(text, state().os.attr("sep")) || contains(text, py::str("/")) || contains(text, py::str("\\")))
        return false;
    if (starts_with(text, "<") || starts_with(text, ".")) return false;
    return PyUnicode_IsIdentifier(text.ptr()) == 1;
}

ModuleFile module_file(py::handle self, py::handle module_name) {
    State &st = state();
    py::object directory = self.attr("_temp_dir").attr("name");
    py::str name = py::str(module_name);
    if (!is_module_name_text(name) || is_device_name(name)) return {py::none(), REFUSED_NAME};
    py::object path = st.os_path.attr("join")(directory, py::str(name + py::str(".py")));
    // The file must not be a link, and its real parent must be the directory
    // itself: a link placed in the directory never redirects a write or a
    // removal elsewhere.
    if (st.os_path.attr("islink")(path).cast<bool>()) return {py::none(), REFUSED_LINK};
    py::object real_parent = st.os_path.attr("dirname")(st.os_path.attr("realpath")(path));
    if (!real_parent.equal(st.os_path.attr("realpath")(directory))) return {py::none(), REFUSED_LINK};
    return {path, nullptr};
}

namespace {

bool is_module_name(py::object /*self*/, py::object path) {
    return is_module_name_text(pycore::arg_str(path, "path"));
}

// The text a module's file holds. The file is UTF-8, but jedi decodes a file
// by the encoding it declares in its first two lines ("# -*- coding: latin-1
// -*-"), while the kernel runs the module's text as given and never reads the
// declaration. A file whose text declares one therefore opens with a UTF-8
// byte-order mark, which jedi's decoding honours before any declaration (and
// which leaves every position in the file where it was).
py::object file_text(const py::object &text) {
    if (!PyUnicode_Check(text.ptr())) return text;
    State &st = state();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    if (length > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == 0xFEFF) return text;
    py::object head = st.first_two_lines.attr("match")(text).attr("group")(0);
    if (st.coding_declaration.attr("search")(head).is_none()) return text;
    return py::str("\ufeff") + py::reinterpret_borrow<py::str>(text);
}

// Whether the file already holds exactly this text as a write would leave it.
// Anything unreadable counts as different.
bool holds_text(const py::object &path, const py::object &text) {
    if (!PyUnicode_CheckExact(text.ptr())) return false;
    State &st = state();
    try {
        py::object file = st.builtins.attr("open")(path, "r", py::arg("encoding") = "utf-8", py::arg("newline") = "");
        py::object on_disk;
        try {
            on_disk = file.attr("read")();
        } catch (py::error_already_set &) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        py::object expected = text;
        if (!py::object(st.os.attr("linesep")).equal(py::str("\n"))) expected = text.attr("replace")("\n", st.os.attr("linesep"));
        return on_disk.equal(expected);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Writes every module given, the unsaved editor texts taking precedence;
// nothing is pruned. One module's failure is logged and the others are still
// written.
}  // namespace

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
        ModuleFile file = module_file(self, name);
        if (file.refused) {
            log_args("warning", "[LSP] Failed to sync module '%s': %s", name, file.refused);
            continue;
        }
        py::object *path = &file.path;
        // An unchanged text is not written again: the file keeps its time
        // stamp, and jedi keeps what it parsed from it.
        text = file_text(text);
        if (holds_text(*path, text)) continue;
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

namespace {

// Removes a module's file when one exists; a missing file is not an error.
void delete_module(py::object self, py::object module_name) {
    State &st = state();
    py::str name = pycore::arg_str(module_name, "module_name");
    ModuleFile file = module_file(self, name);
    if (file.refused) {
        log_args("warning", "[LSP] Failed to delete module file '%s': %s", name, file.refused);
        return;
    }
    py::object *path = &file.path;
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
