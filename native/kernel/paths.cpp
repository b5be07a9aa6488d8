// Per-workbook import paths: the record of a workbook's paths and the path messages.
#include "kernel/kernel.hpp"

namespace kernel {

namespace {

Task<void> not_built(std::string name) {
    log().warning(pycore::format("[Kernel] {} is not available in this build; the message was not handled", name));
    co_return;
}

}  // namespace

py::object make_virtual_environment_class(py::module_ &m) {
    pycore::ClassBuilder cls("VirtualEnvironment", py::tuple(), m.attr("__name__").cast<std::string>());
    cls.method("__init__", [](py::object self, py::object workbook_id) {
        self.attr("workbook_id") = pycore::arg_str(workbook_id, "workbook_id");
    }, py::arg("self"), py::arg("workbook_id"));
    py::object built = cls.build();
    m.attr("VirtualEnvironment") = built;
    return built;
}

void add_path_messages(pycore::ClassBuilder &cls) {
    for (const char *name : {"_handle_add_path", "_handle_remove_path", "_handle_reset_path", "_handle_set_package_paths",
                             "_handle_set_python_paths", "_handle_unload_and_clear_paths"}) {
        std::string n = name;
        cls.method(name, [n](py::object, py::object message) {
            pycore::arg_dict(message, "message");
            return not_built(n);
        }, py::arg("self"), py::arg("message"));
    }
}

}  // namespace kernel
