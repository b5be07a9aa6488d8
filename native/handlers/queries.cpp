// Package queries: versions, extras and information, each answered with one
// response to the IDE connection that asked.
#include "handlers/handlers.hpp"

namespace handlers {

namespace {

// Addresses one IDE connection by its id. The returned awaitable must be awaited for the message
// to be sent.
py::object send_to_client(const py::str &ide_client_id, py::dict message) {
    return manager().attr("send_message")(py::str("ide"), ide_client_id, std::move(message));
}

bool empty_or_null(const py::object &o) {
    // Only None and the empty str count; any other object, such as 0, is a real version.
    return o.is_none() || (PyUnicode_Check(o.ptr()) && PyUnicode_GET_LENGTH(o.ptr()) == 0);
}

Task<void> package_versions(py::str ide_client_id, py::str package_name, py::str request_id) {
    // A name typed with a URL in it is echoed and logged with its credentials masked.
    py::str shown_name = shown_text(package_name);
    py::object error;
    try {
        // request_id is echoed in every reply, on success and on error, so the IDE can match the
        // answer to its question.
        py::object versions = co_await package_manager().attr("get_available_versions")(package_name);
        co_await send_to_client(ide_client_id,
                                pycore::make_dict("type", py::str("get_package_versions_response"), "package_name",
                                                  shown_name, "versions", versions, "request_id", request_id));
    } catch (...) {
        // Kept for use after the try block, for the same co_await-in-catch reason as in the
        // installer.
        error = ordinary_failure(std::current_exception());
    }
    if (!error) co_return;
    py::str text = shown_text(error);
    log().error(pycore::format("Error querying package versions for {!s}: {!s}", shown_name, text));
    co_await send_to_client(ide_client_id, pycore::make_dict("type", py::str("get_package_versions_response"),
                                                             "package_name", shown_name, "versions", py::list(),
                                                             "error", text, "request_id", request_id));
}

Task<void> package_extras(py::str ide_client_id, py::str package_name, py::object version, py::str request_id) {
    // A name typed with a URL in it is echoed and logged with its credentials masked.
    py::str shown_name = shown_text(package_name);
    py::object error;
    try {
        // Extras are asked for with the version as given, even when it is None or empty. Only the
        // reply's version is filled in afterwards.
        py::object extras = co_await package_manager().attr("get_package_extras")(package_name, version);
        if (empty_or_null(version)) {
            py::object info = co_await package_manager().attr("get_package_info")(package_name);
            // A missing latest_version becomes "".
            version = info.attr("get")("latest_version", py::str(""));
            // A None or str latest version passes. Anything else raises TypeError, which the catch
            // turns into an error reply.
            if (!version.is_none() && !PyUnicode_Check(version.ptr()))
                pycore::raise(PyExc_TypeError,
                              pycore::format("latest version of {!s} is not a text: {!r}", shown_name, version));
        }
        co_await send_to_client(
            ide_client_id, pycore::make_dict("type", py::str("get_package_extras_response"), "package_name",
                                             shown_name, "version", version, "extras", extras, "request_id",
                                             request_id));
    } catch (...) {
        error = ordinary_failure(std::current_exception());
    }
    if (!error) co_return;
    py::str text = shown_text(error);
    log().error(pycore::format("Error querying package extras for {!s}: {!s}", shown_name, text));
    // The error reply echoes the version only when it is a non-empty str; otherwise it sends "".
    // If the latest version was looked up before the failure, that one is echoed.
    py::object held = (PyUnicode_Check(version.ptr()) && !empty_or_null(version)) ? version : py::str("");
    co_await send_to_client(ide_client_id, pycore::make_dict("type", py::str("get_package_extras_response"),
                                                             "package_name", shown_name, "version", held,
                                                             "extras", py::list(), "error", text,
                                                             "request_id", request_id));
}

Task<void> package_info(py::str ide_client_id, py::str package_name, py::str request_id) {
    // A name typed with a URL in it is echoed and logged with its credentials masked.
    py::str shown_name = shown_text(package_name);
    py::object error;
    try {
        py::object info = co_await package_manager().attr("get_package_info")(package_name);
        py::dict response = pycore::make_dict("type", py::str("get_package_info_response"), "package_name",
                                              shown_name, "request_id", request_id);
        // A package-manager reply with an "error" key gets only the error back, without name,
        // latest_version or summary.
        if (info.contains(py::str("error"))) {
            response["error"] = shown_content(info[py::str("error")]);
        } else {
            // The name defaults to the masked name the IDE sent, and the other two fields default
            // to "".
            response["name"] = info.attr("get")("name", shown_name);
            response["latest_version"] = info.attr("get")("latest_version", py::str(""));
            response["summary"] = info.attr("get")("summary", py::str(""));
        }
        co_await send_to_client(ide_client_id, response);
    } catch (...) {
        error = ordinary_failure(std::current_exception());
    }
    if (!error) co_return;
    py::str text = shown_text(error);
    log().error(pycore::format("Error querying package info for {!s}: {!s}", shown_name, text));
    co_await send_to_client(ide_client_id,
                            pycore::make_dict("type", py::str("get_package_info_response"), "package_name",
                                              shown_name, "error", text, "request_id", request_id));
}

// The checked entries of the three workers.
Task<void> checked_versions(py::object ide_client_id, py::object package_name, py::object request_id) {
    // These are plain functions, not coroutines, so arg_str checks types when they are called. In
    // start_query, a bad type therefore fails the request handler, not the task.
    return package_versions(pycore::arg_str(ide_client_id, "ide_client_id"),
                            pycore::arg_str(package_name, "package_name"), pycore::arg_str(request_id, "request_id"));
}
Task<void> checked_extras(py::object ide_client_id, py::object package_name, py::object version,
                          py::object request_id) {
    py::str client = pycore::arg_str(ide_client_id, "ide_client_id");
    py::str name = pycore::arg_str(package_name, "package_name");
    // The version may be None; only a present value has to be a str.
    auto v = pycore::arg_opt_str(version, "version");
    py::str request = pycore::arg_str(request_id, "request_id");
    return package_extras(client, name, v ? py::object(*v) : py::none(), request);
}
Task<void> checked_info(py::object ide_client_id, py::object package_name, py::object request_id) {
    return package_info(pycore::arg_str(ide_client_id, "ide_client_id"), pycore::arg_str(package_name, "package_name"),
                        pycore::arg_str(request_id, "request_id"));
}

// The worker each request starts, with the fields it read (`version` only by extras).
using Worker = Task<void> (*)(py::object client_id, py::object package_name, py::object version,
                              py::object request_id);

// Reads the request's fields in order and starts its worker, or logs the
// warning when the name or the request id is missing.
void start_query(const py::str &client_id, const py::dict &message, const char *type, bool reads_version,
                 Worker worker) {
    py::object package_name = field(message, "package_name");
    py::object version = reads_version ? field(message, "version") : py::none();
    py::object request_id = field(message, "request_id");
    // An empty str counts as missing too, because of the truthiness test.
    if (!truthy(package_name) || !truthy(request_id)) {
        log().warning(std::string("Received ") + type + " without package_name or request_id");
        return;
    }
    // The query runs as its own task; the request handler returns without waiting for the answer.
    spawn(worker(client_id, package_name, version, request_id).to_python());
}

Task<void> versions_request(py::str client_id, py::dict message) {
    start_query(client_id, message, "get_package_versions_request", false,
                [](py::object c, py::object n, py::object, py::object r) { return checked_versions(c, n, r); });
    co_return;
}

Task<void> extras_request(py::str client_id, py::dict message) {
    // checked_extras already has the Worker signature, so it is passed directly.
    start_query(client_id, message, "get_package_extras_request", true, &checked_extras);
    co_return;
}

Task<void> info_request(py::str client_id, py::dict message) {
    start_query(client_id, message, "get_package_info_request", false,
                [](py::object c, py::object n, py::object, py::object r) { return checked_info(c, n, r); });
    co_return;
}

}  // namespace

void def_queries(py::module_ &m) {
    def_request_handler(m, "handle_get_package_versions_request", versions_request,
                        "Start answering the IDE's question for a package's available versions.");
    def_request_handler(m, "handle_get_package_extras_request", extras_request,
                        "Start answering the IDE's question for the extras of a package version.");
    def_request_handler(m, "handle_get_package_info_request", info_request,
                        "Start answering the IDE's question for a package's name, latest version and summary.");
    // Direct entries: the caller awaits the returned task itself instead of having it spawned.
    m.def("handle_get_package_versions", &checked_versions, py::arg("ide_client_id"), py::arg("package_name"),
          py::arg("request_id"), "Ask the package manager for the package's versions and answer the IDE.");
    m.def("handle_get_package_extras", &checked_extras, py::arg("ide_client_id"), py::arg("package_name"),
          py::arg("version"), py::arg("request_id"),
          "Ask the package manager for the extras of a version (the latest when none) and answer the IDE.");
    m.def("handle_get_package_info", &checked_info, py::arg("ide_client_id"), py::arg("package_name"),
          py::arg("request_id"), "Ask the package manager for the package's information and answer the IDE.");
}

}  // namespace handlers
