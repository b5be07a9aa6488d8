// Construction of AddinProcWarden (argument coercion, the settings, the
// launcher's configuration and certificate manager) and the properties that
// follow the settings.
#include "procwarden/procwarden.hpp"

namespace procwarden {

namespace {

// A port: an int is taken unchanged, another real number is truncated to an
// int; a bool, a text or anything else is refused.
py::object coerce_port(py::handle value, const char *name) {
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (!PyBool_Check(value.ptr())) {
        py::object real = py::module_::import("numbers").attr("Real");
        int is_real = PyObject_IsInstance(value.ptr(), real.ptr());
        if (is_real < 0) throw py::error_already_set();
        if (is_real == 1) {
            PyObject *truncated = PyNumber_Long(value.ptr());  // int(3000.9) == 3000
            if (truncated == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(truncated);
        }
    }
    pycore::raise_arg_type(name, "int or float", value);
}

}  // namespace

void init(py::object self, py::object use_compiled, py::object port, py::object server_port,
          py::object watchdog_port, py::object docs_port, py::object auth_token, py::object addin_path,
          py::object timeout, py::object capture_output) {
    // Every argument is checked before anything is stored.
    bool compiled = truth_of(use_compiled);
    py::object port_v = coerce_port(port, "port");
    py::object server_port_v = coerce_port(server_port, "server_port");
    py::object watchdog_port_v = coerce_port(watchdog_port, "watchdog_port");
    py::object docs_port_v = coerce_port(docs_port, "docs_port");
    py::str token = pycore::arg_str(auth_token, "auth_token");
    std::optional<py::str> path = pycore::arg_opt_str(addin_path, "addin_path");
    double timeout_v = pycore::arg_float(timeout, "timeout");
    bool capture = truth_of(capture_output);

    self.attr("use_compiled") = py::bool_(compiled);
    self.attr("port") = port_v;
    self.attr("server_port") = server_port_v;
    self.attr("watchdog_port") = watchdog_port_v;
    self.attr("docs_port") = docs_port_v;
    self.attr("auth_token") = token;
    self.attr("timeout") = py::float_(timeout_v);
    self.attr("capture_output") = py::bool_(capture);
    self.attr("_process") = py::none();
    // The process group of the held child, recorded when it is created.
    self.attr("_process_group") = py::none();
    // The launcher's end of the held child's lifeline (lifeline.cpp).
    self.attr("_lifeline") = py::none();
    // The held child while a stop ends it: a start waiting for it sees the stop.
    self.attr("_stopping") = py::none();
    self.attr("_config") = global("Config")(path ? py::object(*path) : py::object(py::none()));
    self.attr("_cert_manager") = global("CertificateManager")();
}

py::object url(py::object self) {
    return py::str("https://localhost:{}").attr("format")(self.attr("port"));
}

py::object pid(py::object self) {
    py::object process = self.attr("_process");
    return process.is_none() ? py::object(py::none()) : process.attr("pid");
}

}  // namespace procwarden
