// Worksheet-function calls: a custom_function_call runs a workbook module's
// function on a worker thread; its output streams while it runs, then the
// console messages and the function_execution_result that answers the cell.
#include "kernel/worker_calls.hpp"

namespace kernel {

namespace {

// The fields of one custom_function_call. Each Call is copied by value into the worker lambda and
// the coroutines, but copying a py::object shares the same Python object. So every copy's `held`
// is one list: what the worker appends there, run_call's copy later hands to release_arguments.
struct Call {
    py::object self, module_name, function_name, args, request_id, workbook_id, source;
    py::list held = py::list();  // the decoded arguments, released once the answer is out
};

// execute_function(): the worker. Returns (WorkerResult, repr of the result
// or None); the repr is taken here, on the worker, so that a slow __repr__ or
// one that reads the workbook never runs on the loop, and a failing one gives
// a fallback text instead of losing the result.
py::cpp_function worker_for(const Call &c) {
    // The lambda holds its own copy of the Call and runs on a worker thread. It returns a two-item
    // tuple: a WorkerResult dict, then the repr text on success or None on failure.
    return py::cpp_function([c]() -> py::object {
        const pycore::Logger &logger = log();
        if (logger.debug_enabled())
            logger.debug("[Kernel] [Worker Thread {}] Executing custom function: {}.{}", worker::thread_name(),
                         c.module_name, c.function_name);
        worker::CallOutput output(c.self, c.request_id, c.workbook_id, c.source);
        py::object converted, shown, error;
        {
            output::Capture capture(output.out, output.err);
            // step.line records the last stage reached (lookup, argument decoding, the call,
            // conversion). When an exception is caught, it is passed along with that exception to
            // run_failure.
            worker::Step step{"execute_function", "<kernel/function_calls.cpp>"};
            try {
                py::object value;
                step.line = __LINE__;
                py::object fn = worker::find_function(c.module_name, c.function_name, worker::SYNC_HINT);
                step.line = __LINE__;
                py::list args = worker::deserialize_args(pycore::arg_list(c.args, "args"));
                // The decoded arguments go into the shared `held` list rather than a local, so
                // they outlive this lambda. PyList_Append returns -1 with a Python error set,
                // which is rethrown here and lands in the catch below.
                if (PyList_Append(c.held.ptr(), args.ptr()) < 0) throw py::error_already_set();
                step.line = __LINE__;
                value = worker::call_user_function(fn, args);
                step.line = __LINE__;
                converted = worker::to_wire_drained(value);
                shown = worker::safe_repr(value);
            } catch (...) {
                py::object failure = worker::run_failure(std::current_exception(), step);
                output.print_traceback(failure);
                error = traceback_string(failure);
            }
            // Everything the call made (its value, a failure whose traceback
            // keeps its frames alive) is gone by here, so what a __del__
            // prints is this call's output. The arguments go once the answer
            // is out (release_arguments).
        }
        // `error` is set only by the catch block. The test checks whether an object is held, not
        // whether it is truthy, so even an empty traceback string still takes the error path.
        if (error)
            return py::make_tuple(pycore::make_dict("status", py::str("error"), "result", py::none(), "logs",
                                                    output.logs(), "error", error),
                                  py::none());
        return py::make_tuple(
            pycore::make_dict("status", py::str("success"), "result", converted, "logs", output.logs()), shown);
    }, py::name("execute_function"));
}

// send_error(): an execution_error and a function_execution_result carrying an ErrorInfo.
Task<void> send_error(Call c, py::str error_type, py::str error_message, py::str traceback) {
    // One ErrorInfo dict is built and placed in both messages, so the execution_error and the
    // function_execution_result carry the same object.
    py::dict info = pycore::make_dict("type", error_type, "message", error_message, "traceback", traceback);
    py::list answer;
    answer.append(pycore::make_dict("type", py::str("execution_error"), "success", false, "error", info, "request_id",
                                    c.request_id, "module_name", c.module_name, "function_name", c.function_name,
                                    "workbook_id", c.workbook_id, "source", c.source));
    answer.append(pycore::make_dict("type", py::str("function_execution_result"), "request_id", c.request_id,
                                    "status", py::str("error"), "error", info));
    co_await worker::send_all(c.self, answer);
}

// Awaits the worker's tuple, logs the captured output, and sends the answer matching the status.
// Only after send_all has finished on either branch does it release the held arguments.
Task<void> run_call(Call c) {
    const pycore::Logger &logger = log();
    logger.debug("[Kernel] [Async Task] Dispatching custom_function_call to worker: {}.{}", c.module_name,
                 c.function_name);
    py::tuple done = co_await worker::run_worker(c.self, worker_for(c));
    py::dict result = done[0];
    // Missing logs default to an empty string. An empty string is falsy, so a call that printed
    // nothing logs no "Function logs" line.
    py::object logs = pycore::dict_get(result, "logs", py::str(""));
    if (py::bool_(logs)) logger.info("[Kernel] Function logs:\n{}", logs);
    if (py::str("success").equal(result["status"])) {
        py::object converted = result["result"];
        py::list answer;
        // A function that returned None sends two messages: execution_result and
        // function_execution_result. Any other result first sends a result_output with "Out: "
        // plus the repr the worker took, making three.
        if (!converted.is_none())
            answer.append(pycore::make_dict("type", py::str("result_output"), "content",
                                            py::str("Out: {}\n").format(done[1]), "request_id", c.request_id,
                                            "workbook_id", c.workbook_id, "source", c.source));
        answer.append(pycore::make_dict("type", py::str("execution_result"), "success", true, "result", converted,
                                        "logs", logs, "request_id", c.request_id, "module_name", c.module_name,
                                        "function_name", c.function_name, "workbook_id", c.workbook_id, "source",
                                        c.source));
        answer.append(pycore::make_dict("type", py::str("function_execution_result"), "request_id", c.request_id,
                                        "status", py::str("success"), "result", converted, "logs", logs));
        co_await worker::send_all(c.self, answer);
        logger.info("[Kernel] Custom function call succeeded: {}.{}", c.module_name, c.function_name);
    } else {
        // A failed WorkerResult without an "error" key is reported as "Unknown error" in both
        // messages.
        py::object error = pycore::dict_get(result, "error", py::str("Unknown error"));
        py::list answer;
        answer.append(pycore::make_dict("type", py::str("execution_error"), "success", false, "error", error, "logs",
                                        logs, "request_id", c.request_id, "module_name", c.module_name,
                                        "function_name", c.function_name, "workbook_id", c.workbook_id, "source",
                                        c.source));
        answer.append(pycore::make_dict("type", py::str("function_execution_result"), "request_id", c.request_id,
                                        "status", py::str("error"), "result", py::none(), "logs", logs, "error",
                                        error));
        co_await worker::send_all(c.self, answer);
        log_failure(c.self, pycore::format("[Kernel] Custom function call failed: {}.{}", c.module_name, c.function_name));
    }
    co_await worker::release_arguments(c.self, c.held, c.request_id, c.workbook_id, c.source);
}

// Missing fields take defaults: an empty module and function name, an empty args list, None ids,
// and source "addin".
Task<void> handle_custom_function_call(py::object self, py::dict message) {
    Call c{self,
           pycore::dict_get(message, "module_name", py::str("")),
           pycore::dict_get(message, "function_name", py::str("")),
           pycore::dict_get(message, "args", py::list()),
           pycore::dict_get(message, "request_id", py::none()),
           pycore::dict_get(message, "workbook_id", py::none()),
           pycore::dict_get(message, "source", py::str("addin"))};
    log().info("[Kernel] Received custom_function_call: {}.{} (source={}, request_id={})", c.module_name,
               c.function_name, c.source, c.request_id);
    // Empty names are checked before any worker is used. With both names empty, only "Missing
    // module_name" is sent, and nothing reaches the pool.
    if (!py::bool_(c.module_name)) {
        co_await send_error(c, py::str("ValidationError"), py::str("Missing module_name"), py::str(""));
        co_return;
    }
    if (!py::bool_(c.function_name)) {
        co_await send_error(c, py::str("ValidationError"), py::str("Missing function_name"), py::str(""));
        co_return;
    }
    // ordinary_failure gives an empty object when run_call completed, otherwise the exception it
    // raised. If left_unanswered returns true for that exception, nothing more is sent. Any other
    // exception is logged and answered here.
    py::object e = co_await worker::ordinary_failure(run_call(c));
    if (!e || left_unanswered(e, "custom_function_call", c.request_id)) co_return;
    log().error("[Kernel] Unexpected error in _handle_custom_function_call: {}", e);
    // The ErrorInfo is built from the exception's type name, str(e) and formatted traceback. This
    // is the same shape that error_info describes.
    co_await send_error(c, py::str(py::type::of(e).attr("__name__")), py::str(e), traceback_string(e));
}

}  // namespace

// Registers two methods on the kernel class: the coroutine handler for custom_function_call
// messages, and a direct entry to argument decoding.
void add_function_calls(pycore::ClassBuilder &cls) {
    cls.method("_handle_custom_function_call", [](py::object self, py::object message) {
        return handle_custom_function_call(self, pycore::arg_dict(message, "message"));
    }, py::arg("self"), py::arg("message"),
       "Coroutine: runs a worksheet function on a worker thread and sends its result.");
    // `self` is ignored. This runs the same worker::deserialize_args the worker uses, but on the
    // calling thread, and the result is not kept in any `held` list.
    cls.method("_deserialize_args", [](py::object, py::object args) {
        return worker::deserialize_args(pycore::arg_list(args, "args"));
    }, py::arg("self"), py::arg("args"), "A new list of the wire values in args, each converted back.");
}

}  // namespace kernel
