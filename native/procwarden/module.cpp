// The add-in server launcher module: the launcher's configuration, certificate
// manager and errors, the logger, the standard library it uses, and the class
// AddinProcWarden with its surface in declaration order.
#include "procwarden/procwarden.hpp"

namespace py = pybind11;

namespace procwarden {

// Builds the single State on first call and never deletes it, so no destructor runs for the Python
// object it holds when the process exits.
State &state() {
    static State *s = new State();  // leaked on purpose
    return *s;
}

// Reads names from the module's own dictionary, stored during initialization below, where
// subprocess, logger, ServerStartError and the rest are assigned.
py::object global(const char *name) { return pycore::module_global(state().module_dict, name); }

// Accepts an exception class or an instance; addin_path_error, for instance, may hold either.
void raise_object(py::handle obj) {
    py::object exc = py::reinterpret_borrow<py::object>(obj);
    // A class is called with no arguments to make its instance.
    if (PyExceptionClass_Check(exc.ptr())) exc = exc();
    if (!PyExceptionInstance_Check(exc.ptr())) {
        pycore::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    // Sets the error with the instance's own type, so an except clause for that exact subclass
    // matches it.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    // The C++ throw unwinds to pybind11, which hands the error it finds set back to Python.
    throw py::error_already_set();
}

// Looks up the named exception class on the module and raises it with the text, e.g.
// raise_error("ServerStartError", "Server is already running").
void raise_error(const char *class_name, const std::string &message) {
    raise_object(global(class_name)(py::str(message)));
}

bool truth_of(py::handle value) {
    // PyObject_IsTrue returns -1 when __bool__ or __len__ raises; that error is rethrown rather
    // than read as false.
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool on_windows() {
    // sys.platform is read at each call and is "win32" on 64-bit Windows as well.
    py::object platform = global("sys").attr("platform");
    return platform.equal(py::str("win32"));
}

namespace {

// A read-only property whose getter shows its parameter and purpose in help().
template <class G>
void readonly_property(pycore::ClassBuilder &cls, const char *name, G getter, const char *doc) {
    // Naming the getter and its self argument lets help() show the signature and text.
    py::cpp_function get(getter, py::name(name), py::arg("self"), doc);
    // A property with only a getter: assigning to it raises AttributeError.
    cls.attr(name, py::module_::import("builtins").attr("property")(get));
}

}  // namespace

}  // namespace procwarden

QELVORA_MODULE(procwarden, m, py::mod_gil_used()) {
    using namespace procwarden;
    pycore::init_module(m);
    // Stored before any global() lookup can happen; every later assignment to m lands in this same
    // dictionary.
    state().module_dict = py::reinterpret_borrow<py::object>(m.attr("__dict__"));
    const std::string name = m.attr("__name__").cast<std::string>();

    m.doc() = "The add-in server launcher: AddinProcWarden builds the command line of the local HTTPS "
              "server that serves the workbook add-in, starts it as a child process, waits until its "
              "port accepts connections, and stops it together with its process tree.";

    // The add-in launcher's own pieces.
    m.attr("Config") = py::module_::import("qelvora_master.addin_launcher.config").attr("Config");
    m.attr("CertificateManager") =
        py::module_::import("qelvora_master.addin_launcher.certificate_manager").attr("CertificateManager");
    py::module_ exceptions = py::module_::import("qelvora_master.addin_launcher.exceptions");
    m.attr("ServerStartError") = exceptions.attr("ServerStartError");
    m.attr("ServerNotRunningError") = exceptions.attr("ServerNotRunningError");

    // The logger only gives the level passed on to the server; nothing is logged.
    py::object get_logger = py::module_::import("qelvora_master.logging_config").attr("get_logger");
    m.attr("get_logger") = get_logger;
    // The logger is named after this module; build_command passes its effective level to the
    // server as --logging-level.
    m.attr("logger") = get_logger(name);

    // Standard modules become module attributes so that global() finds them, e.g.
    // global("subprocess").
    for (const char *module : {"subprocess", "sys", "os", "atexit", "time", "signal", "socket", "logging"}) {
        m.attr(module) = py::module_::import(module);
    }

    pycore::ClassBuilder cls("AddinProcWarden", py::tuple(), name);
    cls.doc("Owns the add-in's HTTPS server process: its command line, start, readiness wait and stop "
            "with its whole process tree, which also ends when the launcher's process ends. Usable as a "
            "context manager.");
    // A zero watchdog_port or docs_port and an empty auth_token leave their flags out of the
    // server's command line.
    cls.method("__init__", &init, py::arg("self"), py::arg("use_compiled") = false, py::arg("port") = 3000,
               py::arg("server_port") = 8000, py::arg("watchdog_port") = 0, py::arg("docs_port") = 0,
               py::arg("auth_token") = "", py::arg("addin_path") = py::none(), py::arg("timeout") = 30.0,
               py::arg("capture_output") = false,
               "Stores the server's settings and builds the launcher's configuration and certificate manager.");
    readonly_property(cls, "url", &url, "The add-in server's address: https://localhost and the current port.");
    readonly_property(cls, "pid", &pid, "The server process's id while a process is held, else None.");
    // As a property, start and exit_context test it by reading self.is_running, without calling
    // it.
    readonly_property(cls, "is_running", &is_running,
                      "True while the server process lives and its port accepts connections.");
    cls.method("start", &start, py::arg("self"),
               "Starts the server and waits until it accepts connections on its port; ServerStartError if "
               "it exits, another program holds the port, time runs out or a stop comes first.");
    cls.method("stop", &stop, py::arg("self"),
               "Stops the server with its process tree; ServerNotRunningError when there is none.");
    cls.method("__enter__", &enter_context, py::arg("self"), "Starts the server and returns the warden.");
    cls.method("__exit__", &exit_context, py::arg("self"), py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"),
               "Stops the server if it is running; an exception of the block goes on.");
    // The underscored methods are class members because start, stop and is_running call them
    // through self, e.g. self._build_command().
    cls.method("_build_command", &build_command, py::arg("self"),
               "The server's argument list, program first; prints the certificate banner.");
    cls.method("_wait_for_ready", &wait_for_ready, py::arg("self"),
               "Polls the port until the child's own listener accepts connections (True) or the child "
               "exits, is stopped or time runs out (False).");
    cls.method("_is_port_in_use", &is_port_in_use, py::arg("self"),
               "True when a TCP connection to localhost on the port succeeds within 1 s.");
    cls.method("_terminate_process", &terminate_process, py::arg("self"),
               "Ends the server's process tree (taskkill on Windows, its process group elsewhere).");
    cls.method("_get_platform_popen_args", &get_platform_popen_args, py::arg("self"),
               "Extra process-creation arguments: a new process group on Windows, a new session elsewhere.");
    // The class is built and published first, then the standalone Lifeline class is added beside
    // it.
    m.attr("AddinProcWarden") = cls.build();
    add_lifeline_class(m);
}
