// Workbook event execution: an event_execution runs the event's handler
// function on a worker thread with its output streamed, hands a COM event's
// outcome to the COM event registrar, and answers with event_execution_result.
#include "kernel/worker_calls.hpp"

namespace kernel {

namespace {

// Holds one event_execution request. It is copied by value into the worker closure and into
// run_event, but the copies of `held` refer to one Python list, so the arguments the worker
// appends are the ones release_arguments later drops.
struct Event {
    py::object self, module_name, function_name, request_id, workbook_id, args;
    bool is_com = false;
    py::list held = py::list();  // the decoded arguments, released once the answer is out
};

Task<void> send(py::object self, py::dict message) { co_await send_message_direct(self, std::move(message)); }

// execute_event(): the worker; returns its WorkerResult.
py::cpp_function worker_for(const Event &ev) {
    // The lambda captures the Event by value, so the worker keeps its own references to the
    // request's objects while the coroutine awaits it.
    return py::cpp_function([ev]() -> py::object {
        const pycore::Logger &logger = log();
        if (logger.debug_enabled())
            logger.debug("[Kernel] [Worker Thread {}] Executing event handler: {}.{}", worker::thread_name(),
                         ev.module_name, ev.function_name);
        // The request id, workbook id and "addin" tag used here are the same ones passed to
        // release_arguments at the end of run_event.
        worker::CallOutput output(ev.self, ev.request_id, ev.workbook_id, py::str("addin"));
        py::object value, error;
        {
            output::Capture capture(output.out, output.err);
            // `step.line` marks the stage reached (decoding, lookup or call), so run_failure can
            // say where in this function the failure arose.
            worker::Step step{"execute_event", "<kernel/event_calls.cpp>"};
            try {
                step.line = __LINE__;
                py::list args = worker::deserialize_args(pycore::arg_list(ev.args, "args"));
                // PyList_Append returns -1 with a Python error set. Rethrowing it as
                // error_already_set lets the catch below report it like any other failure of the
                // run.
                if (PyList_Append(ev.held.ptr(), args.ptr()) < 0) throw py::error_already_set();
                step.line = __LINE__;
                py::object fn = worker::find_function(ev.module_name, ev.function_name, "");
                step.line = __LINE__;
                value = worker::call_user_function(fn, args);
            } catch (...) {
                // Catches every exception, Python or C++. Its traceback is printed into this
                // call's captured error stream and also kept as text for the result.
                py::object failure = worker::run_failure(std::current_exception(), step);
                output.print_traceback(failure);
                error = traceback_string(failure);
            }
            // A failure (its traceback keeps its frames alive) is gone by
            // here: what a __del__ prints is this call's output. The
            // arguments go once the answer is out (release_arguments).
        }
        // `error` is set only by the catch, so it alone picks the status. On success `value` may
        // be None.
        if (error)
            return pycore::make_dict("status", py::str("error"), "logs", output.logs(), "error", error);
        return pycore::make_dict("status", py::str("success"), "logs", output.logs(), "error", py::none(),
                                 "return_value", value);
    }, py::name("execute_event"));
}

// The COM event registrar's answer for one event; true when an answer went
// out (a registrar that raises gets one "nok" in its place).
bool deliver(const py::object &self, const py::object &request_id, py::dict response) {
    // The registrar is read from the kernel each time, so the current one is the one used.
    py::object registrar = self.attr("_com_event_registrar");
    try {
        registrar.attr("deliver_com_response")(request_id, response);
        return true;
    } catch (py::error_already_set &e) {
        // Only Exception subclasses are logged and absorbed. SystemExit, KeyboardInterrupt and
        // other BaseExceptions propagate.
        if (!e.matches(PyExc_Exception)) throw;
        log().error("[Kernel] Error delivering COM event response: {}", e.value());
    }
    // After a failed delivery a plain "nok" is attempted in its place, and any Exception it raises
    // is dropped. Both paths return true.
    try {
        registrar.attr("deliver_com_response")(request_id, pycore::make_dict("status", py::str("nok")));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return true;
}

// A None or otherwise falsy registrar means COM answers are skipped entirely.
bool has_registrar(const py::object &self) { return py::bool_(self.attr("_com_event_registrar")); }

Task<void> run_event(Event ev, bool *answered) {
    const pycore::Logger &logger = log();
    // The worker's dict has status, logs and error, plus return_value on success.
    py::dict result = co_await worker::run_worker(ev.self, worker_for(ev));
    py::object logs = pycore::dict_get(result, "logs", py::str(""));
    if (py::bool_(logs)) logger.info("[Kernel] Event handler logs:\n{}", logs);
    // Only an exact "success" status counts as ok. Anything else, including a missing key's error,
    // takes the error branch.
    const bool ok = py::str("success").equal(result["status"]);
    // The COM answer goes out before event_execution_result. `answered` records it, so a later
    // exception in this coroutine does not trigger a second answer from handle_event_execution.
    if (ev.is_com && has_registrar(ev.self)) {
        py::dict response = ok ? pycore::make_dict("status", py::str("ok"), "return_value",
                                                   pycore::dict_get(result, "return_value", py::none()))
                               : pycore::make_dict("status", py::str("nok"));
        *answered = deliver(ev.self, ev.request_id, response);
    }
    if (ok) {
        logger.info("[Kernel] Event handler executed successfully: {}.{}", ev.module_name, ev.function_name);
        co_await send(ev.self, pycore::make_dict("type", py::str("event_execution_result"), "status",
                                                 py::str("success"), "logs", logs, "error", py::none(), "request_id",
                                                 ev.request_id, "module_name", ev.module_name, "function_name",
                                                 ev.function_name, "workbook_id", ev.workbook_id));
    } else {
        // A result without an error entry is reported as "Unknown error".
        py::object error = pycore::dict_get(result, "error", py::str("Unknown error"));
        log_failure(ev.self, pycore::format("[Kernel] Event handler failed: {}.{}", ev.module_name, ev.function_name));
        co_await send(ev.self, pycore::make_dict("type", py::str("event_execution_result"), "status",
                                                 py::str("error"), "logs", logs, "error", error, "request_id",
                                                 ev.request_id, "module_name", ev.module_name, "function_name",
                                                 ev.function_name, "workbook_id", ev.workbook_id));
    }
    // Runs after every answer is sent, so the arguments appended at worker step 34 stay alive
    // until then.
    co_await worker::release_arguments(ev.self, ev.held, ev.request_id, ev.workbook_id, py::str("addin"));
}

Task<void> handle_event_execution(py::object self, py::dict message) {
    const pycore::Logger &logger = log();
    // Fields fill in declaration order. Missing names default to "", a missing workbook_id falls
    // back to the kernel's own, and args stay None until the names are checked.
    Event ev{self,
             pycore::dict_get(message, "module_name", py::str("")),
             pycore::dict_get(message, "function_name", py::str("")),
             pycore::dict_get(message, "request_id", py::none()),
             pycore::dict_get(message, "workbook_id", self.attr("workbook_id")),
             py::none()};
    ev.is_com = py::bool_(pycore::dict_get(message, "is_com", py::bool_(false)));
    // Empty strings fail this check, so a message without function_name ends here. No
    // event_execution_result is sent in this case.
    if (!py::bool_(ev.module_name) || !py::bool_(ev.function_name)) {
        logger.error("[Kernel] event_execution missing module_name or function_name");
        // A COM event waits for its answer: it gets "nok" rather than nothing.
        if (ev.is_com && has_registrar(self))
            deliver(self, ev.request_id, pycore::make_dict("status", py::str("nok")));
        co_return;
    }
    // A message without args runs the handler with an empty list.
    ev.args = pycore::dict_get(message, "args", py::list());
    logger.info("[Kernel] [Async Task] Received event_execution: {}.{} (object={}/{}, event={})", ev.module_name,
                ev.function_name, pycore::dict_get(message, "object_type", py::str("")),
                pycore::dict_get(message, "object_name", py::str("")),
                pycore::dict_get(message, "event_type", py::str("")));
    logger.debug("[Kernel] [Async Task] Dispatching event_execution to worker: {}.{}", ev.module_name,
                 ev.function_name);
    // run_event writes through a pointer to this flag. That is sound because this frame stays
    // suspended in the co_await until run_event finishes.
    bool answered = false;
    // An empty `e` means run_event completed, and no fallback answer is needed.
    py::object e = co_await worker::ordinary_failure(run_event(ev, &answered));
    if (!e || left_unanswered(e, "event_execution", ev.request_id)) co_return;
    logger.error("[Kernel] Unexpected error in _handle_event_execution: {}", e);
    // A COM event is answered at most once.
    if (ev.is_com && !answered && has_registrar(self))
        deliver(self, ev.request_id, pycore::make_dict("status", py::str("nok")));
    // The fallback result has empty logs, because the worker's result is lost with the exception.
    // Its error is the traceback text.
    co_await send(self, pycore::make_dict("type", py::str("event_execution_result"), "status", py::str("error"),
                                          "logs", py::str(""), "error", traceback_string(e), "request_id",
                                          ev.request_id, "module_name", ev.module_name, "function_name",
                                          ev.function_name, "workbook_id", ev.workbook_id));
}

}  // namespace

void add_event_calls(pycore::ClassBuilder &cls) {
    // The bound method returns the Task unawaited, and the caller awaits it as a coroutine.
    cls.method("_handle_event_execution", [](py::object self, py::object message) {
        return handle_event_execution(self, pycore::arg_dict(message, "message"));
    }, py::arg("self"), py::arg("message"),
       "Coroutine: runs a workbook event's handler and sends event_execution_result.");
}

}  // namespace kernel
