// Start, stop, is_running and the context manager.
#include "procwarden/procwarden.hpp"

namespace procwarden {

namespace {

constexpr Py_ssize_t OUTPUT_TAIL_LINES = 20;
constexpr long OUTPUT_READ_LIMIT = 1 << 20;

// What a captured stream still holds, read without blocking (a process that
// the server started may still hold the pipe open), then closed. Nothing when
// the stream was not captured or cannot be read this way.
py::list pending_lines(py::handle stream) {
    py::list lines;
    if (stream.is_none()) return lines;
    py::object os = global("os");
    py::list chunks;
    try {
        py::object fd = stream.attr("fileno")();
        os.attr("set_blocking")(fd, false);
        long total = 0;
        while (total < OUTPUT_READ_LIMIT) {
            py::bytes chunk = os.attr("read")(fd, 65536);
            Py_ssize_t size = PyBytes_GET_SIZE(chunk.ptr());
            if (size == 0) break;
            chunks.append(chunk);
            total += static_cast<long>(size);
        }
    } catch (py::error_already_set &e) {
        // BlockingIOError: nothing more for now; other errors: the stream
        // cannot be read without blocking here.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_AttributeError)) throw;
    }
    stream.attr("close")();
    py::object data = py::bytes("").attr("join")(chunks);
    return py::list(data.attr("decode")("utf-8", "replace").attr("splitlines")());
}

// The start error's text; the server's last output lines when it exited early
// and its output was captured. The access token is cut out of them.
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
    py::list lines = pending_lines(process.attr("stdout"));
    for (auto line : pending_lines(process.attr("stderr"))) lines.append(line);
    Py_ssize_t count = py::len(lines);
    if (count == 0) return message;
    py::object token = self.attr("auth_token");
    bool redact = PyUnicode_Check(token.ptr()) && truth_of(token);
    message += "\nLast output of the server:";
    for (Py_ssize_t i = std::max<Py_ssize_t>(0, count - OUTPUT_TAIL_LINES); i < count; ++i) {
        py::object line = lines[i];
        if (redact) line = line.attr("replace")(token, "***");
        message += "\n  " + line.cast<std::string>();
    }
    return message;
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
