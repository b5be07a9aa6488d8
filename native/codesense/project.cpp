// The jedi project: rebuilt whole when the workbook's import paths change.
#include "codesense/codesense.hpp"

namespace codesense {

namespace {

// Search paths: the stubs directory, this module's directory, then each given
// path not already listed (plain value equality, no normalisation). The new
// project replaces the old one only once it has been built; a failure is
// logged with its traceback and never reaches the caller.
void update_sys_paths(py::object self, py::object new_paths) {
    py::list given = pycore::arg_list(new_paths, "new_paths");
    guarded(
        [&] {
            py::list paths;
            paths.append(self.attr("_stubs_path"));
            paths.append(self.attr("_python_server_path"));
            for (py::handle path : given) {
                if (!paths.contains(path)) paths.append(path);
            }
            py::object temp_dir = self.attr("_temp_dir");
            py::object root = temp_dir.is_none() ? py::object(py::none()) : py::object(temp_dir.attr("name"));
            py::object project =
                global("jedi").attr("Project")(py::arg("path") = root, py::arg("added_sys_path") = paths);
            self.attr("_jedi_project") = project;
            log_args("info", "[LSP] Updated jedi project with %d total paths (%d package paths, stubs path: %s)",
                     py::len(paths), py::len(given), self.attr("_stubs_path"));
        },
        [&](py::object exc) {
            log().object().attr("error")("[LSP] Failed to update sys paths: %s", exc, py::arg("exc_info") = exc);
        });
}

}  // namespace

void add_project(pycore::ClassBuilder &cls) {
    cls.method("update_sys_paths", &update_sys_paths, py::arg("self"), py::arg("new_paths"),
               "Rebuilds the jedi project with the stubs directory, this module's directory and the given paths.");
}

}  // namespace codesense
