// The add-in server's command line, the certificate banner printed on every
// build, and the platform's extra process-creation arguments.
#include "procwarden/procwarden.hpp"

namespace procwarden {

namespace {

const char *const RULE = "==================================================";  // 50 "="

// Plain prints on the process's standard output (never log lines); flushed,
// so that the banner comes before anything the server writes to the same stream.
void print_banner(const py::object &paths) {
    py::object print = py::module_::import("builtins").attr("print");
    print(RULE);
    print(py::str("PATHS:\tCA Certificate: {}").attr("format")(paths.attr("ca_cert")));
    print(py::str("PATHS:\tServer Certificate: {}").attr("format")(paths.attr("server_cert")));
    print(py::str("PATHS:\tServer Key: {}").attr("format")(paths.attr("server_key")));
    print(RULE, py::arg("flush") = true);
}

// The program of development mode: node with the add-in directory's server.js.
void append_development_program(py::object self, py::list &command) {
    py::object addin_path = self.attr("_config").attr("addin_path");
    if (addin_path.is_none()) {
        py::object provided = py::getattr(self, "addin_path_error", py::none());
        if (!provided.is_none()) raise_object(provided);
        raise_error("ServerStartError",
                    "No add-in directory is configured: development mode runs server.js from it");
    }
    command.append(py::str("node"));
    py::str file("server.js");
    PyObject *joined = PyNumber_TrueDivide(addin_path.ptr(), file.ptr());  // addin_path / "server.js"
    if (joined == nullptr) throw py::error_already_set();
    command.append(py::str(py::reinterpret_steal<py::object>(joined)));
}

}  // namespace

py::list build_command(py::object self) {
    py::object paths = self.attr("_cert_manager").attr("ensure_certificates")();
    print_banner(paths);

    py::list command;
    if (truth_of(self.attr("use_compiled"))) {
        command.append(py::str(self.attr("_config").attr("get_binary_path")()));
    } else {
        append_development_program(self, command);
    }

    py::object logger = global("logger");
    py::object level = global("logging").attr("getLevelName")(logger.attr("getEffectiveLevel")());
    command.append(py::str("--cert"));
    command.append(py::str(paths.attr("server_cert")));
    command.append(py::str("--key"));
    command.append(py::str(paths.attr("server_key")));
    command.append(py::str("--port"));
    command.append(py::str(self.attr("port")));
    command.append(py::str("--server-port"));
    command.append(py::str(self.attr("server_port")));
    command.append(py::str("--logging-level"));
    command.append(py::str(level));

    // Optional pairs, always in this order; a negative port counts as set.
    py::int_ zero(0);
    py::object watchdog_port = self.attr("watchdog_port");
    if (watchdog_port.not_equal(zero)) {
        command.append(py::str("--watchdog-port"));
        command.append(py::str(watchdog_port));
    }
    // The token travels only here: the server reads it from its command line.
    py::object token = self.attr("auth_token");
    if (truth_of(token)) {
        command.append(py::str("--auth-token"));
        command.append(token);
    }
    py::object docs_port = self.attr("docs_port");
    if (docs_port.not_equal(zero)) {
        command.append(py::str("--docs-port"));
        command.append(py::str(docs_port));
    }
    return command;
}

py::dict get_platform_popen_args(py::object) {
    py::dict args;
    if (on_windows()) {
        // The flag exists only in Windows builds of subprocess; its value is fixed.
        args["creationflags"] =
            py::getattr(global("subprocess"), "CREATE_NEW_PROCESS_GROUP", py::int_(0x00000200));
    } else {
        // A new session: the child leads its own process group, whose id is its pid.
        args["start_new_session"] = py::bool_(true);
    }
    return args;
}

}  // namespace procwarden
