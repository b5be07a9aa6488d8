// Chunk messages: the writer of over-long texts and the bounded reassembly of incoming series.
#include <cstdint>
#include <cstring>
#include <string>

#include "kernel/kernel.hpp"

namespace kernel {

namespace {

// The byte just past `n` code points of UTF-8 text from `pos` (a lead byte);
// eight ASCII bytes at a time where it can.
Py_ssize_t advance_code_points(const char *data, Py_ssize_t size, Py_ssize_t pos, Py_ssize_t n) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
    while (n > 0 && pos < size) {
        if (n >= 8 && size - pos >= 8) {
            std::uint64_t word;
            std::memcpy(&word, data + pos, 8);
            if ((word & HIGH_BITS) == 0) {
                pos += 8;
                n -= 8;
                continue;
            }
        }
        ++pos;
        while (pos < size && (static_cast<unsigned char>(data[pos]) & 0xC0) == 0x80) ++pos;
        --n;
    }
    return pos;
}

}  // namespace

Task<void> send_chunks_locked(py::object self, py::object raw, py::str message_type, py::str request_id) {
    State &st = state();
    // Under orjson a text is sliced as UTF-8 too; one without a UTF-8 form
    // (lone surrogates) stays a text, and the encoder reports it as always.
    if (st.orjson && !PyBytes_CheckExact(raw.ptr())) {
        PyObject *utf8 = PyUnicode_AsUTF8String(raw.ptr());
        if (utf8 != nullptr)
            raw = py::reinterpret_steal<py::object>(utf8);
        else
            PyErr_Clear();
    }
    const bool is_utf8 = PyBytes_CheckExact(raw.ptr());
    const char *data = is_utf8 ? PyBytes_AS_STRING(raw.ptr()) : nullptr;
    const Py_ssize_t size = is_utf8 ? PyBytes_GET_SIZE(raw.ptr()) : pycore::text_length(raw);
    const Py_ssize_t characters = is_utf8 ? utf8_code_points(data, size) : size;

    py::str chunk_id = py::str(st.uuid4());
    const Py_ssize_t total_chunks = (characters + CHUNK_SIZE - 1) / CHUNK_SIZE;
    st.logger.info("[Kernel] Chunking large message: type={}, size={}, chunks={}", message_type, characters, total_chunks);
    py::object websocket = self.attr("websocket");
    Py_ssize_t pos = 0;  // byte or character offset of the next slice
    for (Py_ssize_t i = 0; i < total_chunks; ++i) {
        PyObject *slice;
        if (is_utf8) {
            const Py_ssize_t end = advance_code_points(data, size, pos, CHUNK_SIZE);
            slice = PyUnicode_DecodeUTF8(data + pos, end - pos, nullptr);
            pos = end;
        } else {
            const Py_ssize_t end = std::min<Py_ssize_t>(pos + CHUNK_SIZE, size);
            slice = PyUnicode_Substring(raw.ptr(), pos, end);
            pos = end;
        }
        if (slice == nullptr) throw py::error_already_set();
        py::dict chunk;
        chunk["type"] = CHUNK_HEADER_TYPE;
        chunk["chunk_id"] = chunk_id;
        chunk["chunk_index"] = i;
        chunk["total_chunks"] = total_chunks;
        chunk["data"] = py::reinterpret_steal<py::str>(slice);
        chunk["original_type"] = message_type;
        chunk["request_id"] = request_id;
        py::object frame = st.encoder(chunk);  // orjson's bytes go out as a text frame
        chunk = py::dict();
        co_await send_frame(websocket, frame);
    }
    st.logger.debug_lazy([&] {
        return pycore::format("[Kernel] Sent {} chunks for message: type={}, chunk_id={}", total_chunks, message_type, chunk_id);
    });
}

Task<void> send_chunked_message(py::object self, py::object raw, py::str message_type, py::str request_id) {
    // One hold of the socket lock for the whole series: no other frame comes between its chunks.
    pycore::LockGuard guard = co_await pycore::acquire(self.attr("_socket_lock"));
    co_await flush_outbox_locked(self);
    co_await send_chunks_locked(self, raw, message_type, request_id);
}

namespace {

// An integer as JSON gives it: int, or bool as 1/0; never a float or a text.
bool is_integer(const py::object &v) { return PyLong_Check(v.ptr()); }

py::object refuse(const std::string &text) {
    log().error(text);
    return py::none();
}

// Drops series that nobody touched for too long, then the least recently
// touched ones beyond the open-series bound (the dict keeps touch order).
void prune(py::dict &buffers, double now) {
    py::list stale;
    for (auto item : buffers) {
        double touched = py::reinterpret_borrow<py::dict>(item.second)["touched"].cast<double>();
        if (now - touched > SERIES_MAX_AGE) stale.append(item.first);
    }
    for (auto id : stale) {
        buffers.attr("pop")(id, py::none());
        log().warning("[Kernel] Dropped chunk series {} after {:.0f}s without a chunk", id, SERIES_MAX_AGE);
    }
}

// The memory a slice takes: its characters at the width the text is stored in.
long long bytes_held(const py::object &text) {
    return static_cast<long long>(PyUnicode_GET_LENGTH(text.ptr())) * PyUnicode_KIND(text.ptr());
}

// Drops the least recently touched series while all open series together
// hold more than the budget; the series just touched goes last, alone.
void drop_beyond_budget(py::dict &buffers) {
    long long held = 0;
    for (auto item : buffers) held += py::reinterpret_borrow<py::dict>(item.second)["size"].cast<long long>();
    while (held > MAX_BUFFERED_BYTES && py::len(buffers) > 0) {
        py::object oldest = py::reinterpret_borrow<py::object>(buffers.begin()->first);
        py::dict dropped = buffers.attr("pop")(oldest);
        held -= dropped["size"].cast<long long>();
        log().warning("[Kernel] Open chunk series hold more than {} bytes: dropped chunk series {}",
                                     MAX_BUFFERED_BYTES, oldest);
    }
}

}  // namespace

Task<py::object> handle_chunk_message(py::object self, py::dict message) {
    co_return [&]() -> py::object {
        State &st = state();
        py::object chunk_id = pycore::dict_get(message, py::str("chunk_id"));
        py::object chunk_index = pycore::dict_get(message, py::str("chunk_index"));
        py::object total_chunks = pycore::dict_get(message, py::str("total_chunks"));
        py::object chunk_data = message.contains("data") ? py::object(message["data"]) : py::object(py::str(""));

        if (chunk_index.is_none() || total_chunks.is_none() || chunk_id.is_none())
            return refuse("[Kernel] Invalid chunk message: missing required fields");
        if (!is_integer(chunk_index) || !is_integer(total_chunks))
            return refuse("[Kernel] Invalid chunk message: chunk_index and total_chunks must be integers");
        if (py::int_(chunk_index) < py::int_(0) || py::int_(chunk_index) >= py::int_(total_chunks))
            return refuse(pycore::format("[Kernel] Invalid chunk_index {} for total_chunks {}", chunk_index, total_chunks));
        if (py::int_(total_chunks) > py::int_(MAX_TOTAL_CHUNKS))
            return refuse(pycore::format("[Kernel] Invalid chunk message: total_chunks {} exceeds the limit of {}",
                                         total_chunks, MAX_TOTAL_CHUNKS));
        if (!PyUnicode_CheckExact(chunk_id.ptr()))
            return refuse(pycore::format("[Kernel] Invalid chunk message: chunk_id must be a string, got {}",
                                         py::type::of(chunk_id).attr("__name__")));
        // A present data must be a text; null is refused like any other
        // non-text, so that it cannot spoil its series as an empty slot.
        if (!PyUnicode_CheckExact(chunk_data.ptr()))
            return refuse(pycore::format("[Kernel] Invalid chunk message: data must be a string, got {}",
                                         py::type::of(chunk_data).attr("__name__")));
        if (pycore::text_length(chunk_data) > MAX_CHUNK_DATA)
            return refuse(pycore::format("[Kernel] Invalid chunk message: data of {} characters exceeds the limit of {}",
                                         pycore::text_length(chunk_data), MAX_CHUNK_DATA));

        const long index = chunk_index.cast<long>();
        const long total = total_chunks.cast<long>();
        py::dict buffers = self.attr("_chunk_buffers");
        double now = st.monotonic().cast<double>();
        prune(buffers, now);

        py::object found = pycore::dict_get(buffers, chunk_id);
        py::dict buffer;
        if (found.is_none()) {
            while (static_cast<long>(py::len(buffers)) >= MAX_OPEN_SERIES) {
                auto first = buffers.begin();
                py::object oldest = py::reinterpret_borrow<py::object>(first->first);
                buffers.attr("pop")(oldest);
                st.logger.warning(
                    "[Kernel] Too many open chunk series ({}): dropped chunk series {}", MAX_OPEN_SERIES, oldest);
            }
            py::list slots(total);
            for (long i = 0; i < total; ++i) slots[i] = py::none();
            buffer["chunks"] = slots;
            buffer["received"] = 0;
            buffer["total"] = total;
            buffer["size"] = 0;
        } else {
            buffer = found;
            if (buffer["total"].cast<long>() != total)
                return refuse(pycore::format("[Kernel] Invalid chunk message: total_chunks {} differs from {} of chunk series {}",
                                             total, buffer["total"], chunk_id));
            buffers.attr("pop")(chunk_id);
        }
        buffer["touched"] = now;
        buffers[chunk_id] = buffer;  // (re)inserted last: the most recently touched

        py::list slots = buffer["chunks"];
        if (slots[index].is_none()) {
            slots[index] = chunk_data;
            buffer["received"] = buffer["received"].cast<long>() + 1;
            buffer["size"] = buffer["size"].cast<long long>() + bytes_held(chunk_data);
            drop_beyond_budget(buffers);
        }
        if (!buffers.contains(chunk_id) || buffer["received"].cast<long>() != total) return py::none();

        buffers.attr("pop")(chunk_id);
        for (auto slot : slots) {
            if (slot.is_none())
                return refuse(pycore::format("[Kernel] Incomplete chunk buffer for chunk_id {}", chunk_id));
        }
        py::str full_json = py::str("").attr("join")(slots);
        py::object parsed;
        try {
            parsed = st.json_loads(full_json);
        } catch (py::error_already_set &e) {
            if (!e.matches(st.JSONDecodeError)) throw;
            return refuse(pycore::format("[Kernel] Failed to parse reassembled message: {}", e.value()));
        }
        if (!PyDict_CheckExact(parsed.ptr()))
            return refuse(pycore::format("[Kernel] Reassembled message for chunk_id {} is not an object, rejecting", chunk_id));
        py::dict result = parsed;
        if (result.contains("type") && py::str(CHUNK_HEADER_TYPE).equal(result["type"]))
            return refuse(pycore::format("[Kernel] Nested chunk message detected for chunk_id {}, rejecting", chunk_id));
        return result;
    }();
}

void add_chunks(pycore::ClassBuilder &cls) {
    cls.method("_send_chunked_message", [](py::object self, py::object raw_json, py::object message_type, py::object request_id) {
        return send_chunked_message(self, pycore::arg_str(raw_json, "raw_json"), pycore::arg_str(message_type, "message_type"),
                                    pycore::arg_str(request_id, "request_id"));
    }, py::arg("self"), py::arg("raw_json"), py::arg("message_type"), py::arg("request_id"),
       "Coroutine: sends an encoded message as a series of chunk messages, holding the socket lock.");
    cls.method("_handle_chunk_message", [](py::object self, py::object message) {
        return handle_chunk_message(self, pycore::arg_dict(message, "message"));
    }, py::arg("self"), py::arg("message"),
       "Coroutine: files one received chunk; the reassembled message once its series is complete, else None.");
}

}  // namespace kernel
