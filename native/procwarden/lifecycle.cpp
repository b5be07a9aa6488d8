// Start, stop, is_running and the context manager.
#include "procwarden/procwarden.hpp"

namespace procwarden {

namespace {

// The start error's text; for a server that exited early, how it ended. The
// server's output is never quoted: it may hold the access token in forms no
// replacement finds.
std::string start_failure(py::object self, py::handle process, bool exited) {
    std::string message =
        "Server failed to start within " + py::str(py::float_(self.attr("timeout"))).cast<std::string>() + " seconds";
    if (!exited) return message;
    py::object code = process.attr("returncode");
    if (!code.is_none() && code.cast<long long>() < 0) {
        message += ": the server was ended by signal " + std::to_string(-code.cast<long long>());
    } else {
        message += ": the server exited with code " + py::str(code).cast<std::string>();
    }
    return message;
}

// Closes the pipes of a child whose handle the warden is about to drop: no
// one can reach them afterwards. Their contents are not read.
void close_pipes(py::handle process) {
    for (const char *name : {"stdout", "stderr"}) {
        py::object stream = process.attr(name);
        if (!stream.is_none()) stream.attr("close")();
    }
}

}  // namespace

bool is_running(py::object self) {
    py::object process = self.attr("_process");
    if (process.is_none() || child_exited(process)) return false;
    return truth_of(self.attr("_is_port_in_use")());
}

void start(py::object self) {
    if (truth_of(self.attr("is_running"))) raise_error("ServerStartError", "Server is already running");
    py::object command = self.attr("_build_command")();

    // An earlier child that lives without serving, or has exited, is ended
    // first: its handle is about to be replaced.
    if (!self.attr("_process").is_none()) self.attr("stop")();

    py::dict kwargs = self.attr("_get_platform_popen_args")();
    kwargs["cwd"] = self.attr("_config").attr("addin_path");
    bool capture = truth_of(self.attr("capture_output"));
    py::object subprocess = global("subprocess");
    kwargs["stdout"] = capture ? subprocess.attr("PIPE") : py::object(py::none());
    kwargs["stderr"] = capture ? subprocess.attr("PIPE") : py::object(py::none());
    py::object process = subprocess.attr("Popen")(command, **kwargs);
    self.attr("_process") = process;
    self.attr("_process_group") = on_windows() ? py::object(py::none()) : record_process_group(process);
    global("atexit").attr("register")(self.attr("_terminate_process"));

    if (truth_of(self.attr("_wait_for_ready")())) return;
    bool exited = child_exited(process);
    self.attr("stop")();
    close_pipes(process);
    raise_error("ServerStartError", start_failure(self, process, exited));
}

void stop(py::object self) {
    if (self.attr("_process").is_none()) raise_error("ServerNotRunningError", "No server process to stop");
    try {
        self.attr("_terminate_process")();
    } catch (...) {
        self.attr("_process") = py::none();
        self.attr("_process_group") = py::none();
        throw;
    }
    self.attr("_process") = py::none();
    self.attr("_process_group") = py::none();
}

py::object enter_context(py::object self) {
    self.attr("start")();
    return self;
}

void exit_context(py::object self, py::object, py::object, py::object) {
    if (truth_of(self.attr("is_running"))) self.attr("stop")();
}

}  // namespace procwarden
