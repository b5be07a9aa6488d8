// Sending from any thread, requests with reply callbacks, their time-outs and
// the matching of incoming replies.
#include "idelink/idelink.hpp"

namespace idelink {

namespace {

// Hands coro to the client loop; false (with coro closed) when there is no
// loop that can take it.
bool submit(const py::object &self, py::object coro) {
    py::object loop = self.attr("_loop");
    if (loop.is_none()) {
        coro.attr("close")();
        return false;
    }
    try {
        state().run_coroutine_threadsafe(coro, loop);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        coro.attr("close")();  // the loop is closed: the link was stopped
        return false;
    }
    return true;
}

bool can_send(const py::object &self) {
    if (!truthy(self.attr("_connected")) || self.attr("ws").is_none()) {
        log().warning("[IdeLink] Cannot send message: not connected");
        return false;
    }
    return true;
}

void send_message(py::object self, py::object message) {
    py::dict m = pycore::arg_dict(message, "message");
    if (!can_send(self)) return;
    if (!submit(self, self.attr("_async_send")(m))) log().warning("[IdeLink] Cannot send message: not connected");
}

void send_text_message(py::object self, py::object message) {
    py::str m = pycore::arg_str(message, "message");
    if (!can_send(self)) return;
    if (!submit(self, self.attr("_async_send_text")(m))) log().warning("[IdeLink] Cannot send message: not connected");
}

Task<void> send_text(py::object self, py::object text_or_message, bool encode) {
    py::object ws = self.attr("ws");
    if (ws.is_none()) co_return;
    if (!is_current_run(self, state().get_running_loop())) {
        // Handed to a run that has been stopped since: the connection now in
        // `ws` belongs to another loop and thread.
        log().warning("[IdeLink] Cannot send message: not connected");
        co_return;
    }
    std::exception_ptr failure;
    try {
        py::object text = encode ? state().json_dumps(text_or_message) : text_or_message;
        co_await ws.attr("send")(text);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!is_plain_exception(failure)) std::rethrow_exception(failure);
        log().error("[IdeLink] Send error: " + describe(failure));
    }
}

// The TimeoutReply of a request.
py::dict timeout_reply(const py::object &request_id, const py::object &timeout) {
    return pycore::make_dict("error", py::str("timeout"), "request_id", request_id, "message",
                             pycore::format("Request timed out after {}s", timeout));
}

py::str send_and_wait_response(py::object self, py::object message, py::object callback, py::object response_type,
                               py::object timeout) {
    State &st = state();
    py::dict m = pycore::arg_dict(message, "message");
    if (!PyCallable_Check(callback.ptr()))
        pycore::raise(PyExc_TypeError, pycore::format("Argument 'callback' must be callable, got {}",
                                                      py::type::of(callback).attr("__name__")));
    std::optional<py::str> expected = pycore::arg_opt_str(response_type, "response_type");
    py::float_ seconds(pycore::arg_float(timeout, "timeout"));

    py::object given = field(m, "request_id");
    py::str request_id;
    if (truthy(given)) {
        // Refused before anything is sent or registered.
        if (!PyUnicode_CheckExact(given.ptr()))
            pycore::raise(PyExc_TypeError, pycore::format("request_id must be a str, got {}",
                                                          py::type::of(given).attr("__name__")));
        request_id = given;
    } else {
        request_id = py::str(st.uuid4());
    }
    py::dict pending = self.attr("_pending_requests");
    if (pending.contains(request_id))
        pycore::raise(PyExc_ValueError, pycore::format("Request id {!r} is already pending", request_id));

    m["request_id"] = request_id;
    // The time-out is kept with the entry for the reply that stop() gives.
    py::dict entry = pycore::make_dict("callback", callback, "response_type",
                                       expected ? py::object(*expected) : py::object(py::none()), "timeout", seconds);
    pending[request_id] = entry;
    self.attr("send_message")(m);
    if (!submit(self, self.attr("_check_timeout")(request_id, seconds, entry)) && !self.attr("_loop").is_none()) {
        // The client loop has ended (the link was stopped): nothing would ever
        // time the request out, so it gets its time-out reply now and its id
        // is free again.
        if (pycore::dict_get(pending, request_id, py::none()).is(entry)) {
            if (PyDict_DelItem(pending.ptr(), request_id.ptr()) < 0) throw py::error_already_set();
            self.attr("_invoke_callback_in_qt_thread")(callback, timeout_reply(request_id, seconds));
        }
    }
    return request_id;
}

Task<void> check_timeout(py::object self, py::str request_id, py::float_ timeout, py::object entry) {
    co_await py::module_::import("asyncio").attr("sleep")(timeout);
    py::dict pending = self.attr("_pending_requests");
    py::object current = pycore::dict_get(pending, request_id, py::none());
    if (current.is_none()) co_return;  // the reply came first
    // Only the entry this time-out was made for: a later request that reuses
    // the id keeps its own.
    if (!entry.is_none() && !current.is(entry)) co_return;
    if (PyDict_DelItem(pending.ptr(), request_id.ptr()) < 0) throw py::error_already_set();
    self.attr("_invoke_callback_in_qt_thread")(current[py::str("callback")], timeout_reply(request_id, timeout));
}

}  // namespace

void time_out_pending(py::object self) {
    py::dict pending = self.attr("_pending_requests");
    // In the order the requests were made; an entry that a reply or a
    // time-out takes meanwhile is not answered twice.
    for (auto request_id : py::list(pending)) {
        py::object entry = pending.attr("pop")(request_id, py::none());
        if (entry.is_none()) continue;
        py::dict e = entry.cast<py::dict>();
        py::object timeout = field(e, "timeout", py::float_(DEFAULT_REQUEST_TIMEOUT));
        self.attr("_invoke_callback_in_qt_thread")(e[py::str("callback")],
                                                   timeout_reply(py::reinterpret_borrow<py::object>(request_id),
                                                                 timeout));
    }
}

bool try_handle_response(py::object self, py::object message) {
    py::dict m = pycore::arg_dict(message, "message");
    py::object request_id = field(m, "request_id");
    // Pending ids are always texts; anything else answers no request.
    if (!PyUnicode_CheckExact(request_id.ptr()) || !truthy(request_id)) return false;
    py::dict pending = self.attr("_pending_requests");
    py::object entry = pycore::dict_get(pending, request_id, py::none());
    if (entry.is_none()) return false;
    if (PyDict_DelItem(pending.ptr(), request_id.ptr()) < 0) throw py::error_already_set();
    py::dict e = entry.cast<py::dict>();
    py::object callback = e[py::str("callback")];
    py::object expected = field(e, "response_type");
    if (truthy(expected) && !expected.equal(field(m, "type"))) {
        pending[request_id] = entry;  // not the awaited type: the request keeps waiting
        return false;
    }
    self.attr("_invoke_callback_in_qt_thread")(callback, m);
    return true;
}

namespace {

}  // namespace

void add_sending(pycore::ClassBuilder &cls) {
    cls.method("send_message", &send_message, py::arg("self"), py::arg("message"),
               "Sends a message dict as JSON without waiting; warns and drops it when not connected.");
    cls.method("send_text_message", &send_text_message, py::arg("self"), py::arg("message"),
               "Sends a ready JSON text without waiting; warns and drops it when not connected.");
    cls.method(
        "sendTextMessage", [](py::object self, py::object message) { self.attr("send_text_message")(message); },
        py::arg("self"), py::arg("message"), "Same as send_text_message.");
    cls.method(
        "is_connected", [](py::object self) { return self.attr("_connected"); }, py::arg("self"),
        "Whether the connection is open.");
    cls.method("send_and_wait_response", &send_and_wait_response, py::arg("self"), py::arg("message"),
               py::arg("callback"), py::arg("response_type") = py::none(),
               py::arg("timeout") = DEFAULT_REQUEST_TIMEOUT,
               "Sends a request and returns its id; callback later gets the reply or a timeout dict "
               "on the GUI thread.");
    cls.method(
        "_async_send",
        [](py::object self, py::object message) {
            return send_text(self, pycore::arg_dict(message, "message"), true);
        },
        py::arg("self"), py::arg("message"), "Coroutine: encodes and sends one message on the client loop.");
    cls.method(
        "_async_send_text",
        [](py::object self, py::object message) {
            return send_text(self, pycore::arg_str(message, "message"), false);
        },
        py::arg("self"), py::arg("message"), "Coroutine: sends one text unchanged on the client loop.");
    cls.method(
        "_check_timeout",
        [](py::object self, py::object request_id, py::object timeout, py::object entry) {
            py::str id = pycore::arg_str(request_id, "request_id");
            py::float_ seconds(pycore::arg_float(timeout, "timeout"));
            return check_timeout(self, id, seconds, entry);
        },
        py::arg("self"), py::arg("request_id"), py::arg("timeout"), py::arg("entry") = py::none(),
        "Coroutine: after timeout seconds hands a still pending request its timeout reply.");
    cls.method("_try_handle_response", &try_handle_response, py::arg("self"), py::arg("message"),
               "Completes the pending request that message answers; true when it did.");
    gui_method(
        cls, "_invoke_callback_in_qt_thread",
        [](py::object, py::object callback, py::object data) { callback(pycore::arg_dict(data, "data")); },
        py::arg("self"), py::arg("callback"), py::arg("data"), "Calls callback(data) on the GUI thread.");
}

}  // namespace idelink
