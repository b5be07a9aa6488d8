// Construction, cleanup of the sync-to-disk directory, and the recorded workspace path.
#include "codesense/codesense.hpp"

namespace codesense {

namespace {

// No step is guarded: a failure propagates to the creator, and a directory
// already made is removed when its object is released.
void init(py::object self) {
    State &st = state();
    self.attr("_workspace_path") = py::none();
    self.attr("_temp_dir") = st.tempfile.attr("TemporaryDirectory")();
    py::object abspath = st.os_path.attr("abspath")(global("__file__"));
    self.attr("_python_server_path") = st.os_path.attr("dirname")(abspath);
    self.attr("_stubs_path") = st.os_path.attr("join")(self.attr("_python_server_path"), "stubs");
    py::object temp_path = self.attr("_temp_dir").attr("name");
    // The folder's files are parsed in memory only for as long as the object
    // lives, not only until cleanup(): a query still running on another
    // thread (the kernel's language thread, which the kernel's ending does
    // not wait for) may finish a parse of a file there after its removal.
    keep_parses_in_memory_under(temp_path);
    py::module_::import("weakref").attr("finalize")(
        self, py::cpp_function([](py::object folder) { forget_parses_folder(folder); }, py::name("forget_parses_folder")),
        temp_path);
    py::list added_sys_path;
    added_sys_path.append(self.attr("_stubs_path"));
    self.attr("_jedi_project") =
        global("jedi").attr("Project")(py::arg("path") = temp_path, py::arg("added_sys_path") = added_sys_path);
    self.attr("_hover_mode") = py::str("compact");
    log_args("info",
             "[LSP] CodeSense initialized (pylsp_available=%s, pyflakes_available=%s, temp_dir=%s, python_server=%s, "
             "stubs=%s)",
             global("PYLSP_AVAILABLE"), global("PYFLAKES_AVAILABLE"), temp_path, self.attr("_python_server_path"),
             self.attr("_stubs_path"));
    self.attr("preload_qelvora_module_async")();
}

// Removes the directory once; afterwards the instance is finished. The
// directory object is forgotten even when its removal fails.
void cleanup(py::object self) {
    py::object temp_dir = self.attr("_temp_dir");
    if (temp_dir.is_none()) return;
    try {
        guarded(
            [&] {
                temp_dir.attr("cleanup")();
                log().info("[LSP] Cleaned up temporary directory");
            },
            [&](py::object exc) { log_args("warning", "[LSP] Failed to cleanup temporary directory: %s", exc); });
    } catch (...) {
        self.attr("_temp_dir") = py::none();
        throw;
    }
    self.attr("_temp_dir") = py::none();
}

// Only recorded: the project's root stays the sync-to-disk directory.
void set_workspace(py::object self, py::object workspace_path) {
    py::str path = pycore::arg_str(workspace_path, "workspace_path");
    self.attr("_workspace_path") = path;
    log_args("info", "[LSP] Workspace path recorded: %s (using temp_dir for jedi.Project)", path);
}

}  // namespace

void add_lifecycle(pycore::ClassBuilder &cls) {
    cls.method("__init__", &init, py::arg("self"),
               "Creates the sync-to-disk directory and the jedi project, then starts the warm-up thread.");
    cls.method("cleanup", &cleanup, py::arg("self"), "Removes the sync-to-disk directory with everything in it.");
    cls.method("set_workspace", &set_workspace, py::arg("self"), py::arg("workspace_path"),
               "Records the workspace path; the project keeps the sync-to-disk directory as its root.");
}

}  // namespace codesense
