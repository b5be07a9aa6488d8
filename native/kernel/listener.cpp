// The incoming path: the receive loop and the dispatch of every message type.
#include "kernel/kernel.hpp"

namespace kernel {

namespace {

Task<void> send(py::object self, py::dict message) { co_await send_message_direct(self, std::move(message)); }

bool debugger_active(const py::object &self) { return self.attr("has_active_debugger").cast<bool>(); }

Task<void> handle_debug(py::object self, std::string type, py::dict message) {
    State &st = state();
    if (type == "debug_evaluate") {
        py::object expression = pycore::dict_get(message, "expression", py::str(""));
        py::object request_id = pycore::dict_get(message, "request_id", py::none());
        py::dict out = pycore::make_dict("type", py::str("debug_evaluate_result"), "workbook_id", self.attr("workbook_id"), "request_id", request_id, "expression", expression);
        if (debugger_active(self)) {
            py::object result = self.attr("_debugger").attr("evaluate_expression")(expression);
            if (!py::hasattr(result, "keys"))
                pycore::raise(PyExc_TypeError, pycore::format("argument after ** must be a mapping, not {}",
                                                              py::type::of(result).attr("__name__")));
            for (auto key : result.attr("keys")()) out[key] = result[key];
        } else {
            out["error"] = "No active debug session";
        }
        co_await send(self, out);
        co_return;
    }
    if (type == "debug_update_breakpoints") {
        py::object breakpoints = pycore::dict_get(message, "breakpoints", py::list());
        if (!debugger_active(self)) {
            st.logger.warning("[Kernel] Received debug_update_breakpoints but no active debugger");
        } else if (PyList_Check(breakpoints.ptr())) {
            self.attr("_debugger").attr("set_breakpoints")(breakpoints);
            st.logger.info(pycore::format("[Kernel] Updated breakpoints during debug session: {} breakpoints", py::len(breakpoints)));
        } else {
            st.logger.warning(pycore::format("[Kernel] Invalid breakpoints data type: {}", py::type::of(breakpoints)));
        }
        co_return;
    }
    if (!debugger_active(self)) co_return;
    py::object debugger = self.attr("_debugger");
    if (type == "debug_continue") {
        debugger.attr("continue_execution")();
        co_await send(self, pycore::make_dict("type", py::str("debug_resumed")));
    } else if (type == "debug_step_over") {
        debugger.attr("step_over")();
    } else if (type == "debug_step_into") {
        debugger.attr("step_into")();
    } else if (type == "debug_step_out") {
        debugger.attr("step_out")();
    } else if (type == "debug_stop") {
        debugger.attr("stop_debugging")();
        co_await send(self, pycore::make_dict("type", py::str("debug_terminated"), "workbook_id", self.attr("workbook_id")));
        self.attr("_debugger") = py::none();
    }
}

// Types whose handler runs as a task with the whole message.
const char *task_handler(const std::string &type) {
    if (type == "custom_function_call") return "_handle_custom_function_call";
    if (type == "run_module") return "_handle_run_module";
    if (type == "event_execution") return "_handle_event_execution";
    if (type == "python_function_call") return "_handle_python_function_call";
    return nullptr;
}

// Language-service requests, awaited with the whole message.
const char *awaited_handler(const std::string &type) {
    if (type == "completion_request") return "_handle_completion_request";
    if (type == "signature_help_request") return "_handle_signature_help_request";
    if (type == "hover_request") return "_handle_hover_request";
    if (type == "diagnostic_request") return "_handle_diagnostic_request";
    return nullptr;
}

// Path and module messages, handled inline by their own methods.
const char *inline_handler(const std::string &type) {
    if (type == "add_path") return "_handle_add_path";
    if (type == "remove_path") return "_handle_remove_path";
    if (type == "reset_path") return "_handle_reset_path";
    if (type == "set_package_paths") return "_handle_set_package_paths";
    if (type == "set_python_paths") return "_handle_set_python_paths";
    if (type == "unload_and_clear_paths") return "_handle_unload_and_clear_paths";
    if (type == "update_module") return "_handle_update_module";
    if (type == "delete_module") return "_handle_delete_module";
    return nullptr;
}

// Adds a request id to the cancelled set: only a text of at most
// MAX_CANCEL_ID characters; past MAX_CANCELED_IDS the oldest id goes.
void remember_cancel(const py::object &self, const py::object &request_id) {
    if (!PyUnicode_CheckExact(request_id.ptr()) || pycore::text_length(request_id) > MAX_CANCEL_ID) {
        log().warning(pycore::format("[Kernel] Ignored cancel_streaming_function: request_id must be a text of at most {} characters",
                                     MAX_CANCEL_ID));
        return;
    }
    py::set canceled = self.attr("_canceled_streaming_requests");
    if (canceled.contains(request_id)) return;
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
}

}  // namespace

Task<void> handle_message(py::object self, py::dict message) {
    State &st = state();
    py::object message_type = pycore::dict_get(message, "type", py::none());

    if (py::str(CHUNK_HEADER_TYPE).equal(message_type)) {
        py::object whole = co_await handle_chunk_message(self, message);
        if (py::bool_(whole)) co_await handle_message(self, whole.cast<py::dict>());
        co_return;
    }
    if (st.logger.debug_enabled()) {
        py::object request_id = pycore::dict_get(message, "request_id", py::str("N/A"));
        st.logger.debug(pycore::format("[TIMING] Message received: type={}, request_id={}", message_type, request_id));
        st.logger.debug(pycore::format("[Kernel] [Listener Thread] Received message type: {}", message_type));
    }
    if (!PyUnicode_Check(message_type.ptr())) co_return;
    // A type that UTF-8 cannot carry (a lone surrogate) names no message type.
    if (!pycore::encodable(message_type)) co_return;
    const std::string type = message_type.cast<std::string>();

    if (type == "execution_request") {
        py::object code = pycore::dict_get(message, "code", py::str(""));
        py::object request_id = pycore::dict_get(message, "request_id", py::none());
        py::object function_name = pycore::dict_get(message, "function_name", py::none());
        py::object source = pycore::dict_get(message, "source", py::str("ide"));
        st.logger.info(pycore::format("[Kernel] [Listener Thread] Received execution_request (source={}, request_id={})",
                                      source, request_id));
        st.logger.debug_lazy([&] { return pycore::format("[Kernel] Code length: {} chars", py::len(code)); });
        spawn(self, self.attr("_execute_code_async")(code, request_id, function_name, source));
    } else if (const char *handler = inline_handler(type)) {
        co_await self.attr(handler)(message);
    } else if (type == "reset_namespace") {
        self.attr("executor").attr("reset_namespace")();
        co_await send(self, pycore::make_dict("type", py::str("namespace_reset")));
    } else if (const char *handler = awaited_handler(type)) {
        co_await self.attr(handler)(message);
    } else if (type == "shutdown") {
        co_await self.attr("disconnect")();
    } else if (const char *handler = task_handler(type)) {
        st.logger.info(pycore::format("[Kernel] [Listener Thread] Dispatching {} to worker", message_type));
        spawn(self, self.attr(handler)(message));
    } else if (type == "com_event_config_update") {
        py::object com_config = pycore::dict_get(message, "com_config", py::dict());
        py::object registrar = self.attr("_com_event_registrar");
        if (py::bool_(registrar))
            registrar.attr("apply_config")(com_config);
        else
            st.logger.debug("[Kernel] com_event_config_update received but registrar not active");
    } else if (type == "execute_streaming_function") {
        st.logger.debug("[TIMING] Dispatching streaming function to background task");
        st.logger.info("[Kernel] [Listener Thread] Dispatching execute_streaming_function to background task");
        // The handler checks its arguments when called, before any task exists.
        py::object coro = self.attr("_execute_streaming_function")(
            pycore::dict_get(message, "request_id", py::none()), pycore::dict_get(message, "module_name", py::none()),
            pycore::dict_get(message, "function_name", py::none()), pycore::dict_get(message, "args", py::list()),
            pycore::dict_get(message, "workbook_id", py::str("")), pycore::dict_get(message, "source", py::str("addin")));
        spawn(self, coro);
    } else if (type == "cancel_streaming_function") {
        py::object request_id = pycore::dict_get(message, "request_id", py::none());
        st.logger.info(pycore::format("[Kernel] Received cancel_streaming_function for request_id: {}", request_id));
        remember_cancel(self, request_id);
    } else if (type.rfind("debug_", 0) == 0 &&
               (type == "debug_continue" || type == "debug_step_over" || type == "debug_step_into" ||
                type == "debug_step_out" || type == "debug_stop" || type == "debug_evaluate" ||
                type == "debug_update_breakpoints")) {
        co_await handle_debug(self, type, message);
    } else if (type == "sys_response") {
        self.attr("_handle_sys_response")(pycore::dict_get(message, "payload", py::none()), message);
    } else if (type == "get_object_registry") {
        st.logger.debug("[Kernel] Received get_object_registry request");
        py::object objects = self.attr("get_object_registry")();
        co_await send(self, pycore::make_dict("type", py::str("object_registry_response"), "objects", objects, "workbook_id", self.attr("workbook_id")));
    } else if (type == "set_hover_mode") {
        py::object mode = pycore::dict_get(message, "mode", py::str("compact"));
        st.logger.debug_lazy([&] { return pycore::format("[Kernel] Received set_hover_mode: {}", mode); });
        py::object codesense = self.attr("_codesense");
        if (py::bool_(codesense)) {
            codesense.attr("set_hover_mode")(mode);
            co_await send(self, pycore::make_dict("type", py::str("hover_mode_updated"), "mode", mode, "workbook_id", self.attr("workbook_id")));
        } else {
            st.logger.warning("[Kernel] CodeSense not available for hover mode change");
        }
    }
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
                st.logger.warning(pycore::format("Message too large: {} bytes", py::len(text)));
                co_await send(self, pycore::make_dict("type", py::str("error"), "message", py::str("Message too large")));
                continue;
            }
            // One message's failure never ends the kernel: it is logged and
            // answered, and the next text is read.
            py::object decoded = py::none();
            std::exception_ptr error;
            try {
                decoded = st.json_loads(text);
                if (!PyDict_CheckExact(decoded.ptr()))
                    pycore::raise(PyExc_TypeError, pycore::format("a message must be a JSON object, not {}",
                                                                  py::type::of(decoded).attr("__name__")));
                co_await handle_message(self, decoded.cast<py::dict>());
            } catch (py::error_already_set &e) {
                if (e.matches(st.ConnectionClosed) || !e.matches(PyExc_Exception)) throw;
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
                    st.logger.error(pycore::format("[Kernel] Error handling message type '{}': {}\n{}", message_type,
                                                   text, traceback_text(e.value())));
                    answer = pycore::make_dict("type", py::str("error"), "message", py::str("Error handling {}: {}").format(message_type, text));
                }
            } catch (std::exception &e) {
                py::object message_type = pycore::shown(message_type_of(decoded));
                st.logger.error(pycore::format("[Kernel] Error handling message type '{}': {}", message_type, e.what()));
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
