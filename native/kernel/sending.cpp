// Outgoing messages: the encoder, send_message and the direct send under the socket lock.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernel/kernel.hpp"

namespace kernel {

namespace {

// `obj` with every NaN and infinity in its dicts, lists and tuples made None,
// as orjson writes them (null): the standard encoder would write NaN, which
// no strict JSON reader accepts. Deeper than `depth` levels it is left as it
// is, for the encoder's own recursion check to refuse.
py::object finite_only(py::handle obj, int depth) {
    if (PyFloat_Check(obj.ptr())) {
        const double v = PyFloat_AS_DOUBLE(obj.ptr());
        return std::isfinite(v) ? py::reinterpret_borrow<py::object>(obj) : py::none();
    }
    if (depth <= 0) return py::reinterpret_borrow<py::object>(obj);
    if (PyDict_Check(obj.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) out[item.first] = finite_only(item.second, depth - 1);
        return out;
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        py::list out;
        for (py::handle item : obj) out.append(finite_only(item, depth - 1));
        return out;
    }
    return py::reinterpret_borrow<py::object>(obj);
}

// The standard encoder's text of a message that orjson refused: it writes
// integers beyond 64 bits, and a lone surrogate (a file name that is not
// valid UTF-8 decodes to one) as its \u escape, which orjson cannot write as
// UTF-8. Null when it cannot encode the message either.
py::object standard_text(py::handle obj) {
    try {
        return state().json_dumps(finite_only(obj, 900));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::object();
    }
}

// orjson's bytes of a message, or the standard encoder's text where orjson
// refuses it; what neither encoder writes raises orjson's error.
py::object encode_any(py::handle obj) {
    try {
        return state().encoder(obj);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;  // orjson.JSONEncodeError
        py::object text = standard_text(obj);
        if (!text) throw;
        return text;
    }
}

}  // namespace

py::str json_dumps(py::handle obj) {
    State &st = state();
    py::object encoded = st.orjson ? encode_any(obj) : st.encoder(obj);
    if (PyBytes_Check(encoded.ptr())) {
        PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()), nullptr);
        if (text == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(text);
    }
    return py::reinterpret_steal<py::str>(encoded.release());
}

namespace {

// Continuation bytes (10xxxxxx) in data[0, size): eight bytes at a time, each
// marked by its top bit set and the next one clear, the marks summed at once.
Py_ssize_t continuation_bytes(const char *data, Py_ssize_t size) {
    constexpr std::uint64_t TOP_BITS = 0x8080808080808080ull;
    Py_ssize_t count = 0;
    Py_ssize_t i = 0;
    for (; size - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        const std::uint64_t marks = (word & ~(word << 1) & TOP_BITS) >> 7;
        count += static_cast<Py_ssize_t>((marks * 0x0101010101010101ull) >> 56);
    }
    for (; i < size; ++i) count += (static_cast<unsigned char>(data[i]) & 0xC0) == 0x80;
    return count;
}

// Whether UTF-8 text has more than `limit` code points, reading no further
// than needed: every byte but a continuation byte starts one.
bool more_code_points_than(const char *data, Py_ssize_t size, Py_ssize_t limit) {
    if (size <= limit) return false;
    constexpr Py_ssize_t BLOCK = 4096;
    Py_ssize_t continuations = 0;
    for (Py_ssize_t start = 0; start < size; start += BLOCK) {
        const Py_ssize_t end = std::min(size, start + BLOCK);
        continuations += continuation_bytes(data + start, end - start);
        if (end - continuations > limit) return true;
        if (size - continuations <= limit) return false;
    }
    return false;
}

}  // namespace

Py_ssize_t utf8_code_points(const char *data, Py_ssize_t size) { return size - continuation_bytes(data, size); }

Encoded encode_message_text(py::handle obj) {
    py::str text = json_dumps(obj);
    const bool long_text = pycore::text_length(text) > CHUNK_SIZE;
    return {std::move(text), long_text};
}

Encoded encode_message(py::handle obj) {
    State &st = state();
    if (!st.orjson) return encode_message_text(obj);
    py::object encoded = encode_any(obj);
    if (!PyBytes_Check(encoded.ptr())) {
        const bool long_text = pycore::text_length(encoded) > CHUNK_SIZE;
        return {std::move(encoded), long_text};
    }
    const bool long_text = more_code_points_than(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()), CHUNK_SIZE);
    return {std::move(encoded), long_text};
}

py::object send_frame(py::handle websocket, py::handle payload) {
    py::object send = websocket.attr("send");
    if (PyBytes_CheckExact(payload.ptr())) return send(payload, py::arg("text") = true);
    return send(payload);
}

py::str header_text(const py::object &value, const char *fallback) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    if (value.is_none()) return py::str(fallback);
    return py::str(value);
}

namespace {

Task<void> send_message(py::object self, py::dict message) { co_await send_message_direct(self, message); }

}  // namespace

Task<void> send_message_direct(py::object self, py::dict message, std::optional<Encoded> encoded_already) {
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
    Encoded encoded;  // before and outside the lock
    if (encoded_already)
        encoded = std::move(*encoded_already);
    else
        encoded = encode_message(message);

    if (encoded.needs_chunks) {
        co_await send_chunked_message(self, encoded.payload, header_text(message_type, "unknown"),
                                      header_text(request_id, "N/A"), request_id.is_none());
    } else {
        pycore::LockGuard guard = co_await pycore::acquire(lock);
        double lock_wait_ms = (st.time_time().cast<double>() - start_time) * 1000.0;
        if (lock_wait_ms > 5.0)
            st.logger.warning("[TIMING] Socket lock waited {:.1f}ms for: type={}", lock_wait_ms, message_type);
        // What workers posted earlier goes first (a null request id: a call's
        // answer, after all the output of no request queued before it).
        co_await flush_outbox_locked(self, header_text(request_id, "N/A"), request_id.is_none());
        co_await send_frame(self.attr("websocket"), encoded.payload);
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
