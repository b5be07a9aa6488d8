// A workbook's Python paths: normalised, stored, and told to the kernel, the
// add-in and the IDE, in that order.
#include "handlers/handlers.hpp"

namespace handlers {

namespace {

// Puts the workbook's previous paths back, unless a later request has
// stored its own list meanwhile.
void put_back(const py::object &stored_paths, const py::object &workbook_id, const py::object &ours,
              const py::object &previous, const py::object &missing) {
    // Identity, not equality, is compared. If a later request stored its own list object
    // meanwhile, that newer list is kept.
    py::object now = stored_paths.attr("get")(workbook_id, missing);
    if (!now.is(ours)) return;
    // When the workbook had no entry before, the key is removed again. pop with a default does not
    // raise if it is already gone.
    if (previous.is(missing))
        stored_paths.attr("pop")(workbook_id, py::none());
    else
        stored_paths[workbook_id] = previous;
}

Task<void> update_python_paths(py::str, py::dict message) {
    State &st = state();
    // import_module is called on every request; after the first import it comes from Python's
    // module cache.
    py::object normalize = st.import_module(st.bl_master_name).attr("normalize_python_paths");
    py::object workbook_id = field(message, "workbook_id");
    py::object python_paths = field(message, "python_paths", py::list());
    if (!truthy(workbook_id)) {
        log().warning("Received update_python_paths without workbook_id");
        co_return;
    }
    python_paths = normalize(python_paths);
    py::object mgr = manager();
    py::object stored_paths = mgr.attr("workbook_python_paths");
    // A fresh sentinel object tells "no entry" apart from a stored None or empty list.
    py::object missing = py::module_::import("builtins").attr("object")();
    py::object previous = stored_paths.attr("get")(workbook_id, missing);
    py::object old_python_paths = previous.is(missing) ? py::object(py::list()) : previous;
    // The new paths are stored before the kernel is awaited, so a concurrent request sees them.
    // put_back undoes this if sending fails.
    stored_paths[workbook_id] = python_paths;
    const auto count = py::len(python_paths);

    // The kernel is told only when either list is non-empty. For example, [] replaced by [] sends
    // nothing.
    if (truthy(python_paths) || truthy(old_python_paths)) {
        // When the kernel cannot be told, the stored paths stay what the kernel has.
        py::object sent = mgr.attr("send_message")(
            py::str("kernel"), workbook_id,
            pycore::make_dict("type", py::str("set_python_paths"), "old_paths", old_python_paths, "new_paths",
                              python_paths));
        // Captured rather than handled in the catch, because co_await is not allowed in a handler.
        // After the put-back the failure is rethrown, so the add-in and IDE are not told.
        std::exception_ptr failure;
        try {
            co_await sent;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            put_back(stored_paths, workbook_id, python_paths, previous, missing);
            std::rethrow_exception(failure);
        }
        log().info(pycore::format("Sent {} python paths to kernel for workbook {!s}", count, workbook_id));
    }

    // A falsy connection means no add-in for this workbook; the paths are then not saved, only
    // warned about.
    py::object addin_ws = mgr.attr("get_connection")(py::str("addin"), workbook_id);
    if (truthy(addin_ws)) {
        py::object packages = mgr.attr("workbook_packages").attr("get")(workbook_id, py::list());
        co_await addin_ws.attr("send_json")(pycore::make_dict("type", py::str("save_workbook_packages"), "packages",
                                                              packages, "python_paths", python_paths));
        log().info(pycore::format("Sent python paths to addin for storage: {} paths", count));
    } else {
        log().warning(pycore::format("Cannot save python paths: addin not connected for {!s}", workbook_id));
    }

    // The packages are read again after the awaits above, because they may have changed meanwhile.
    py::object packages = mgr.attr("workbook_packages").attr("get")(workbook_id, py::list());
    py::object package_errors = mgr.attr("package_errors").attr("get")(workbook_id, py::dict());
    co_await mgr.attr("send_to_ide")(pycore::make_dict("type", py::str("workbook_packages_update"), "workbook_id",
                                                       workbook_id, "packages", packages, "python_paths",
                                                       python_paths, "package_errors", package_errors));
    log().info(pycore::format("Updated python paths for workbook {!s}: {} paths", workbook_id, count));
}

}  // namespace

void def_python_paths(py::module_ &m) {
    def_request_handler(m, "handle_update_python_paths", update_python_paths,
                        "Store the workbook's normalised Python paths and send them to kernel, add-in and IDE.");
}

}  // namespace handlers
