// Outgoing messages: the encoder, send_message and the direct send under the socket lock.
#include "kernel/kernel.hpp"

namespace kernel {

py::str json_dumps(py::handle obj) {
    State &st = state();
    py::object encoded = st.encoder(obj);
    if (st.orjson) {
        PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()), nullptr);
        if (text == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(text);
    }
    return py::reinterpret_steal<py::str>(encoded.release());
}

py::str header_text(const py::object &value, const char *fallback) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    if (value.is_none()) return py::str(fallback);
    return py::str(value);
}

namespace {

Task<void> send_message(py::object self, py::dict message) { co_await send_message_direct(self, message); }

}  // namespace

Task<void> send_message_direct(py::object self, py::dict message) {
    State &st = state();
    py::object message_type = pycore::dict_get(message, "type", py::str("unknown"));
    py::object request_id = pycore::dict_get(message, "request_id", py::str("N/A"));

    if (!py::bool_(self.attr("websocket"))) {
        st.logger.warning("[Kernel] Cannot send message type '{}': WebSocket not connected", message_type);
        co_return;
    }
    py::object lock = self.attr("_socket_lock");
    if (lock.is_none()) {
        st.logger.warning("[Kernel] Cannot send message type '{}': Socket lock not initialized", message_type);
        co_return;
    }
    const bool debug = st.logger.debug_enabled();
    if (debug)
        st.logger.debug("[TIMING] Acquiring socket lock for: type={}, request_id={}", message_type, request_id);
    double start_time = st.time_time().cast<double>();
    py::str raw_json = json_dumps(message);  // before and outside the lock

    if (pycore::text_length(raw_json) > CHUNK_SIZE) {
        co_await send_chunked_message(self, raw_json, header_text(message_type, "unknown"),
                                      header_text(request_id, "N/A"));
    } else {
        pycore::LockGuard guard = co_await pycore::acquire(lock);
        double lock_wait_ms = (st.time_time().cast<double>() - start_time) * 1000.0;
        if (lock_wait_ms > 5.0)
            st.logger.warning("[TIMING] Socket lock waited {:.1f}ms for: type={}", lock_wait_ms, message_type);
        co_await flush_outbox_locked(self);  // what workers posted earlier goes first
        co_await self.attr("websocket").attr("send")(raw_json);
    }
    if (debug)
        st.logger.debug("[TIMING] Message sent: type={}, request_id={}", message_type, request_id);
}

void add_sending(pycore::ClassBuilder &cls) {
    cls.method("send_message", [](py::object self, py::object message) {
        return send_message(self, pycore::arg_dict(message, "message"));
    }, py::arg("self"), py::arg("message"), "Coroutine: sends one message to the routing server.");
    cls.method("_send_message_direct", [](py::object self, py::object message) {
        return send_message_direct(self, pycore::arg_dict(message, "message"));
    }, py::arg("self"), py::arg("message"),
       "Coroutine: encodes a message and writes it as one frame, or as chunks when it is too long.");
}

}  // namespace kernel
