// Per-workbook import paths: the record of a workbook's paths and the path messages.
//
// Every change is made in place on the process's `sys.path` list. Each path of
// a message must be an absolute directory other than a filesystem root; a
// message holding any other path is refused whole and changes nothing (except
// the old paths of set_python_paths, where such a path is skipped).
// After every change the language services get the whole import path, and a
// folder put on it that holds a package already imported from elsewhere is
// reported on the console output (that package stays the one in use).
#include "kernel/kernel.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kernel {

namespace {

py::list sys_path() { return state().sys.attr("path"); }

// A new list with the items of `items` (py::list(a_list) would be the same list).
py::list copy_of(py::handle items) {
    PyObject *copy = PySequence_List(items.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

// list.remove(item) when the item is there; true when this call removed it.
bool remove_first(const py::list &list, py::handle item) {
    try {
        list.attr("remove")(item);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

bool discard(py::handle mapping, py::handle key) {
    if (PyObject_DelItem(mapping.ptr(), key.ptr()) == 0) return true;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object os_path() { return state().os_path; }

// Whether the file system can name `path`: os.fsencode takes it (a lone
// surrogate that the file system encoding cannot carry is refused; one that
// stands for an undecodable byte of a real name is not).
bool file_system_can_name(const py::str &path) {
    try {
        state().os_module.attr("fsencode")(path);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        return false;
    }
}

// An absolute directory that is not a filesystem root ("/", "C:\", "\\host\share\"),
// without a NUL character (no file system call accepts one), that the file
// system can name: any other path on sys.path makes every later import fail.
bool is_usable_directory(const py::str &path) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(path.ptr());
    if (length == 0) return false;
    Py_ssize_t nul = PyUnicode_FindChar(path.ptr(), 0, 0, length, 1);
    if (nul == -2) throw py::error_already_set();
    if (nul >= 0) return false;
    if (!file_system_can_name(path)) return false;
    py::object osp = os_path();
    if (!osp.attr("isabs")(path).cast<bool>()) return false;
    py::object normal = osp.attr("normpath")(path);
    if (py::str(state().os_module.attr("name")).equal(py::str("nt")) &&
        py::len(py::tuple(osp.attr("splitdrive")(normal))[0]) == 0)
        return false;  // "\dir" is relative to the current drive
    return !osp.attr("dirname")(normal).equal(normal);
}

// The paths of a message, checked: texts (TypeError otherwise), then usable
// directories. Returns the first unusable path, if any.
std::optional<py::str> first_unusable(const py::list &paths, const char *field) {
    std::optional<py::str> unusable;
    Py_ssize_t index = 0;
    for (py::handle entry : paths) {
        std::string name = pycore::format("{}[{}]", field, index++);
        py::str path = pycore::arg_str(entry, name.c_str());
        if (!unusable && !is_usable_directory(path)) unusable = path;
    }
    return unusable;
}

py::list list_field(const py::dict &message, const char *key) {
    return pycore::arg_list(pycore::dict_get(message, key, py::list()), key);
}

// The language services resolve imports the way the kernel does: after every
// change of the import path they get the whole of it.
void update_language_paths(const py::object &self) {
    language_upkeep(self, "update_sys_paths", copy_of(sys_path()));
}

Task<void> refuse(py::object self, std::string type, py::str path) {
    // The reply holds the path as it came (a text the file system cannot name
    // included); the log line shows such a text by its repr.
    py::object text = py::str("Invalid path: {}").attr("format")(path);
    log().warning("[Kernel] {} refused: Invalid path: {}", type, path);
    py::dict message;
    message["type"] = "error";
    message["message"] = text;
    co_await send_message_direct(self, message);
}

// ---------------------------------------------------------------------------
// Unload rule

// The part of a module name before its first ".".
py::str top_level(const py::str &name) {
    Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, PyUnicode_GET_LENGTH(name.ptr()), 1);
    if (dot == -2) throw py::error_already_set();
    if (dot < 0) return name;
    PyObject *top = PyUnicode_Substring(name.ptr(), 0, dot);
    if (top == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(top);
}

Py_ssize_t dot_count(const py::str &name) {
    Py_ssize_t count = PyUnicode_Count(name.ptr(), py::str(".").ptr(), 0, PY_SSIZE_T_MAX);
    if (count < 0) throw py::error_already_set();
    return count;
}

// Forgets every module that came from `directories`: the top-level packages of
// the modules whose files lie in one of them (compared as normalised absolute
// paths, on a directory boundary), with all their submodules, deepest first.
// Returns the names selected.
py::list unload_modules(const py::list &directories) {
    State &st = state();
    py::list selected;
    if (py::len(directories) == 0) return selected;
    py::object osp = os_path();
    py::object normcase = osp.attr("normcase"), abspath = osp.attr("abspath");
    py::str sep = state().os_module.attr("sep");
    std::vector<std::pair<py::str, py::str>> dirs;  // (directory, directory + sep)
    for (py::handle d : directories) {
        py::str dir = normcase(abspath(d));
        dirs.emplace_back(dir, py::str(dir + sep));
    }

    py::dict modules = st.sys.attr("modules");
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(modules.ptr()));  // a snapshot
    py::set tops;
    for (py::handle item : items) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
        if (!PyUnicode_Check(entry[0].ptr())) continue;
        py::object file = py::getattr(entry[1], "__file__", py::none());
        if (!PyUnicode_Check(file.ptr())) continue;
        py::str where = normcase(abspath(file));
        for (const auto &dir : dirs) {
            if (where.equal(dir.first) || where.attr("startswith")(dir.second).cast<bool>()) {
                tops.add(top_level(entry[0].cast<py::str>()));
                break;
            }
        }
    }
    if (py::len(tops) == 0) return selected;

    std::vector<std::pair<Py_ssize_t, py::str>> names;
    for (py::handle key : py::reinterpret_steal<py::list>(PyDict_Keys(modules.ptr()))) {
        if (!PyUnicode_Check(key.ptr())) continue;
        py::str name = py::reinterpret_borrow<py::str>(key);
        if (tops.contains(top_level(name))) names.emplace_back(dot_count(name), name);
    }
    std::stable_sort(names.begin(), names.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &entry : names) {
        const py::str &name = entry.second;
        if (discard(modules, name)) st.logger.debug_lazy([&] { return pycore::format("Unloaded module: {}", name); });
        selected.append(name);
    }
    return selected;
}

// ---------------------------------------------------------------------------
// Packages a new folder cannot replace

// Whether `where` (normalised) is `dir` or lies under it.
bool lies_in(const py::str &where, const py::str &dir) {
    py::str sep = state().os_module.attr("sep");
    return where.equal(dir) || where.attr("startswith")(py::str(dir + sep)).cast<bool>();
}

py::str normal_location(py::handle path) {
    py::object osp = os_path();
    return osp.attr("normcase")(osp.attr("abspath")(path));
}

// Where an imported module was loaded from: its file, else its package's
// first folder; None for a module without either.
py::object module_location(py::handle module) {
    py::object file = py::getattr(module, "__file__", py::none());
    if (PyUnicode_Check(file.ptr())) return file;
    py::object folders = py::getattr(module, "__path__", py::none());
    if (folders.is_none()) return py::none();
    for (py::handle folder : folders)
        if (PyUnicode_Check(folder.ptr())) return py::reinterpret_borrow<py::object>(folder);
    return py::none();
}

// The names of the top-level modules a distribution installs: its
// top_level.txt, else the first parts of the files its RECORD lists.
py::set top_level_names(py::handle dist) {
    py::set names;
    py::object listed = dist.attr("read_text")("top_level.txt");
    if (PyUnicode_Check(listed.ptr())) {
        for (py::handle line : listed.attr("split")()) names.add(line);
        return names;
    }
    py::object files = dist.attr("files");
    if (files.is_none()) return names;
    for (py::handle file : files) {
        py::tuple parts = file.attr("parts");
        if (py::len(parts) == 0) continue;
        py::str first = parts[0];
        if (py::len(parts) == 1) {
            if (!first.attr("endswith")(".py").cast<bool>()) continue;
            first = first.attr("removesuffix")(".py");
        }
        if (first.attr("isidentifier")().cast<bool>() && !first.equal(py::str("__pycache__"))) names.add(first);
    }
    return names;
}

// The version of the distribution `name` that the folder holding `location`
// provides, else the module's __version__, else "unknown".
py::str version_in_use(py::handle metadata, py::handle name, py::handle module, const py::str &location,
                       const py::str &added) {
    for (py::handle entry : copy_of(sys_path())) {
        if (!PyUnicode_Check(entry.ptr()) || py::len(entry) == 0) continue;
        py::str dir = normal_location(entry);
        if (dir.equal(added) || !lies_in(location, dir)) continue;
        for (py::handle dist : metadata.attr("distributions")(py::arg("name") = name, py::arg("path") = py::list(py::make_tuple(entry))))
            return py::str(dist.attr("version"));
    }
    py::object version = py::getattr(module, "__version__", py::none());
    if (PyUnicode_Check(version.ptr())) return version;
    return py::str("unknown");
}

// A distribution of `folder` whose top-level module the process has already
// imported from elsewhere: that module stays the one in use. Written once as
// a warning to the kernel's console output and returned as {"package",
// "version_in_use", "version_not_used"}; None when the distribution is free.
py::object not_used_entry(py::handle metadata, py::handle dist, const py::str &folder, const py::str &added) {
    py::object name = dist.attr("metadata").attr("get")("Name");
    if (!PyUnicode_Check(name.ptr())) return py::none();
    py::dict modules = state().sys.attr("modules");
    for (py::handle top : top_level_names(dist)) {
        py::object module = pycore::dict_get(modules, top);
        if (module.is_none()) continue;
        py::object location = module_location(module);
        if (location.is_none()) continue;
        py::str where = normal_location(location);
        if (lies_in(where, added)) continue;
        py::str in_use = version_in_use(metadata, name, module, where, added);
        py::str not_used = dist.attr("version");
        std::string text = pycore::format(
            "Warning: {} {} in {} is not used: {} {}, imported from {} before the folder was added, stays in "
            "use (the packages the kernel itself loads cannot be replaced per workbook)\n",
            name, not_used, folder, name, in_use, location);
        state().sys.attr("stderr").attr("write")(py::str(text));
        return pycore::make_dict("package", name, "version_in_use", in_use, "version_not_used", not_used);
    }
    return py::none();
}

// The entries of not_used_entry for every distribution in `folder`.
py::list report_packages_not_used(const py::str &folder) {
    py::list found;
    py::object metadata = py::module_::import("importlib.metadata");
    py::str added = normal_location(folder);
    for (py::handle dist : metadata.attr("distributions")(py::arg("path") = py::list(py::make_tuple(folder)))) {
        try {
            py::object entry = not_used_entry(metadata, dist, folder, added);
            if (!entry.is_none()) found.append(entry);
        } catch (py::error_already_set &e) {
            // A broken record of one distribution: the others are still looked at.
            log().warning("[Kernel] Could not read a distribution in {}: {}", folder, e.value());
        }
    }
    return found;
}

// ---------------------------------------------------------------------------
// VirtualEnvironment

void venv_init(py::object self, py::object workbook_id) {
    self.attr("workbook_id") = pycore::arg_str(workbook_id, "workbook_id");
    self.attr("original_path") = copy_of(sys_path());
    self.attr("custom_paths") = py::list();
}

void venv_add_path(py::object self, py::object path) {
    py::str p = pycore::arg_str(path, "path");
    py::list custom = self.attr("custom_paths");
    if (custom.contains(p)) return;
    custom.append(p);
    py::list current = sys_path();
    if (!current.contains(p)) current.insert(0, p);
}

void venv_remove_path(py::object self, py::object path) {
    py::str p = pycore::arg_str(path, "path");
    py::list custom = self.attr("custom_paths");
    if (!remove_first(custom, p)) return;
    remove_first(sys_path(), p);
}

void venv_reset_path(py::object self) {
    py::list original = self.attr("original_path");
    // One slice assignment: an import on another thread never sees an empty path.
    if (PyList_SetSlice(sys_path().ptr(), 0, PY_SSIZE_T_MAX, original.ptr()) < 0) throw py::error_already_set();
    py::list(self.attr("custom_paths")).attr("clear")();
}

py::list venv_get_paths(py::object self) { return copy_of(self.attr("custom_paths")); }

// ---------------------------------------------------------------------------
// Messages

// The first unusable entry of old_paths, else of new_paths (both lists are
// checked, so a non-text entry in either is refused).
std::optional<py::str> first_unusable_of(const py::list &old_paths, const py::list &new_paths) {
    std::optional<py::str> in_old = first_unusable(old_paths, "old_paths");
    std::optional<py::str> in_new = first_unusable(new_paths, "new_paths");
    return in_old ? in_old : in_new;
}

// add_path and remove_path: one path changed in the workbook's record, then
// acknowledged with the whole import path.
Task<void> change_one_path(py::object self, py::dict message, const char *kind, const char *method, const char *reply_type) {
    py::str path = pycore::arg_str(pycore::dict_get(message, "path", py::str("")), "path");
    if (!is_usable_directory(path)) {
        co_await refuse(self, kind, path);
        co_return;
    }
    const bool was_on_path = sys_path().contains(path);
    self.attr("virtual_env").attr(method)(path);
    update_language_paths(self);
    py::dict reply = pycore::make_dict("type", py::str(reply_type), "path", path, "current_paths", copy_of(sys_path()));
    // A folder that add_path put on the import path may hold packages already
    // imported from elsewhere: the reply names them, when there are any.
    if (!was_on_path && sys_path().contains(path)) {
        py::list not_used = report_packages_not_used(path);
        if (py::len(not_used) > 0) reply["packages_not_used"] = not_used;
    }
    co_await send_message_direct(self, reply);
}

Task<void> handle_add_path(py::object self, py::dict message) {
    co_await change_one_path(self, message, "add_path", "add_path", "path_added");
}

Task<void> handle_remove_path(py::object self, py::dict message) {
    co_await change_one_path(self, message, "remove_path", "remove_path", "path_removed");
}

Task<void> handle_reset_path(py::object self, py::dict /*message*/) {
    self.attr("virtual_env").attr("reset_path")();
    update_language_paths(self);
    py::dict reply;
    reply["type"] = "path_reset";
    reply["current_paths"] = copy_of(sys_path());
    co_await send_message_direct(self, reply);
}

Task<void> handle_set_package_paths(py::object self, py::dict message) {
    State &st = state();
    py::list old_paths = list_field(message, "old_paths");
    py::list new_paths = list_field(message, "new_paths");
    std::optional<py::str> unusable = first_unusable_of(old_paths, new_paths);
    if (unusable) {
        co_await refuse(self, "set_package_paths", *unusable);
        co_return;
    }

    py::list unloaded = unload_modules(old_paths);
    py::list current = sys_path();
    for (py::handle old_path : old_paths) {
        if (remove_first(current, old_path))
            st.logger.debug_lazy([&] { return pycore::format("Removed old path from sys.path: {}", old_path); });
    }
    for (Py_ssize_t i = py::len(new_paths) - 1; i >= 0; --i) {
        py::object path = new_paths[i];
        if (current.contains(path)) continue;
        current.insert(0, path);
        st.logger.debug_lazy([&] { return pycore::format("Added new path to sys.path: {}", path); });
        report_packages_not_used(py::reinterpret_borrow<py::str>(path));
    }
    self.attr("virtual_env").attr("custom_paths") = copy_of(new_paths);
    update_language_paths(self);

    py::dict reply;
    reply["type"] = "package_paths_updated";
    reply["paths_added"] = py::len(new_paths);
    reply["modules_unloaded"] = py::len(unloaded);
    reply["workbook_id"] = self.attr("workbook_id");
    co_await send_message_direct(self, reply);
    st.logger.info("Package paths updated: {} paths added, {} modules unloaded", py::len(new_paths),
                                  py::len(unloaded));
}

// The old paths are the sender's record of what an earlier message set. One
// that is not a usable directory was never added (its message was refused),
// so it is skipped like a path absent from sys.path: refusing the message for
// it would keep every later change out for good.
Task<void> handle_set_python_paths(py::object self, py::dict message) {
    State &st = state();
    py::list old_paths = list_field(message, "old_paths");
    py::list new_paths = list_field(message, "new_paths");
    first_unusable(old_paths, "old_paths");  // texts only
    std::optional<py::str> unusable = first_unusable(new_paths, "new_paths");
    if (unusable) {
        co_await refuse(self, "set_python_paths", *unusable);
        co_return;
    }

    py::list current = sys_path();
    for (py::handle old_path : old_paths) {
        if (!is_usable_directory(pycore::arg_str(old_path, "old_paths"))) continue;
        if (remove_first(current, old_path))
            st.logger.debug_lazy([&] { return pycore::format("Removed old python path from sys.path: {}", old_path); });
    }
    for (py::handle path : new_paths) {
        if (current.contains(path)) continue;
        current.append(path);
        st.logger.debug_lazy([&] { return pycore::format("Added new python path to sys.path: {}", path); });
        report_packages_not_used(py::reinterpret_borrow<py::str>(path));
    }
    update_language_paths(self);

    py::dict reply;
    reply["type"] = "python_paths_updated";
    reply["paths_added"] = py::len(new_paths);
    reply["workbook_id"] = self.attr("workbook_id");
    co_await send_message_direct(self, reply);
    st.logger.info("Python paths updated: {} paths added", py::len(new_paths));
}

Task<void> handle_unload_and_clear_paths(py::object self, py::dict message) {
    State &st = state();
    py::list paths = list_field(message, "paths");
    if (std::optional<py::str> unusable = first_unusable(paths, "paths")) {
        co_await refuse(self, "unload_and_clear_paths", *unusable);
        co_return;
    }

    py::list unloaded = unload_modules(paths);
    py::list current = sys_path();
    for (py::handle path : paths) {
        if (remove_first(current, path))
            st.logger.debug_lazy([&] { return pycore::format("Removed path from sys.path: {}", path); });
    }
    update_language_paths(self);

    py::dict reply;
    reply["type"] = "modules_unloaded";
    reply["modules_unloaded"] = py::len(unloaded);
    reply["paths_cleared"] = py::len(paths);
    reply["workbook_id"] = self.attr("workbook_id");
    co_await send_message_direct(self, reply);
    st.logger.info("Modules unloaded: {}, paths cleared: {}", py::len(unloaded), py::len(paths));
}

template <Task<void> (*Handler)(py::object, py::dict)>
void message_method(pycore::ClassBuilder &cls, const char *name, const char *doc) {
    cls.method(name, [](py::object self, py::object message) {
        return Handler(self, pycore::arg_dict(message, "message"));
    }, py::arg("self"), py::arg("message"), doc);
}

}  // namespace

py::object make_virtual_environment_class(py::module_ &m) {
    pycore::ClassBuilder cls("VirtualEnvironment", py::tuple(), m.attr("__name__").cast<std::string>());
    cls.doc("The import path as the kernel found it, and the paths added for the workbook.");
    cls.method("__init__", &venv_init, py::arg("self"), py::arg("workbook_id"),
               "Records the import path as it is now, for the given workbook.");
    cls.method("add_path", &venv_add_path, py::arg("self"), py::arg("path"),
               "Records a workbook path and puts it at the front of sys.path when absent.");
    cls.method("remove_path", &venv_remove_path, py::arg("self"), py::arg("path"),
               "Forgets a path that add_path recorded and takes it out of sys.path.");
    cls.method("reset_path", &venv_reset_path, py::arg("self"),
               "Puts sys.path back as it was when the kernel was made and forgets the workbook paths.");
    cls.method("get_paths", &venv_get_paths, py::arg("self"), "A new list of the workbook paths.");
    py::object built = cls.build();
    m.attr("VirtualEnvironment") = built;
    return built;
}

void add_path_messages(pycore::ClassBuilder &cls) {
    message_method<handle_add_path>(
        cls, "_handle_add_path",
        "Coroutine: the add_path message: adds a workbook path and replies path_added.");
    message_method<handle_remove_path>(
        cls, "_handle_remove_path",
        "Coroutine: the remove_path message: removes a workbook path and replies path_removed.");
    message_method<handle_reset_path>(
        cls, "_handle_reset_path",
        "Coroutine: the reset_path message: restores the import path and replies path_reset.");
    message_method<handle_set_package_paths>(
        cls, "_handle_set_package_paths",
        "Coroutine: the set_package_paths message: swaps package directories, unloading their modules.");
    message_method<handle_set_python_paths>(
        cls, "_handle_set_python_paths",
        "Coroutine: the set_python_paths message: swaps the workbook's Python paths.");
    message_method<handle_unload_and_clear_paths>(
        cls, "_handle_unload_and_clear_paths",
        "Coroutine: the unload_and_clear_paths message: unloads the paths' modules and drops the paths.");
}

}  // namespace kernel
