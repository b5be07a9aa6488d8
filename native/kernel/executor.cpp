// The code executor: runs code text in the workbook's namespace.
#include "kernel/kernel.hpp"

namespace kernel {

py::object make_code_executor_class(py::module_ &m) {
    pycore::ClassBuilder cls("CodeExecutor", py::tuple(), m.attr("__name__").cast<std::string>());
    cls.method("__init__", [](py::object self) { self.attr("namespace") = py::dict(); });
    cls.method("reset_namespace", [](py::object self) { self.attr("namespace") = py::dict(); });
    py::object built = cls.build();
    m.attr("CodeExecutor") = built;
    return built;
}

void add_executor_functions(py::module_ &m) {
    m.def("extract_tracebak_string", [](py::object exc) {
        return py::str(py::str("").attr("join")(state().format_exception(exc)));
    }, py::arg("exc"));
}

}  // namespace kernel
