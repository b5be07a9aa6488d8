// Workbook package lists: add, remove, update, restore, status, reorder,
// install all, and the list and resolved-dependency replies. Every change is
// made in the connection manager's records and told to the IDE.
#include "handlers/handlers.hpp"

namespace handlers {

namespace {

// Every key and type tag in this file is built through this helper as a Python str.
py::object text(const char *s) { return py::str(s); }

// workbook_packages_update with type, workbook_id and packages.
py::dict list_form(py::handle workbook_id, py::handle packages) {
    // The short reply form. It carries only the packages, while status updates and list queries
    // also send python_paths and package_errors.
    return pycore::make_dict("type", text("workbook_packages_update"), "workbook_id", workbook_id, "packages",
                             packages);
}

// The workbook's package list when it has one (remove, update, status and
// reorder leave other workbooks alone).
std::optional<py::object> known_list(const py::object &mgr, const py::object &workbook_id) {
    py::object packages = mgr.attr("workbook_packages");
    // The manager's own dict is returned, not a copy, so entries changed through it change the
    // stored list.
    if (!packages.contains(workbook_id)) return std::nullopt;
    return py::object(packages[workbook_id]);
}

// A present null `extras` is stored as an empty list.
py::object extras_of(const py::dict &message) {
    // An absent key defaults to an empty list, and an explicit null also becomes an empty list.
    // For example, {"extras": null} is stored as [].
    py::object extras = field(message, "extras", py::list());
    return extras.is_none() ? py::list() : extras;
}

// Nothing is deduplicated: adding a name twice gives two entries. The workbook's list is created
// when it has none yet.
Task<void> add_package(py::str, py::dict message) {
    py::object workbook_id = field(message, "workbook_id");
    py::object package_name = field(message, "package_name");
    py::object version = field(message, "version");
    py::object extras = extras_of(message);
    if (!truthy(workbook_id) || !truthy(package_name) || !truthy(version)) {
        log().warning("Received add_workbook_package without required parameters");
        co_return;
    }
    py::object mgr = manager();
    py::object packages = mgr.attr("workbook_packages");
    // The new list goes into the manager's dict first, so the append below changes the stored list
    // itself.
    if (!packages.contains(workbook_id)) packages[workbook_id] = py::list();
    py::object list = packages[workbook_id];
    list.attr("append")(pycore::make_dict("name", package_name, "version", version, "extras", extras, "status",
                                          text("pending")));
    co_await mgr.attr("send_to_ide")(list_form(workbook_id, mgr.attr("workbook_packages")[workbook_id]));
    log().info(pycore::format("Added package {!s}=={!s} to workbook {!s}", package_name, version, workbook_id));
}

// An unknown workbook is left alone and nothing is sent.
Task<void> remove_package(py::str, py::dict message) {
    py::object workbook_id = field(message, "workbook_id");
    py::object package_name = field(message, "package_name");
    if (!truthy(workbook_id) || !truthy(package_name)) {
        log().warning("Received remove_workbook_package without required parameters");
        co_return;
    }
    py::object mgr = manager();
    auto list = known_list(mgr, workbook_id);
    if (!list) co_return;
    py::list kept;
    for (py::handle entry : *list) {
        // Uses Python's != on the names. Every entry with the name is dropped, and an entry
        // without a "name" key raises KeyError.
        if (py::object(entry[text("name")]).not_equal(package_name)) kept.append(entry);
    }
    // A new list object replaces the old one, so anyone still holding the old list sees it
    // unchanged.
    mgr.attr("workbook_packages")[workbook_id] = kept;
    co_await mgr.attr("send_to_ide")(list_form(workbook_id, mgr.attr("workbook_packages")[workbook_id]));
    log().info(pycore::format("Removed package {!s} from workbook {!s}", package_name, workbook_id));
}

Task<void> update_package(py::str, py::dict message) {
    py::object workbook_id = field(message, "workbook_id");
    py::object package_name = field(message, "package_name");
    py::object version = field(message, "version");
    py::object extras = extras_of(message);
    if (!truthy(workbook_id) || !truthy(package_name) || !truthy(version)) {
        log().warning("Received update_workbook_package without required parameters");
        co_return;
    }
    py::object mgr = manager();
    auto list = known_list(mgr, workbook_id);
    if (!list) co_return;
    // Only the first entry with the name is changed, in place. When no entry matches, the
    // unchanged list is still sent.
    for (py::handle entry : *list) {
        if (py::object(entry[text("name")]).equal(package_name)) {
            entry[text("version")] = version;
            entry[text("extras")] = extras;
            entry[text("status")] = text("pending_update");
            break;
        }
    }
    co_await mgr.attr("send_to_ide")(list_form(workbook_id, mgr.attr("workbook_packages")[workbook_id]));
    log().info(pycore::format("Updated package {!s}=={!s} in workbook {!s}", package_name, version, workbook_id));
}

// The restored list is a copy of the installed one, entries included, so that
// editing either never shows in the other.
Task<void> restore_packages(py::str, py::dict message) {
    py::object workbook_id = field(message, "workbook_id");
    if (!truthy(workbook_id)) co_return;
    py::object mgr = manager();
    py::object installed = mgr.attr("workbook_installed_packages").attr("get")(workbook_id, py::list());
    // The deep copy is what keeps later edits to the working list, such as update_status, out of
    // the installed record.
    mgr.attr("workbook_packages")[workbook_id] = state().deepcopy(installed);
    // Restore sends nothing itself; the manager's push method does the telling.
    mgr.attr("_push_packages_and_python_paths")(workbook_id);
}

Task<void> update_status(py::str, py::dict message) {
    py::object workbook_id = field(message, "workbook_id");
    py::object package_name = field(message, "package_name");
    py::object status = field(message, "status");
    if (!truthy(workbook_id) || !truthy(package_name) || !truthy(status)) {
        log().warning("Received update_package_status without required parameters");
        co_return;
    }
    py::object mgr = manager();
    auto list = known_list(mgr, workbook_id);
    if (!list) co_return;
    for (py::handle entry : *list) {
        if (py::object(entry[text("name")]).equal(package_name)) {
            entry[text("status")] = status;
            break;
        }
    }
    // The list is read from the manager again after the in-place change. Unknown paths default to
    // [] and unknown errors to {}.
    py::object packages = mgr.attr("workbook_packages")[workbook_id];
    py::object python_paths = mgr.attr("workbook_python_paths").attr("get")(workbook_id, py::list());
    py::object package_errors = mgr.attr("package_errors").attr("get")(workbook_id, py::dict());
    co_await mgr.attr("send_to_ide")(pycore::make_dict("type", text("workbook_packages_update"), "workbook_id",
                                                       workbook_id, "packages", packages, "python_paths",
                                                       python_paths, "package_errors", package_errors));
    log().info(pycore::format("Updated status for package {!s} to {!s} in workbook {!s}", package_name, status,
                              workbook_id));
}

// Entries named in the request come first, in the request's order (all
// entries of a name together, in their old order); a name given again is
// ignored; the entries the request leaves out follow in their old order.
Task<void> reorder_packages(py::str, py::dict message) {
    py::object workbook_id = field(message, "workbook_id");
    py::object package_names = field(message, "package_names", py::list());
    // An empty name list counts as missing and is only warned about.
    if (!truthy(workbook_id) || !truthy(package_names)) {
        log().warning("Received reorder_workbook_packages without required parameters");
        co_return;
    }
    py::object mgr = manager();
    auto list = known_list(mgr, workbook_id);
    if (!list) co_return;

    py::list entries;
    // Names must be hashable, because they are dict keys here and set members below.
    py::dict by_name;  // name -> positions in `entries`
    for (py::handle entry : *list) {
        py::object name = entry[text("name")];
        // setdefault returns the list already stored for the name, so the append goes into
        // by_name.
        py::object positions = by_name.attr("setdefault")(name, py::list());
        positions.attr("append")(py::len(entries));
        entries.append(entry);
    }
    std::vector<bool> placed(py::len(entries), false);
    py::list new_order;
    py::set seen;
    for (py::handle name : package_names) {
        // The seen set is what keeps a repeated name from placing the same entries twice.
        if (seen.contains(name)) continue;
        seen.add(name);
        py::object positions = pycore::dict_get(by_name, name);
        // A requested name with no entry in the list is skipped.
        if (positions.is_none()) continue;
        for (py::handle position : positions) {
            // Each position was taken from py::len(entries) as the entry was added, so it is in
            // range for both entries and placed.
            auto i = position.cast<size_t>();
            new_order.append(py::object(entries[i]));
            placed[i] = true;
        }
    }
    for (size_t i = 0; i < placed.size(); ++i) {
        if (!placed[i]) new_order.append(py::object(entries[i]));
    }
    // Entries are the same objects as before, only their order changes. The list object itself is
    // new.
    mgr.attr("workbook_packages")[workbook_id] = new_order;
    co_await mgr.attr("send_to_ide")(list_form(workbook_id, mgr.attr("workbook_packages")[workbook_id]));
    log().info(pycore::format("Reordered packages for workbook {!s}", workbook_id));
}

Task<void> install_all(py::str, py::dict message) {
    py::object workbook_id = field(message, "workbook_id");
    if (!truthy(workbook_id)) {
        log().warning("Received install_workbook_packages without workbook_id");
        co_return;
    }
    // Read from the module global at each request. Before init_handlers it is None, and calling it
    // raises TypeError.
    py::object installer = state().module.attr("_handle_workbook_packages_install");
    // The whole-list install runs as its own task; this handler only logs that it started.
    spawn(installer(workbook_id));
    log().info(pycore::format("Starting package installation for workbook {!s}", workbook_id));
}

Task<void> get_packages(py::str, py::dict message) {
    py::object workbook_id = field(message, "workbook_id");
    if (!truthy(workbook_id)) {
        log().warning("Received get_workbook_packages without workbook_id");
        co_return;
    }
    py::object mgr = manager();
    // An unknown workbook gets an empty list, empty paths and an empty errors dict, not a warning.
    py::object packages = mgr.attr("workbook_packages").attr("get")(workbook_id, py::list());
    py::object python_paths = mgr.attr("workbook_python_paths").attr("get")(workbook_id, py::list());
    py::object package_errors = mgr.attr("package_errors").attr("get")(workbook_id, py::dict());
    co_await mgr.attr("send_to_ide")(pycore::make_dict("type", text("workbook_packages_update"), "workbook_id",
                                                       workbook_id, "packages", packages, "package_errors",
                                                       package_errors, "python_paths", python_paths));
}

Task<void> get_resolved_deps(py::str, py::dict message) {
    py::object workbook_id = field(message, "workbook_id");
    if (!truthy(workbook_id)) {
        log().warning("Received get_resolved_deps without workbook_id");
        co_return;
    }
    py::object mgr = manager();
    // A workbook with no resolved dependencies gets an empty list.
    py::object deps = mgr.attr("workbook_resolved_deps").attr("get")(workbook_id, py::list());
    co_await mgr.attr("send_to_ide")(
        pycore::make_dict("type", text("resolved_deps_response"), "workbook_id", workbook_id, "deps", deps));
}

}  // namespace

void def_package_lists(py::module_ &m) {
    // Each request handler is registered under its handle_ name, as the routing server looks it
    // up.
    def_request_handler(m, "handle_add_workbook_package", add_package,
                        "Append a pending package entry to the workbook's list and send the list to the IDE.");
    def_request_handler(m, "handle_remove_workbook_package", remove_package,
                        "Remove every entry of the named package from the workbook's list and send the list.");
    def_request_handler(m, "handle_update_workbook_package", update_package,
                        "Set the version and extras of the named package's first entry and send the list.");
    def_request_handler(m, "handle_restore_workbook_packages", restore_packages,
                        "Put a copy of the workbook's installed packages in place of its list and push it.");
    def_request_handler(m, "handle_update_package_status", update_status,
                        "Set the status of the named package's first entry and send the full list form.");
    def_request_handler(m, "handle_reorder_workbook_packages", reorder_packages,
                        "Reorder the workbook's list by the given names, keeping every entry, and send it.");
    def_request_handler(m, "handle_install_workbook_packages", install_all,
                        "Start the installation of the workbook's whole package list as a task.");
    def_request_handler(m, "handle_get_workbook_packages", get_packages,
                        "Send the workbook's package list, package errors and Python paths to the IDE.");
    def_request_handler(m, "handle_get_resolved_deps", get_resolved_deps,
                        "Send the workbook's resolved dependencies to the IDE.");
}

}  // namespace handlers
