// The package view: cache updates, installation progress and output, and the
// resolved-dependencies popup.
#include "idelink/idelink.hpp"

namespace idelink {

namespace {

// Reads main_window.package_manager again on every call, so each handler reaches whatever manager
// the window holds at that moment.
py::object package_manager(const py::object &self) { return self.attr("main_window").attr("package_manager"); }

// Compares the manager's current workbook with workbook_id using Python equality, so a message for
// any other workbook is dropped by the callers that use it.
bool is_current(const py::object &manager, const py::object &workbook_id) {
    return manager.attr("get_current_workbook")().equal(workbook_id);
}

// Nothing here checks the workbook id or whether that workbook is current: every update is handed
// on, even when workbook_id is None.
void handle_workbook_packages_update(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    py::object packages = field(data, "packages");
    // The list form carries no errors: an empty dict goes with a package list.
    py::object package_errors = field(data, "package_errors", packages.is_none() ? py::object(py::none()) : py::dict());
    py::object python_paths = field(data, "python_paths");
    log().info(pycore::format("[PYTHON_PATH] Received workbook_packages_update for {}", workbook_id));
    log().info(pycore::format("[PYTHON_PATH] python_paths in message: {}", python_paths));
    // Emitting a signal passes all four values on together; package_errors is None when packages
    // is None, and an empty dict otherwise.
    package_manager(self).attr("update_caches").attr("emit")(workbook_id, packages, package_errors, python_paths);
}

// Updates the status of one package, then writes a progress line that does not depend on which
// workbook is current.
void handle_package_install_progress(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    py::object package_name = field(data, "package_name");
    py::object status = field(data, "status");
    py::object error = field(data, "error", py::str(""));
    // All three fields must be truthy, so an empty package name or an empty status ends the
    // handler before anything changes.
    if (!truthy(workbook_id) || !truthy(package_name) || !truthy(status)) return;
    py::object manager = package_manager(self);
    py::object current_workbook = manager.attr("get_current_workbook")();
    // The status reaches update_package_status before it is checked against the known values, so
    // an unknown status still changes the shown status but writes no line.
    if (current_workbook.equal(workbook_id)) manager.attr("update_package_status")(package_name, status, error);
    // The output shows every workbook's progress.
    std::string line;
    // For example, status "error" with error "timeout" and package "numpy" gives the line "Error
    // installing numpy: timeout".
    if (py::str("installing").equal(status))
        line = pycore::format("Installing {}...", package_name);
    else if (py::str("installed").equal(status))
        line = pycore::format("Successfully installed {}", package_name);
    else if (py::str("error").equal(status))
        line = pycore::format("Error installing {}: {}", package_name, error);
    else
        return;
    manager.attr("log_pip_output")(line);
}

// Writes the closing message in COLOR_INSTALL_DONE, and only when the workbook is current; when no
// message is given, "Installation complete." is written.
void handle_package_installation_complete(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    py::object message = field(data, "message", py::str("Installation complete."));
    if (!truthy(workbook_id)) return;
    py::object manager = package_manager(self);
    if (!is_current(manager, workbook_id)) return;
    manager.attr("log_pip_output_colored")(message, COLOR_INSTALL_DONE);
}

// Opens the popup only for the current workbook; deps is an empty list when the message carries
// none.
void handle_resolved_deps_response(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    py::object deps = field(data, "deps", py::list());
    if (!truthy(workbook_id)) return;
    py::object manager = package_manager(self);
    if (!is_current(manager, workbook_id)) return;
    manager.attr("show_resolved_deps_popup")(deps);
}

}  // namespace

// Registers the four handlers under underscore names with their one-line descriptions.
void add_package_handlers(pycore::ClassBuilder &cls) {
    handler(cls, "_handle_workbook_packages_update", &handle_workbook_packages_update,
            "Hands a workbook's packages, package errors and paths to the package manager's caches.");
    handler(cls, "_handle_package_install_progress", &handle_package_install_progress,
            "Sets one package's installation status and writes its progress line.");
    handler(cls, "_handle_package_installation_complete", &handle_package_installation_complete,
            "Writes the closing line of an installation for the workbook shown.");
    handler(cls, "_handle_resolved_deps_response", &handle_resolved_deps_response,
            "Opens the resolved-dependencies popup for the workbook shown.");
}

}  // namespace idelink
