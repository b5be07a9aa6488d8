// The incoming path: the receive loop and the dispatch of every message type.
//
// Dispatch is one table: a message's "type" (looked up as the text it is, so a
// type that is no valid text simply matches no row) selects a row, and the
// row says how its handler runs:
//   inline   the handler runs to its end before the next message is read;
//   awaited  the handler awaits another coroutine (shutdown) to its end;
//   task     the handler reads its fields, logs, and hands back a coroutine
//            (made before any task exists, so its argument checks raise here)
//            that runs as a task the kernel keeps until it ends.
// A new message type is one row.
#include <vector>

#include "kernel/executor.hpp"
#include "kernel/handoff.hpp"
#include "kernel/output.hpp"
#include "kernel/worker_calls.hpp"

namespace kernel {

namespace {

Task<void> send(py::object self, py::dict message) { co_await send_message_direct(self, std::move(message)); }

bool debugger_active(const py::object &self) { return self.attr("has_active_debugger").cast<bool>(); }

py::object field(const py::dict &message, const char *key, py::object fallback) {
    return pycore::dict_get(message, key, std::move(fallback));
}

enum class Mode { Inline, Awaited, Task };

using Run = Task<void> (*)(py::object self, py::dict message);   // inline and awaited rows
using Start = py::object (*)(py::object self, py::dict message);  // task rows: the coroutine to run

struct Row {
    const char *type;
    Mode mode;
    Run run = nullptr;
    Start start = nullptr;
};

// Rows whose work is one kernel method taking the whole message.
template <const char *Method>
Task<void> call_method(py::object self, py::dict message) {
    co_await self.attr(Method)(message);
}

// Rows whose method queues its work and returns at once (the language
// requests, answered in turn from the language services' thread).
template <const char *Method>
Task<void> queue_method(py::object self, py::dict message) {
    self.attr(Method)(message);
    co_return;
}

// Task rows of the request handlers: one log line, then the handler's coroutine.
template <const char *Type, const char *Method>
py::object dispatch_to_worker(py::object self, py::dict message) {
    log().info("[Kernel] [Listener Thread] Dispatching {} to worker", py::str(Type));
    return self.attr(Method)(message);
}

// A debug run is noted as asked for as it is read, so that a debug_stop read
// before its task has started applies to it.
py::object start_run_module(py::object self, py::dict message) {
    if (py::bool_(field(message, "debug", py::bool_(false)))) note_asked_debug_run(self, message);
    log().info("[Kernel] [Listener Thread] Dispatching run_module to worker");
    return self.attr("_handle_run_module")(message);
}

py::object start_execution_request(py::object self, py::dict message) {
    py::object code = field(message, "code", py::str(""));
    py::object request_id = field(message, "request_id", py::none());
    py::object function_name = field(message, "function_name", py::none());
    py::object source = field(message, "source", py::str("ide"));
    const pycore::Logger &logger = log();
    logger.info("[Kernel] [Listener Thread] Received execution_request (source={}, request_id={})", source, request_id);
    if (logger.debug_enabled()) logger.debug("[Kernel] Code length: {} chars", py::len(code));
    return self.attr("_execute_code_async")(code, request_id, function_name, source);
}

// A text that can go out in a reply (a lone surrogate cannot be encoded).
bool is_sendable_text(const py::object &value) {
    if (!PyUnicode_CheckExact(value.ptr())) return false;
    if (PyUnicode_AsUTF8AndSize(value.ptr(), nullptr) != nullptr) return true;
    PyErr_Clear();
    return false;
}

py::object start_streaming_function(py::object self, py::dict message) {
    log().debug("[TIMING] Dispatching streaming function to background task");
    log().info("[Kernel] [Listener Thread] Dispatching execute_streaming_function to background task");
    // The handler checks its arguments when called, before any task exists.
    // A stream named by a text is answered as a failed stream; any other
    // refusal reaches the general error reply.
    py::object request_id = field(message, "request_id", py::none());
    try {
        return self.attr("_execute_streaming_function")(
            request_id, field(message, "module_name", py::none()), field(message, "function_name", py::none()),
            field(message, "args", py::list()), field(message, "workbook_id", py::str("")),
            field(message, "source", py::str("addin")));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) || !is_sendable_text(request_id)) throw;
        log().error("[Kernel] Refused execute_streaming_function {}: {}", request_id, e.value());
        return refused_stream(self, request_id, py::str(e.value()));
    }
}

Task<void> reset_namespace(py::object self, py::dict) {
    self.attr("executor").attr("reset_namespace")();
    co_await send(self, pycore::make_dict("type", py::str("namespace_reset")));
}

// Reads and drops what still arrives until the connection ends.
Task<void> drop_incoming(py::object websocket) {
    py::object iterator = websocket.attr("__aiter__")();
    try {
        while (co_await pycore::anext(iterator)) {
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(state().ConnectionClosed)) throw;
    }
}

// While the kernel closes its connection, the listener waits here and reads
// nothing: messages still arriving are read and dropped meanwhile, so that
// the peer's close frame is not left behind them until the close times out.
Task<void> shutdown(py::object self, py::dict) {
    State &st = state();
    py::object websocket = self.attr("websocket");
    if (websocket.is_none()) {
        co_await self.attr("disconnect")();
        co_return;
    }
    py::object dropping = st.create_task(drop_incoming(websocket).to_python());
    std::exception_ptr failure;
    try {
        co_await self.attr("disconnect")();
    } catch (...) {
        failure = std::current_exception();
    }
    // The listener reads again only once the dropping has ended.
    dropping.attr("cancel")();
    co_await st.asyncio.attr("wait")(py::make_tuple(dropping));
    if (failure) std::rethrow_exception(failure);
}

Task<void> com_event_config_update(py::object self, py::dict message) {
    py::object com_config = field(message, "com_config", py::dict());
    py::object registrar = self.attr("_com_event_registrar");
    if (py::bool_(registrar))
        registrar.attr("apply_config")(com_config);
    else
        log().debug("[Kernel] com_event_config_update received but registrar not active");
    co_return;
}

// Adds a request id to the cancelled set: only a text of at most
// MAX_CANCEL_ID characters; past MAX_CANCELED_IDS the oldest id goes.
// Whether the id is in the set.
bool remember_cancel(const py::object &self, const py::object &request_id) {
    if (!PyUnicode_CheckExact(request_id.ptr()) || pycore::text_length(request_id) > MAX_CANCEL_ID) {
        log().warning("[Kernel] Ignored cancel_streaming_function: request_id must be a text of at most {} characters",
                      MAX_CANCEL_ID);
        return false;
    }
    py::set canceled = self.attr("_canceled_streaming_requests");
    if (canceled.contains(request_id)) return true;
    if (PySet_Add(canceled.ptr(), request_id.ptr()) < 0) throw py::error_already_set();
    py::object order = self.attr("_canceled_order");  // a deque, oldest first
    order.attr("append")(request_id);
    while (static_cast<long>(py::len(canceled)) > MAX_CANCELED_IDS && py::len(order) > 0) {
        py::object oldest = order.attr("popleft")();
        if (PySet_Discard(canceled.ptr(), oldest.ptr()) < 0) throw py::error_already_set();
    }
    // Ids that their streaming function removed leave stale entries: drop them.
    if (static_cast<long>(py::len(order)) > 2 * MAX_CANCELED_IDS) {
        py::object kept = state().deque();
        for (auto id : order)
            if (canceled.contains(id)) kept.attr("append")(id);
        self.attr("_canceled_order") = kept;
    }
    return true;
}

Task<void> cancel_streaming_function(py::object self, py::dict message) {
    py::object request_id = field(message, "request_id", py::none());
    log().info("[Kernel] Received cancel_streaming_function for request_id: {}", request_id);
    // A stream still waiting for a worker starts now, sees its cancel and ends.
    if (remember_cancel(self, request_id)) start_waiting_now(self.attr("_thread_pool"), stream_tag(request_id));
    co_return;
}

// The debugger rows: each does nothing without an active debugger, unless it
// says otherwise.
template <const char *Method>
Task<void> debug_step(py::object self, py::dict) {
    if (debugger_active(self)) self.attr("_debugger").attr(Method)();
    co_return;
}

Task<void> debug_continue(py::object self, py::dict) {
    if (!debugger_active(self)) co_return;
    self.attr("_debugger").attr("continue_execution")();
    co_await send(self, pycore::make_dict("type", py::str("debug_resumed")));
}

// The debugger stops the run at its next line and the stop is acknowledged
// at once; the debugger slot is free from then on, so a new run starts while
// the stopped one winds down (a wait in C code ends only when the call
// returns). The stopped run keeps its own debugger and sends its one final
// debug_terminated (with its request_id) when it ends.
//
// A stop also applies to every debug run asked for before it that has not
// started yet (its task has not run): such a run ends without running.
Task<void> debug_stop(py::object self, py::dict) {
    bool asked = stop_asked_debug_runs(self);
    if (!debugger_active(self)) {
        if (asked) co_await send(self, pycore::make_dict("type", py::str("debug_terminated"), "workbook_id",
                                                         self.attr("workbook_id")));
        co_return;
    }
    self.attr("_debugger").attr("stop_debugging")();
    self.attr("_debugger") = py::none();
    // A run still waiting for a worker starts now, sees the stop and ends.
    start_waiting_now(self.attr("_thread_pool"), DEBUG_RUN_TAG);
    co_await send(self, pycore::make_dict("type", py::str("debug_terminated"), "workbook_id", self.attr("workbook_id")));
}

// "{type name}: {str(e)}", or the type name alone when str(e) is empty or fails.
py::str failure_text(const py::object &exc) {
    py::str name = py::type::of(exc).attr("__name__");
    try {
        py::str text(exc);
        if (pycore::text_length(text) > 0) return py::str("{}: {}").format(name, text);
    } catch (py::error_already_set &e) {
        if (!is_run_failure(e)) throw;
    }
    return name;
}

// The console's expression is user code: it runs on the paused run's own
// thread (the debugger's call_paused), never on the loop, so one that waits
// or reads workbook objects holds up its own run only. Whatever it raises (an
// exit() typed into the debug console, a KeyboardInterrupt) is its answer;
// what it prints is this request's output, sent before its answer.
py::cpp_function evaluation(py::object self, py::object debugger, py::object expression, py::object request_id) {
    return py::cpp_function([self, debugger, expression, request_id]() -> py::object {
        py::object workbook_id = self.attr("workbook_id"), source = py::str("ide");
        py::object stdout_stream = output::new_callback_stream(
            worker::output_callback(self, "stdout", request_id, workbook_id, source));
        py::object stderr_stream = output::new_callback_stream(
            worker::output_callback(self, "stderr", request_id, workbook_id, source));
        output::Capture capture(stdout_stream, stderr_stream);
        try {
            return debugger.attr("evaluate_expression")(expression);
        } catch (py::error_already_set &e) {
            if (!is_run_failure(e)) throw;
            return pycore::make_dict("success", false, "error", failure_text(caught_exception(e)));
        }
    }, py::name("debug_evaluation"));
}

// `future`: the run's answer to come, an answer known at once (a dict), or
// None for a debugger that cannot hand work to its run.
Task<void> evaluate_and_answer(py::object self, py::dict out, py::object job, py::object future) {
    py::object result;
    std::exception_ptr failure;
    try {
        if (PyDict_Check(future.ptr())) {
            result = future;  // the answer is known at once
        } else if (future.is_none()) {
            // A debugger that cannot hand work to its run: on a thread of its own, still off the loop.
            py::object waiting = py::module_::import("asyncio").attr("to_thread")(job);
            result = co_await waiting;
        } else {
            py::object waiting = py::module_::import("asyncio").attr("wrap_future")(future);
            result = co_await waiting;
        }
        if (!py::hasattr(result, "keys"))
            pycore::raise(PyExc_TypeError, pycore::format("argument after ** must be a mapping, not {}",
                                                          py::type::of(result).attr("__name__")));
        for (auto key : result.attr("keys")()) out[key] = result[key];
    } catch (py::error_already_set &e) {
        if (!is_run_failure(e)) throw;
        failure = std::current_exception();
    }
    if (!failure) {
        co_await send(self, out);
        co_return;
    }
    // Answered as the listener answers a message whose handling failed.
    py::object text;
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set &e) {
        text = pycore::shown(py::str(e.value()));
    }
    log().error("[Kernel] Error handling message type 'debug_evaluate': {}", text);
    co_await send(self, pycore::make_dict("type", py::str("error"), "message",
                                          py::str("Error handling debug_evaluate: {}").format(text)));
}

py::object start_debug_evaluate(py::object self, py::dict message) {
    py::object expression = field(message, "expression", py::str(""));
    py::object request_id = field(message, "request_id", py::none());
    py::dict out = pycore::make_dict("type", py::str("debug_evaluate_result"), "workbook_id", self.attr("workbook_id"),
                                     "request_id", request_id, "expression", expression);
    if (!debugger_active(self)) {
        out["error"] = "No active debug session";
        return send(self, out).to_python();
    }
    // Handed over now, in the order of the messages: a step sent right
    // behind it finds it queued.
    py::object debugger = self.attr("_debugger");
    py::object job = evaluation(self, debugger, expression, request_id);
    py::object future = py::none();
    if (py::hasattr(debugger, "call_paused")) {
        future = debugger.attr("call_paused")(job);
        if (future.is_none())
            future = pycore::make_dict("success", false, "error", py::str("The debugged code is not paused"));
    }
    return evaluate_and_answer(self, out, job, future).to_python();
}

Task<void> debug_update_breakpoints(py::object self, py::dict message) {
    py::object breakpoints = field(message, "breakpoints", py::list());
    if (!debugger_active(self)) {
        log().warning("[Kernel] Received debug_update_breakpoints but no active debugger");
    } else if (PyList_Check(breakpoints.ptr())) {
        self.attr("_debugger").attr("set_breakpoints")(breakpoints);
        log().info("[Kernel] Updated breakpoints during debug session: {} breakpoints", py::len(breakpoints));
    } else {
        log().warning("[Kernel] Invalid breakpoints data type: {}", py::type::of(breakpoints));
    }
    co_return;
}

Task<void> sys_response(py::object self, py::dict message) {
    self.attr("_handle_sys_response")(field(message, "payload", py::none()), message);
    co_return;
}

Task<void> get_object_registry(py::object self, py::dict) {
    log().debug("[Kernel] Received get_object_registry request");
    py::object objects = self.attr("get_object_registry")();
    co_await send(self, pycore::make_dict("type", py::str("object_registry_response"), "objects", objects,
                                          "workbook_id", self.attr("workbook_id")));
}

Task<void> set_hover_mode(py::object self, py::dict message) {
    py::object mode = field(message, "mode", py::str("compact"));
    log().debug("[Kernel] Received set_hover_mode: {}", mode);
    py::object codesense = self.attr("_codesense");
    if (py::bool_(codesense)) {
        // The mode changes on the language services' thread, in turn with the
        // requests: a hover asked before the change is answered in the mode
        // it was asked in. A mode that is no text is refused here, as before.
        pycore::arg_str(mode, "mode");
        language_upkeep(self, "set_hover_mode", mode);
        co_await send(self, pycore::make_dict("type", py::str("hover_mode_updated"), "mode", mode, "workbook_id",
                                              self.attr("workbook_id")));
    } else {
        log().warning("[Kernel] CodeSense not available for hover mode change");
    }
}

// Names the templates above take (they need linkage).
constexpr char add_path[] = "_handle_add_path", remove_path[] = "_handle_remove_path",
               reset_path[] = "_handle_reset_path", set_package_paths[] = "_handle_set_package_paths",
               set_python_paths[] = "_handle_set_python_paths",
               unload_and_clear_paths[] = "_handle_unload_and_clear_paths",
               update_module[] = "_handle_update_module", delete_module[] = "_handle_delete_module",
               completion[] = "_handle_completion_request", signature_help[] = "_handle_signature_help_request",
               hover[] = "_handle_hover_request", diagnostic[] = "_handle_diagnostic_request",
               custom_function_call[] = "custom_function_call", custom_function_handler[] = "_handle_custom_function_call",
               event_execution[] = "event_execution", event_execution_handler[] = "_handle_event_execution",
               python_function_call[] = "python_function_call",
               python_function_handler[] = "_handle_python_function_call", step_over[] = "step_over",
               step_into[] = "step_into", step_out[] = "step_out";

// Every message type, in the order of the protocol's table.
const std::vector<Row> &rows() {
    static const std::vector<Row> table = {
        {"execution_request", Mode::Task, nullptr, &start_execution_request},
        {"add_path", Mode::Inline, &call_method<add_path>},
        {"remove_path", Mode::Inline, &call_method<remove_path>},
        {"reset_namespace", Mode::Inline, &reset_namespace},
        {"reset_path", Mode::Inline, &call_method<reset_path>},
        {"set_package_paths", Mode::Inline, &call_method<set_package_paths>},
        {"set_python_paths", Mode::Inline, &call_method<set_python_paths>},
        {"unload_and_clear_paths", Mode::Inline, &call_method<unload_and_clear_paths>},
        {"update_module", Mode::Inline, &call_method<update_module>},
        {"delete_module", Mode::Inline, &call_method<delete_module>},
        {"completion_request", Mode::Inline, &queue_method<completion>},
        {"signature_help_request", Mode::Inline, &queue_method<signature_help>},
        {"hover_request", Mode::Inline, &queue_method<hover>},
        {"diagnostic_request", Mode::Inline, &queue_method<diagnostic>},
        {"shutdown", Mode::Awaited, &shutdown},
        {"custom_function_call", Mode::Task, nullptr, &dispatch_to_worker<custom_function_call, custom_function_handler>},
        {"run_module", Mode::Task, nullptr, &start_run_module},
        {"event_execution", Mode::Task, nullptr, &dispatch_to_worker<event_execution, event_execution_handler>},
        {"com_event_config_update", Mode::Inline, &com_event_config_update},
        {"python_function_call", Mode::Task, nullptr, &dispatch_to_worker<python_function_call, python_function_handler>},
        {"execute_streaming_function", Mode::Task, nullptr, &start_streaming_function},
        {"cancel_streaming_function", Mode::Inline, &cancel_streaming_function},
        {"debug_continue", Mode::Inline, &debug_continue},
        {"debug_step_over", Mode::Inline, &debug_step<step_over>},
        {"debug_step_into", Mode::Inline, &debug_step<step_into>},
        {"debug_step_out", Mode::Inline, &debug_step<step_out>},
        {"debug_stop", Mode::Inline, &debug_stop},
        {"debug_evaluate", Mode::Task, nullptr, &start_debug_evaluate},
        {"debug_update_breakpoints", Mode::Inline, &debug_update_breakpoints},
        {"sys_response", Mode::Inline, &sys_response},
        {"get_object_registry", Mode::Inline, &get_object_registry},
        {"set_hover_mode", Mode::Inline, &set_hover_mode},
    };
    return table;
}

// The row of a message type: a dict from the interned type text to its index,
// built once at import. Leaked on purpose.
const Row *row_for(const py::object &message_type) {
    static auto *index = [] {
        auto *d = new py::dict();
        const std::vector<Row> &table = rows();
        for (size_t i = 0; i < table.size(); ++i) {
            PyObject *key = PyUnicode_InternFromString(table[i].type);
            if (key == nullptr) throw py::error_already_set();
            (*d)[py::reinterpret_steal<py::str>(key)] = py::int_(i);
        }
        return d;
    }();
    if (!PyUnicode_CheckExact(message_type.ptr())) return nullptr;  // a type that is no text matches no row
    py::object found = pycore::dict_get(*index, message_type);
    if (found.is_none()) return nullptr;
    return &rows()[found.cast<size_t>()];
}

}  // namespace

Task<void> handle_message(py::object self, py::dict message) {
    const State &st = state();
    const pycore::Logger &logger = st.logger;
    py::object message_type = pycore::dict_get(message, st.names.type, py::none());

    if (st.names.chunk.equal(message_type)) {
        py::object whole = co_await handle_chunk_message(self, message);
        if (py::bool_(whole)) co_await handle_message(self, whole.cast<py::dict>());
        co_return;
    }
    if (logger.debug_enabled()) {
        py::object request_id = pycore::dict_get(message, st.names.request_id, py::str("N/A"));
        logger.debug("[TIMING] Message received: type={}, request_id={}", message_type, request_id);
        logger.debug("[Kernel] [Listener Thread] Received message type: {}", message_type);
    }
    const Row *row = row_for(message_type);
    if (row == nullptr) co_return;  // a message of no known type is ignored
    if (row->mode == Mode::Task)
        spawn(self, row->start(self, message));
    else
        co_await row->run(self, message);
}

namespace {

py::object message_type_of(const py::object &decoded) {
    if (PyDict_Check(decoded.ptr())) {
        py::object t = pycore::dict_get(py::reinterpret_borrow<py::dict>(decoded), "type", py::none());
        if (!t.is_none()) return t;
    }
    return py::str("unknown");
}

Task<void> listen(py::object self) {
    State &st = state();
    py::object iterator = self.attr("websocket").attr("__aiter__")();
    std::exception_ptr failure;
    try {
        while (true) {
            std::optional<py::object> received = co_await pycore::anext(iterator);
            if (!received) break;
            py::object text = std::move(*received);
            if (static_cast<long>(py::len(text)) > MAX_MESSAGE_SIZE) {
                st.logger.warning("Message too large: {} bytes", py::len(text));
                co_await send(self, pycore::make_dict("type", py::str("error"), "message", py::str("Message too large")));
                continue;
            }
            // One message's failure never ends the kernel: it is logged and
            // answered, and the next text is read. That holds for whatever
            // user code run on this thread raises (an exit() from a debugger
            // call, a repr's KeyboardInterrupt); only the listener's own
            // cancellation and the connection's end leave the loop.
            py::object decoded = py::none();
            std::exception_ptr error;
            try {
                decoded = st.json_loads(text);
                if (!PyDict_CheckExact(decoded.ptr()))
                    pycore::raise(PyExc_TypeError, pycore::format("a message must be a JSON object, not {}",
                                                                  py::type::of(decoded).attr("__name__")));
                co_await handle_message(self, decoded.cast<py::dict>());
            } catch (py::error_already_set &e) {
                if (e.matches(st.ConnectionClosed) || !is_run_failure(e)) throw;
                error = std::current_exception();
            } catch (std::exception &) {
                error = std::current_exception();
            }
            if (!error) continue;
            py::dict answer;
            try {
                std::rethrow_exception(error);
            } catch (py::error_already_set &e) {
                if (e.matches(st.JSONDecodeError)) {
                    answer = pycore::make_dict("type", py::str("error"), "message", py::str("Invalid JSON received"));
                } else {
                    py::object message_type = pycore::shown(message_type_of(decoded));
                    py::object text = pycore::shown(py::str(e.value()));
                    st.logger.error("[Kernel] Error handling message type '{}': {}\n{}", message_type,
                                                   text, traceback_text(e.value()));
                    answer = pycore::make_dict("type", py::str("error"), "message", py::str("Error handling {}: {}").format(message_type, text));
                }
            } catch (std::exception &e) {
                py::object message_type = pycore::shown(message_type_of(decoded));
                st.logger.error("[Kernel] Error handling message type '{}': {}", message_type, e.what());
                answer = pycore::make_dict("type", py::str("error"), "message", py::str("Error handling {}: {}").format(message_type, py::str(pycore::utf8(py::str(e.what())))));
            }
            co_await send(self, answer);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(st.ConnectionClosed)) throw;
        failure = std::current_exception();
    }
    if (failure) self.attr("running") = false;
}

}  // namespace

void add_listener(pycore::ClassBuilder &cls) {
    cls.method("handle_message", [](py::object self, py::object message) {
        return handle_message(self, pycore::arg_dict(message, "message"));
    }, py::arg("self"), py::arg("message"), "Coroutine: reassembles chunks and dispatches one message by its type.");
    cls.method("listen", [](py::object self) { return listen(self); },
               "Coroutine: reads and handles every message until the connection ends.");
}

}  // namespace kernel
