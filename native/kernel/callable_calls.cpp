// Registered-callable calls: the add-in calls back a Python callable it was
// handed as a wire value; the callable runs on a worker thread with its
// output streamed, and python_function_result answers.
#include "kernel/worker_calls.hpp"

namespace kernel {

namespace {

// One incoming python_function_call. It is copied into the worker lambda and into each coroutine,
// and every copy refers to the same Python objects.
struct Call {
    py::object self, callable_id, args, request_id, workbook_id;
    // Copies of Call share this one list object. What the worker appends here therefore stays
    // alive until run_call hands the list to release_arguments.
    py::list held = py::list();  // the decoded arguments, released once the answer is out
};

// A coroutine wrapper around send_message_direct, so callers can co_await it.
Task<void> send(py::object self, py::dict message) { co_await send_message_direct(self, std::move(message)); }

// execute_callable(): the worker. Returns (WorkerResult, repr of the result or None).
py::cpp_function worker_for(const Call &c) {
    // Runs on the worker thread and never lets an exception out. Every failure becomes an "error"
    // status dict, and the second tuple item is the repr shown as "Out:", or None.
    return py::cpp_function([c]() -> py::object {
        const pycore::Logger &logger = log();
        if (logger.debug_enabled())
            logger.debug("[Kernel] [Worker Thread {}] Executing callable: {}", worker::thread_name(), c.callable_id);
        worker::CallOutput output(c.self, c.request_id, c.workbook_id, py::str("addin"));
        py::object converted, shown, error;
        {
            output::Capture capture(output.out, output.err);
            // Each step.line assignment records the stage reached. run_failure receives it with
            // the exception, so the reported failure points at the lookup, the check, the
            // decoding, the call or the encoding.
            worker::Step step{"execute_callable", "<kernel/callable_calls.cpp>"};
            try {
                step.line = __LINE__;
                // A missing id is reported as a ValueError. An id bound to a non-callable object
                // is reported as a TypeError. Neither reaches the captured error stream.
                py::object fn = state().qelvora.attr("messaging").attr("get_callable")(c.callable_id);
                if (fn.is_none())
                    pycore::raise(PyExc_ValueError,
                                  pycore::format("Callable '{}' not found in registry", c.callable_id));
                step.line = __LINE__;
                if (!PyCallable_Check(fn.ptr()))
                    pycore::raise(PyExc_TypeError,
                                  pycore::format("Object with id '{}' is not callable", c.callable_id));
                step.line = __LINE__;
                py::list args = worker::deserialize_args(pycore::arg_list(c.args, "args"));
                if (PyList_Append(c.held.ptr(), args.ptr()) < 0) throw py::error_already_set();
                // Only a failure of the callable or of encoding its result is
                // printed into the captured error stream.
                try {
                    py::object value;
                    step.line = __LINE__;
                    value = worker::call_user_function(fn, args);
                    step.line = __LINE__;
                    converted = worker::to_wire(value);
                    shown = worker::safe_repr(value);
                } catch (...) {
                    // After the traceback is printed into the call's output, the rethrow lets the
                    // outer handler record the same failure as the answer's error.
                    py::object raised = worker::run_failure(std::current_exception(), step);
                    output.print_traceback(raised);
                    throw;
                }
            } catch (...) {
                error = traceback_string(worker::run_failure(std::current_exception(), step));
            }
            // The value and a failure (its traceback keeps its frames alive)
            // are gone by here: what a __del__ prints is this call's output.
            // The arguments go once the answer is out (release_arguments).
        }
        // On failure the result is None and no repr is returned, so run_call sends no "Out:" line.
        if (error)
            return py::make_tuple(pycore::make_dict("status", py::str("error"), "result", py::none(), "logs",
                                                    output.logs(), "error", error),
                                  py::none());
        return py::make_tuple(
            pycore::make_dict("status", py::str("success"), "result", converted, "logs", output.logs()), shown);
    }, py::name("execute_callable"));
}

Task<void> send_error(Call c, py::str error_type, py::str error_message, py::str traceback) {
    py::dict info = pycore::make_dict("type", error_type, "message", error_message, "traceback", traceback);
    co_await send(c.self, pycore::make_dict("type", py::str("python_function_result"), "success", false, "error",
                                            info, "request_id", c.request_id, "workbook_id", c.workbook_id));
}

Task<void> run_call(Call c) {
    const pycore::Logger &logger = log();
    logger.debug("[Kernel] [Async Task] Dispatching python_function_call to worker: callable_id={}", c.callable_id);
    // The worker runs off the event loop. done[0] is the status dict and done[1] is the repr or
    // None.
    py::tuple done = co_await worker::run_worker(c.self, worker_for(c));
    py::dict result = done[0];
    py::object logs = pycore::dict_get(result, "logs", py::str(""));
    // Captured output is logged on success and on failure alike, whenever it is non-empty.
    if (py::bool_(logs)) logger.info("[Kernel] Callable logs:\n{}", logs);
    if (py::str("success").equal(result["status"])) {
        py::object converted = result["result"];
        py::list answer;
        // An "Out:" line is sent only when the encoded result is not None. For example, if the
        // repr is "42", the content is "Out: 42\n". It is queued ahead of python_function_result
        // in the same send_all, so the add-in sees the output first.
        if (!converted.is_none())
            answer.append(pycore::make_dict("type", py::str("result_output"), "content",
                                            py::str("Out: {}\n").format(done[1]), "request_id", c.request_id,
                                            "workbook_id", c.workbook_id, "source", py::str("addin")));
        answer.append(pycore::make_dict("type", py::str("python_function_result"), "success", true, "result",
                                        converted, "logs", logs, "request_id", c.request_id, "workbook_id",
                                        c.workbook_id));
        co_await worker::send_all(c.self, answer);
        logger.info("[Kernel] Python function call succeeded: callable_id={}", c.callable_id);
    } else {
        // A status dict without an "error" key still answers, using "Unknown error".
        py::object error = pycore::dict_get(result, "error", py::str("Unknown error"));
        co_await send(c.self, pycore::make_dict("type", py::str("python_function_result"), "success", false, "error",
                                                error, "logs", logs, "request_id", c.request_id, "workbook_id",
                                                c.workbook_id));
        log_failure(c.self, pycore::format("[Kernel] Python function call failed: callable_id={}", c.callable_id));
    }
    // Runs only after the answer is sent, on success and failure alike. An exception thrown before
    // this point skips it.
    co_await worker::release_arguments(c.self, c.held, c.request_id, c.workbook_id, py::str("addin"));
}

Task<void> handle_python_function_call(py::object self, py::dict message) {
    Call c{self,
           pycore::dict_get(message, "callable_id", py::str("")),
           pycore::dict_get(message, "args", py::list()),
           pycore::dict_get(message, "request_id", py::none()),
           pycore::dict_get(message, "workbook_id", py::none())};
    log().info("[Kernel] Received python_function_call: callable_id={} (request_id={})", c.callable_id, c.request_id);
    // A missing or empty callable_id is answered with a ValidationError at once, without starting
    // a worker.
    if (!py::bool_(c.callable_id)) {
        co_await send_error(c, py::str("ValidationError"), py::str("Missing callable_id"), py::str(""));
        co_return;
    }
    // A falsy result means run_call finished normally. Otherwise, when left_unanswered reports so,
    // no error answer is sent.
    py::object e = co_await worker::ordinary_failure(run_call(c));
    if (!e || left_unanswered(e, "python_function_call", c.request_id)) co_return;
    log().error("[Kernel] Unexpected error in _handle_python_function_call: {}", e);
    // The answer carries the exception's type name, its str() and its traceback, so the add-in is
    // not left without a result.
    co_await send_error(c, py::str(py::type::of(e).attr("__name__")), py::str(e), traceback_string(e));
}

}  // namespace

// Adds _handle_python_function_call to the kernel class being built. The message must be a dict,
// which arg_dict checks before the coroutine starts.
void add_callable_calls(pycore::ClassBuilder &cls) {
    cls.method("_handle_python_function_call", [](py::object self, py::object message) {
        return handle_python_function_call(self, pycore::arg_dict(message, "message"));
    }, py::arg("self"), py::arg("message"), "Coroutine: calls a registered Python callable and sends its result.");
}

}  // namespace kernel
