// The code-running side of the kernel that later work fills in: in-memory
// workbook modules, import paths, the code executor, output capture, stream
// hooks and workbook requests. What stands here is the least the connection,
// the listener and the dispatcher need.
#include "kernel/kernel.hpp"

namespace kernel {

namespace {

// The module's __name__, passed to each ClassBuilder below along with the class name.
std::string module_name_of(py::module_ &m) { return m.attr("__name__").cast<std::string>(); }

// The message is formatted before it reaches the logger; the coroutine has no await and returns
// after the warning.
Task<void> not_built(std::string name) {
    log().warning(pycore::format("[Kernel] {} is not available in this build; the message was not handled", name));
    co_return;
}

}  // namespace

void add_module_functions(py::module_ &m) {
    // Ignores both arguments and always returns an empty dict, so callers get no error location.
    m.def("_parse_error_location", [](py::object, py::object) { return py::dict(); }, py::arg("tb_str"),
          py::arg("module_names"));
    m.def("extract_tracebak_string", [](py::object exc) {
        // format_exception gives a list of lines; joining them with the empty string produces a
        // single traceback text.
        return py::str(py::str("").attr("join")(state().format_exception(exc)));
    }, py::arg("exc"));
}

// The class is both the finder and the loader: its modules dict maps a full module name to its
// source text.
py::object make_in_memory_loader_class(py::module_ &m) {
    py::object abc = py::module_::import("importlib.abc");
    pycore::ClassBuilder cls("InMemoryModuleLoader", py::make_tuple(abc.attr("MetaPathFinder"), abc.attr("Loader")),
                             module_name_of(m));
    cls.method("__init__", [](py::object self) { self.attr("modules") = py::dict(); });
    cls.method("find_spec", [](py::object self, py::object fullname, py::object, py::object) -> py::object {
        // Returning None for a name that is not held lets the import system go on to the next
        // finder on the meta path.
        if (!py::dict(self.attr("modules")).contains(fullname)) return py::none();
        // The spec names this object as its loader, so the import system then calls create_module
        // and exec_module below.
        return py::module_::import("importlib.util").attr("spec_from_loader")(fullname, self);
    }, py::arg("self"), py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());
    // None asks the import system to create a default module object.
    cls.method("create_module", [](py::object, py::object) { return py::none(); });
    cls.method("exec_module", [](py::object self, py::object module) {
        py::object name = module.attr("__name__");
        py::object code = py::module_::import("builtins").attr("compile")(
            self.attr("modules")[name], py::str("<virtual:{}>").format(name), "exec");
        // Runs the code in the module's own namespace, so its top-level names become attributes of
        // the module.
        py::module_::import("builtins").attr("exec")(code, module.attr("__dict__"));
    });
    py::object built = cls.build();
    m.attr("InMemoryModuleLoader") = built;
    return built;
}

py::object make_virtual_environment_class(py::module_ &m) {
    pycore::ClassBuilder cls("VirtualEnvironment", py::tuple(), module_name_of(m));
    cls.method("__init__", [](py::object self, py::object workbook_id) {
        // The workbook id is stored only after arg_str has checked that it is a string.
        self.attr("workbook_id") = pycore::arg_str(workbook_id, "workbook_id");
    }, py::arg("self"), py::arg("workbook_id"));
    py::object built = cls.build();
    m.attr("VirtualEnvironment") = built;
    return built;
}

py::object make_stream_capture_class(py::module_ &m) {
    // A TextIOBase subclass with no methods of its own; it is built and published on the module
    // like the other classes.
    pycore::ClassBuilder cls("StreamCapture", py::make_tuple(py::module_::import("io").attr("TextIOBase")),
                             module_name_of(m));
    py::object built = cls.build();
    m.attr("StreamCapture") = built;
    return built;
}

py::object make_kernel_stream_hook_class(py::module_ &m) {
    pycore::ClassBuilder cls("KernelStreamHook", py::make_tuple(py::module_::import("io").attr("TextIOBase")),
                             module_name_of(m));
    py::object built = cls.build();
    m.attr("KernelStreamHook") = built;
    return built;
}

py::object make_code_executor_class(py::module_ &m) {
    pycore::ClassBuilder cls("CodeExecutor", py::tuple(), module_name_of(m));
    cls.method("__init__", [](py::object self) { self.attr("namespace") = py::dict(); });
    // A new dict replaces the old one instead of clearing it, so anything still holding the old
    // namespace keeps its contents.
    cls.method("reset_namespace", [](py::object self) { self.attr("namespace") = py::dict(); });
    py::object built = cls.build();
    m.attr("CodeExecutor") = built;
    return built;
}

void add_code_requests(pycore::ClassBuilder &cls) {
    cls.method("_execute_code_async", [](py::object, py::object code, py::object request_id, py::object function_name,
                                         py::object source) {
        pycore::arg_str(code, "code");
        // request_id and function_name go through arg_opt_str, while code and source go through
        // arg_str.
        pycore::arg_opt_str(request_id, "request_id");
        pycore::arg_opt_str(function_name, "function_name");
        pycore::arg_str(source, "source");
        return not_built("_execute_code_async");
    }, py::arg("self"), py::arg("code"), py::arg("request_id"), py::arg("function_name"), py::arg("source"));
    for (const char *name : {"_handle_add_path", "_handle_remove_path", "_handle_reset_path", "_handle_set_package_paths",
                             "_handle_set_python_paths", "_handle_unload_and_clear_paths", "_handle_update_module",
                             "_handle_delete_module"}) {
        // Each lambda captures its own std::string copy of the name, so every registered handler
        // logs under its own name.
        std::string n = name;
        cls.method(name, [n](py::object, py::object message) {
            pycore::arg_dict(message, "message");
            return not_built(n);
        }, py::arg("self"), py::arg("message"));
    }
    // The payload is ignored; only the warning is logged.
    cls.method("_handle_sys_response", [](py::object, py::object) {
        log().warning("[Kernel] sys_response received but workbook requests are not available in this build");
    }, py::arg("self"), py::arg("payload"));
    // These three methods accept the call and do nothing.
    cls.method("_install_stream_hooks", [](py::object) {});
    cls.method("_install_request_bridge", [](py::object) {});
    cls.method("_release_waiting_requests", [](py::object) {});
}

}  // namespace kernel
