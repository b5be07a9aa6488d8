// Code requests: an execution_request runs on a worker thread; its output is
// streamed while it runs, then its value or its error is sent back.
#include "kernel/executor.hpp"
#include "kernel/handoff.hpp"
#include "kernel/output.hpp"

namespace kernel {

namespace {

// Awaits the instance's own send_message coroutine, so every reply here goes out the same way as
// any other message.
Task<void> send(py::object self, py::dict msg) { co_await self.attr("send_message")(msg); }

// Wall-clock seconds from time.time; only differences of two readings are used, for the elapsed
// times in the timing logs.
double now() { return state().time_time().cast<double>(); }

// stdout_callback / stderr_callback of one request: each write becomes one
// message, handed to the loop before the write returns; it waits only while
// the outbox is full (post_output).
py::cpp_function stream_callback(py::object self, const char *stream, py::object request_id, py::str source,
                                 py::object loop) {
    py::str type(stream);
    // The function's Python name follows the stream, so the executor sees a stdout_callback or a
    // stderr_callback.
    const char *name = std::string_view(stream) == "stdout" ? "stdout_callback" : "stderr_callback";
    return py::cpp_function([self, type, request_id, source, loop](py::object text) {
        // A non-text write is refused before any message is built.
        pycore::arg_str(text, "text");
        State &st = state();
        // Errors of the Exception kind while building or posting the message are logged at debug
        // level and dropped, so a failed post never makes the user's write raise; other
        // BaseException kinds still propagate.
        try {
            py::dict msg = pycore::make_dict("type", type, "content", text, "request_id", request_id, "workbook_id",
                                   self.attr("workbook_id"), "source", source);
            post_output(self, msg);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            st.logger.debug_lazy([&] { return pycore::format("[Kernel] {} streaming error: {}", type, e.value()); });
        }
    }, py::name(name), py::arg("text"));
}

// execute_with_callbacks(): the run on a pool worker. Returns the outcome, and
// the repr of its result (or the exception that repr raised), computed here
// on the worker so that a slow or workbook-reading __repr__ never runs on the loop.
py::cpp_function worker_call(py::object self, py::str code, py::object request_id, py::object stdout_cb,
                             py::object stderr_cb) {
    return py::cpp_function([self, code, request_id, stdout_cb, stderr_cb]() {
        State &st = state();
        // The thread name is looked up only when debug logging is on, so the common path pays
        // nothing for it.
        const bool debug = st.logger.debug_enabled();
        py::object name = debug ? py::object(st.threading_current_thread().attr("name")) : py::none();
        if (debug)
            st.logger.debug("[Kernel] [Worker Thread {}] Executing code (request_id={})", name, request_id);
        py::object outcome;
        py::object result_repr = py::none();
        py::object repr_error = py::none();
        {
            // The run's own capture ends inside execute(); this one around it
            // gives the call what happens after its code has returned: a
            // failure's traceback (and the frames it keeps) released and
            // the result's repr.
            output::Capture capture(output::new_callback_stream(stdout_cb), output::new_callback_stream(stderr_cb));
            // The callbacks go in as keyword arguments, so the executor's own capture streams each
            // write as it happens.
            outcome = self.attr("executor").attr("execute")(code, py::arg("stdout_callback") = stdout_cb,
                                                            py::arg("stderr_callback") = stderr_cb);
            if (debug)
                st.logger.debug("[Kernel] [Worker Thread {}] Execution completed (request_id={})", name, request_id);
            // repr is taken only for a successful run with a non-None result; every other case
            // leaves result_repr as None.
            if (py::bool_(outcome["success"])) {
                py::object result = outcome["result"];
                if (!result.is_none()) {
                    try {
                        result_repr = py::repr(result);
                    } catch (py::error_already_set &e) {
                        // A repr failure that is_run_failure accepts is kept as an object rather
                        // than raised, so the worker still returns and the error is raised later
                        // on the loop; any other error leaves the worker.
                        if (!is_run_failure(e)) throw;
                        repr_error = caught_exception(e);
                    }
                }
            }
        }
        // The order here is the one the loop unpacks: outcome, repr, repr error.
        return py::make_tuple(outcome, result_repr, repr_error);
    }, py::name("execute_with_callbacks"));
}

[[noreturn]] void raise_object(const py::object &exc) {
    // Sets the error indicator to the object's own type and instance, then throws, so pybind11
    // carries that very exception.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// The exception object behind a caught C++ exception.
py::object exception_object(std::exception_ptr ep) {
    try {
        // Rethrows only to sort by type: a Python error is taken as it is, and any other C++
        // exception is first turned into a Python error by set_python_error.
        std::rethrow_exception(ep);
    } catch (py::error_already_set &e) {
        return caught_exception(e);
    } catch (...) {
        pycore::set_python_error(std::current_exception());
        py::error_already_set e;
        return caught_exception(e);
    }
}

Task<void> execute_code_async(py::object self, py::str code, py::object request_id, py::object function_name,
                              py::str source) {
    State &st = state();
    const double start_time = now();
    st.logger.debug_lazy([&] {
        return pycore::format("[TIMING] Execution started: request_id={}, function={}", request_id, function_name);
    });

    // The failure is kept and handled after the try block, because C++ forbids co_await inside a
    // catch handler and the error reply must be awaited.
    std::exception_ptr failure;
    try {
        st.logger.debug_lazy([&] {
            return pycore::format("[Kernel] [Async Task] Submitting execution to worker thread pool (request_id={})",
                                  request_id);
        });
        py::object loop = pycore::get_running_loop();
        py::object stdout_cb = stream_callback(self, "stdout", request_id, source, loop);
        py::object stderr_cb = stream_callback(self, "stderr", request_id, source, loop);
        py::object work = worker_call(self, code, request_id, stdout_cb, stderr_cb);
        // Suspends until the pool's worker has run the code and returns the outcome, the repr and
        // the repr error.
        py::tuple done = co_await run_on_pool(self.attr("_thread_pool"), work);
        py::object result = done[0];
        py::object result_repr = done[1];
        py::object repr_error = done[2];

        if (st.logger.debug_enabled()) {
            const double elapsed_ms = (now() - start_time) * 1000.0;
            st.logger.debug("[TIMING] Execution completed: request_id={}, elapsed={:.1f}ms", request_id,
                                           elapsed_ms);
            st.logger.debug("[Kernel] [Async Task] Execution finished, success={} (request_id={})",
                                           result["success"], request_id);
        }
        py::object workbook_id = self.attr("workbook_id");
        if (py::bool_(result["success"])) {
            st.logger.info("[Kernel] Sending execution_result (success) for request_id={}", request_id);
            py::object value = result["result"];
            // A repr that raised on the worker is raised here, so it reaches the catch below and
            // is sent as an execution_error instead of a result.
            if (!repr_error.is_none()) raise_object(repr_error);
            if (!value.is_none()) {
                // With a repr of 3, for example, the content is "Out: 3" and a newline; nothing is
                // sent for a None value.
                py::str content = py::str("Out: {}\n").format(result_repr);
                co_await send(self, pycore::make_dict("type", py::str("result_output"), "content", content, "request_id",
                                            request_id, "workbook_id", workbook_id, "source", source));
            }
            // A non-empty function_name asks for the raw value: a value 3 goes out as 3, while
            // with no function_name it goes out as the text "3". A None or empty name counts as no
            // name.
            const bool raw = !function_name.is_none() && pycore::text_length(function_name) > 0;
            py::object serialized = raw ? value : result_repr;
            co_await send(self, pycore::make_dict("type", py::str("execution_result"), "success", true, "result", serialized,
                                        "request_id", request_id, "function_name", function_name, "workbook_id",
                                        self.attr("workbook_id"), "source", source));
        } else {
            // A failed run's error is sent as the executor gave it.
            py::object error = result["error"];
            st.logger.info("[Kernel] Sending execution_error for request_id={}: {}", request_id, error);
            co_await send(self, pycore::make_dict("type", py::str("execution_error"), "success", false, "error", error,
                                        "request_id", request_id, "function_name", function_name, "workbook_id",
                                        workbook_id, "source", source));
        }
        // A reply was sent, so the failure path below is skipped.
        co_return;
    } catch (py::error_already_set &e) {
        // Python errors that is_run_failure rejects leave the coroutine unanswered.
        if (!is_run_failure(e)) throw;
        failure = std::current_exception();
    } catch (std::exception &) {
        failure = std::current_exception();
    }

    py::object e = exception_object(failure);
    // When left_unanswered reports true, no error reply is sent and nothing is logged here.
    if (left_unanswered(e, "execution_request", request_id)) co_return;
    const double elapsed_ms = (now() - start_time) * 1000.0;
    st.logger.error("[TIMING] Execution failed: request_id={}, elapsed={:.1f}ms, error={}", request_id,
                                   elapsed_ms, e);
    st.logger.error("[Kernel] Unexpected error in _execute_code_async: {}", e);
    std::exception_ptr send_failure;
    try {
        // This reply carries neither function_name nor workbook_id, unlike the ones above, and its
        // error is built by error_info from the exception.
        co_await send(self, pycore::make_dict("type", py::str("execution_error"), "success", false, "error", error_info(e),
                                    "request_id", request_id, "source", source));
    } catch (py::error_already_set &err) {
        // Only Exception kinds are caught here; the failure is logged after the block, again
        // because a handler cannot await.
        if (!err.matches(PyExc_Exception)) throw;
        send_failure = std::current_exception();
    } catch (std::exception &) {
        send_failure = std::current_exception();
    }
    // A failed error reply is only logged; nothing else is sent and nothing is raised.
    if (send_failure)
        st.logger.error("[Kernel] Failed to send error message: {}", exception_object(send_failure));
}

}  // namespace

void add_code_requests(pycore::ClassBuilder &cls) {
    cls.method("_execute_code_async", [](py::object self, py::object code, py::object request_id,
                                         py::object function_name, py::object source) {
        // code and source must be texts, while request_id and function_name may also be None;
        // source defaults to "ide" when omitted.
        py::str code_text = pycore::arg_str(code, "code");
        pycore::arg_opt_str(request_id, "request_id");
        pycore::arg_opt_str(function_name, "function_name");
        py::str source_text = pycore::arg_str(source, "source");
        return execute_code_async(self, code_text, request_id, function_name, source_text);
    }, py::arg("self"), py::arg("code"), py::arg("request_id"), py::arg("function_name") = py::none(),
       py::arg("source") = "ide",
       "Coroutine: runs a code request on a worker thread and sends its output, result or error.");
}

}  // namespace kernel
