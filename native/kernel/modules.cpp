// Workbook modules held in memory: the loader, error locations and the module messages.
#include "kernel/kernel.hpp"

namespace kernel {

namespace {

Task<void> not_built(std::string name) {
    log().warning(pycore::format("[Kernel] {} is not available in this build; the message was not handled", name));
    co_return;
}

}  // namespace

py::object make_in_memory_loader_class(py::module_ &m) {
    py::object abc = py::module_::import("importlib.abc");
    pycore::ClassBuilder cls("InMemoryModuleLoader", py::make_tuple(abc.attr("MetaPathFinder"), abc.attr("Loader")),
                             m.attr("__name__").cast<std::string>());
    cls.method("__init__", [](py::object self) { self.attr("modules") = py::dict(); });
    cls.method("find_spec", [](py::object self, py::object fullname, py::object, py::object) -> py::object {
        if (!py::dict(self.attr("modules")).contains(fullname)) return py::none();
        return py::module_::import("importlib.util").attr("spec_from_loader")(fullname, self);
    }, py::arg("self"), py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());
    cls.method("create_module", [](py::object, py::object) { return py::none(); });
    cls.method("exec_module", [](py::object self, py::object module) {
        py::object name = module.attr("__name__");
        py::object code = py::module_::import("builtins").attr("compile")(
            self.attr("modules")[name], py::str("<virtual:{}>").format(name), "exec");
        py::module_::import("builtins").attr("exec")(code, module.attr("__dict__"));
    });
    py::object built = cls.build();
    m.attr("InMemoryModuleLoader") = built;
    return built;
}

void add_module_messages(pycore::ClassBuilder &cls) {
    for (const char *name : {"_handle_update_module", "_handle_delete_module"}) {
        std::string n = name;
        cls.method(name, [n](py::object, py::object message) {
            pycore::arg_dict(message, "message");
            return not_built(n);
        }, py::arg("self"), py::arg("message"));
    }
}

void add_module_functions(py::module_ &m) {
    m.def("_parse_error_location", [](py::object, py::object) { return py::dict(); }, py::arg("tb_str"),
          py::arg("module_names"));
}

}  // namespace kernel
