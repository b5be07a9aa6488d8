// Start, stop, is_running and the context manager.
#include "procwarden/procwarden.hpp"

namespace procwarden {

namespace {

// How a start failed, for its error's text.
struct Failure {
    bool stopped = false;  // stopped (or replaced) from another thread meanwhile
    bool held = false;     // another program holds the port
    bool exited = false;   // the server exited
};

// The start error's text: the port, and for a server that exited early, how
// it ended. The server's output is never quoted: it may hold the access
// token in forms no replacement finds.
std::string start_failure(py::object self, py::handle process, const Failure &failure) {
    const std::string port = py::str(self.attr("port")).cast<std::string>();
    std::string message =
        "Server failed to start within " + py::str(py::float_(self.attr("timeout"))).cast<std::string>() + " seconds";
    if (failure.stopped) return message + ": the server on port " + port + " was stopped while it started";
    if (!failure.held && !failure.exited) return message;
    message += ": ";
    if (failure.held) {
        message += "port " + port + " is held by another program";
        if (!failure.exited) return message;
        message += "; the server";
    } else {
        message += "the server on port " + port;
    }
    py::object code = process.attr("returncode");
    if (!code.is_none() && code.cast<long long>() < 0) {
        message += " was ended by signal " + std::to_string(-code.cast<long long>());
    } else {
        message += " exited with code " + py::str(code).cast<std::string>();
    }
    return message;
}

// Forgets the held child, and lets what is left of its tree go.
void drop_child(py::object self) {
    self.attr("_process") = py::none();
    self.attr("_process_group") = py::none();
    self.attr("_stopping") = py::none();
    release_lifeline(self);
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

bool stopped_meanwhile(py::object self, py::handle process) {
    return !py::object(self.attr("_process")).is(process) || py::object(self.attr("_stopping")).is(process);
}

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

    // Where the system does not tell whose listener answers, a port that
    // accepts before the server exists is another program's.
    if (!listeners_are_known() && truth_of(self.attr("_is_port_in_use")())) {
        Failure failure;
        failure.held = true;
        raise_error("ServerStartError", start_failure(self, py::none(), failure));
    }

    Lifeline lifeline;
    lifeline.prepare(kwargs);
    py::object process = subprocess.attr("Popen")(command, **kwargs);
    py::object held_lifeline, group;
    try {
        held_lifeline = lifeline.attach(process);
        group = on_windows() ? py::object(py::none()) : record_process_group(process);
    } catch (...) {
        process.attr("kill")();
        process.attr("wait")();
        throw;
    }
    // The child last: a stop from another thread that finds it also finds
    // its lifeline and group.
    self.attr("_lifeline") = held_lifeline;
    self.attr("_process_group") = group;
    self.attr("_process") = process;
    global("atexit").attr("register")(self.attr("_terminate_process"));

    if (truth_of(self.attr("_wait_for_ready")())) return;
    Failure failure;
    failure.exited = child_exited(process);
    failure.held = listener_of(self, process) == Listener::other;
    failure.stopped = stopped_meanwhile(self, process);
    if (!failure.stopped) {
        try {
            self.attr("stop")();
        } catch (py::error_already_set &e) {
            // A stop from another thread came first.
            if (!e.matches(global("ServerNotRunningError"))) throw;
            failure.stopped = true;
        }
    }
    close_pipes(process);
    raise_error("ServerStartError", start_failure(self, process, failure));
}

void stop(py::object self) {
    py::object process = self.attr("_process");
    if (process.is_none()) raise_error("ServerNotRunningError", "No server process to stop");
    // From here on a start that waits for this child fails: a server that
    // begins to serve while it is being stopped has not started.
    self.attr("_stopping") = process;
    try {
        self.attr("_terminate_process")();
    } catch (...) {
        drop_child(self);
        throw;
    }
    drop_child(self);
}

py::object enter_context(py::object self) {
    self.attr("start")();
    return self;
}

void exit_context(py::object self, py::object, py::object, py::object) {
    if (truth_of(self.attr("is_running"))) self.attr("stop")();
}

}  // namespace procwarden
