// Request handlers still to come: module runs, debug runs and streaming
// functions, with their argument checks.
#include "kernel/kernel.hpp"

namespace kernel {

namespace {

// The handler bodies are not part of this build yet: a call is logged and
// answered by nothing.
Task<void> not_built(std::string name) {
    log().warning("[Kernel] {} is not available in this build; the request was not handled", name);
    co_return;
}

template <const char *Name, const char *Doc>
void message_handler(pycore::ClassBuilder &cls) {
    cls.method(Name, [](py::object, py::object message) {
        pycore::arg_dict(message, "message");
        return not_built(Name);
    }, py::arg("self"), py::arg("message"), Doc);
}

constexpr char run_module[] = "_handle_run_module";

constexpr char run_module_doc[] = "Coroutine: runs a module's function, or hands a debug run to the debugger.";

}  // namespace

void add_request_handlers(pycore::ClassBuilder &cls) {
    message_handler<run_module, run_module_doc>(cls);
    cls.method("_handle_debug_run_module",
               [](py::object, py::object module_name, py::object function_name, py::object args, py::object breakpoints,
                  py::object request_id, py::object workbook_id, py::object source) {
                   pycore::arg_str(module_name, "module_name");
                   pycore::arg_str(function_name, "function_name");
                   pycore::arg_list(args, "args");
                   pycore::arg_list(breakpoints, "breakpoints");
                   pycore::arg_opt_str(request_id, "request_id");
                   pycore::arg_str(workbook_id, "workbook_id");
                   pycore::arg_str(source, "source");
                   return not_built("_handle_debug_run_module");
               },
               py::arg("self"), py::arg("module_name"), py::arg("function_name"), py::arg("args"), py::arg("breakpoints"),
               py::arg("request_id"), py::arg("workbook_id"), py::arg("source") = "ide",
               "Coroutine: runs a module's function under the debugger, kept in _debugger for the run.");
    cls.method("_execute_streaming_function",
               [](py::object, py::object request_id, py::object module_name, py::object function_name, py::object args,
                  py::object workbook_id, py::object source) {
                   pycore::arg_str(request_id, "request_id");
                   pycore::arg_str(module_name, "module_name");
                   pycore::arg_str(function_name, "function_name");
                   pycore::arg_list(args, "args");
                   pycore::arg_str(workbook_id, "workbook_id");
                   pycore::arg_str(source, "source");
                   return not_built("_execute_streaming_function");
               },
               py::arg("self"), py::arg("request_id"), py::arg("module_name"), py::arg("function_name"), py::arg("args"),
               py::arg("workbook_id"), py::arg("source"),
               "Coroutine: runs a generator function and streams its values until it ends or is cancelled.");
}

}  // namespace kernel
