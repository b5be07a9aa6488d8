// The readiness wait and the port probe: readiness is a TCP connection that
// the server's port accepts, nothing the server writes.
#include "procwarden/procwarden.hpp"

namespace procwarden {

// The deadline runs on the monotonic clock: a change of the wall clock during
// the wait neither ends it early nor stretches it.
bool wait_for_ready(py::object self) {
    py::object time = global("time");
    py::object monotonic = time.attr("monotonic");
    py::object sleep = time.attr("sleep");
    const double timeout = py::float_(self.attr("timeout")).cast<double>();
    const double started = monotonic().cast<double>();
    while (monotonic().cast<double>() - started < timeout) {
        if (truth_of(self.attr("_is_port_in_use")())) return true;
        if (child_exited(self.attr("_process"))) return false;
        sleep(READY_POLL_INTERVAL);
    }
    return false;
}

// Only a failure to create the socket escapes; every error of the connection
// attempt means "not ready", a port outside 0-65535 included (the socket
// refuses it with OverflowError). Nothing is sent.
bool is_port_in_use(py::object self) {
    py::object socket = global("socket");
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    bool connected = false;
    std::exception_ptr error;
    try {
        sock.attr("settimeout")(PROBE_TIMEOUT);
        sock.attr("connect")(py::make_tuple("localhost", self.attr("port")));
        connected = true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_OverflowError)) error = std::current_exception();
    }
    sock.attr("close")();
    if (error) std::rethrow_exception(error);
    return connected;
}

}  // namespace procwarden
