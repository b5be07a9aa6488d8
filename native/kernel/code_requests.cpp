// Code requests: an execution_request runs on a worker thread, its output and result sent back.
#include "kernel/kernel.hpp"

namespace kernel {

namespace {

Task<void> not_built(std::string name) {
    log().warning(pycore::format("[Kernel] {} is not available in this build; the message was not handled", name));
    co_return;
}

}  // namespace

void add_code_requests(pycore::ClassBuilder &cls) {
    cls.method("_execute_code_async", [](py::object, py::object code, py::object request_id, py::object function_name,
                                         py::object source) {
        pycore::arg_str(code, "code");
        pycore::arg_opt_str(request_id, "request_id");
        pycore::arg_opt_str(function_name, "function_name");
        pycore::arg_str(source, "source");
        return not_built("_execute_code_async");
    }, py::arg("self"), py::arg("code"), py::arg("request_id"), py::arg("function_name"), py::arg("source"));
}

}  // namespace kernel
