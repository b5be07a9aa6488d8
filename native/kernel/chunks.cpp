// Chunk messages: the writer of over-long texts and the bounded reassembly of incoming series.
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <vector>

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

Task<void> send_chunked_message(py::object self, py::object raw, py::str message_type, py::str request_id,
                                bool all_of_no_request) {
    // One hold of the socket lock for the whole series: no other frame comes between its chunks.
    pycore::LockGuard guard = co_await pycore::acquire(self.attr("_socket_lock"));
    co_await flush_outbox_locked(self, request_id, all_of_no_request);
    co_await send_chunks_locked(self, raw, message_type, request_id);
}

namespace {

// An integer as JSON gives it: int, or bool as 1/0; never a float or a text.
bool is_integer(const py::object &v) { return PyLong_Check(v.ptr()); }

py::object refuse(const std::string &text) {
    log().error(text);
    return py::none();
}

// The memory a slice takes: its characters at the width the text is stored in.
long long bytes_held(const py::object &text) {
    return static_cast<long long>(PyUnicode_GET_LENGTH(text.ptr())) * PyUnicode_KIND(text.ptr());
}

}  // namespace

// The reassembly of incoming chunk series, as plain logic: the caller passes
// the current time, so nothing here reads a clock or awaits anything.
//
// Open series are kept in the order they were last touched, oldest first;
// they are bounded by age (SERIES_MAX_AGE without a chunk), by count
// (MAX_OPEN_SERIES) and by the bytes all of them hold (MAX_BUFFERED_BYTES),
// and each bound drops the least recently touched series first.
class ChunkAssembler {
public:
    // The whole message once `message` completes its series, else None.
    py::object receive(const py::dict &message, double now) {
        py::object chunk_id = pycore::dict_get(message, "chunk_id");
        py::object chunk_index = pycore::dict_get(message, "chunk_index");
        py::object total_chunks = pycore::dict_get(message, "total_chunks");
        py::object chunk_data = pycore::dict_get(message, "data", py::str(""));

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
        drop_stale(now);

        auto it = find(chunk_id);
        if (it == series_.end()) {
            while (static_cast<long>(series_.size()) >= MAX_OPEN_SERIES) {
                log().warning("[Kernel] Too many open chunk series ({}): dropped chunk series {}", MAX_OPEN_SERIES,
                              series_.front().id);
                drop(series_.begin());
            }
            series_.push_back(Series{py::reinterpret_borrow<py::str>(chunk_id), std::vector<py::object>(total), 0, total, 0, now});
            it = std::prev(series_.end());
        } else {
            if (it->total != total)
                return refuse(pycore::format("[Kernel] Invalid chunk message: total_chunks {} differs from {} of chunk series {}",
                                             total, it->total, chunk_id));
            it->touched = now;
            series_.splice(series_.end(), series_, it);  // now the most recently touched
        }

        Series &series = *it;
        if (!series.slots[index]) {  // a duplicate keeps the first copy
            series.slots[index] = chunk_data;
            series.received += 1;
            series.bytes += bytes_held(chunk_data);
            held_ += bytes_held(chunk_data);
            if (drop_beyond_budget(chunk_id)) return py::none();
        }
        if (series.received != series.total) return py::none();

        std::vector<py::object> slots = std::move(series.slots);
        drop(it);
        return parse(slots, chunk_id);
    }

    // Ids of the open series, least recently touched first.
    py::list open_series() const {
        py::list ids;
        for (const Series &s : series_) ids.append(s.id);
        return ids;
    }
    size_t size() const { return series_.size(); }
    long long held_bytes() const { return held_; }

private:
    struct Series {
        py::str id;
        std::vector<py::object> slots;  // an empty object: not received yet
        long received;
        long total;
        long long bytes;
        double touched;
    };
    using List = std::list<Series>;

    List::iterator find(const py::object &id) {
        for (auto it = series_.begin(); it != series_.end(); ++it)
            if (it->id.equal(id)) return it;
        return series_.end();
    }

    void drop(List::iterator it) {
        held_ -= it->bytes;
        series_.erase(it);
    }

    void drop_stale(double now) {
        while (!series_.empty() && now - series_.front().touched > SERIES_MAX_AGE) {
            log().warning("[Kernel] Dropped chunk series {} after {:.0f}s without a chunk", series_.front().id,
                          SERIES_MAX_AGE);
            drop(series_.begin());
        }
    }

    // Drops the least recently touched series while all of them hold more
    // than the budget; the series just touched comes last, alone. Whether
    // that series itself went.
    bool drop_beyond_budget(const py::object &current) {
        bool dropped_current = false;
        while (held_ > MAX_BUFFERED_BYTES && !series_.empty()) {
            log().warning("[Kernel] Open chunk series hold more than {} bytes: dropped chunk series {}",
                          MAX_BUFFERED_BYTES, series_.front().id);
            dropped_current = dropped_current || series_.front().id.equal(current);
            drop(series_.begin());
        }
        return dropped_current;
    }

    static py::object parse(const std::vector<py::object> &slots, const py::object &chunk_id) {
        State &st = state();
        py::list parts(slots.size());
        for (size_t i = 0; i < slots.size(); ++i) parts[i] = slots[i];
        py::str full_json = py::str("").attr("join")(parts);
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
    }

    List series_;
    long long held_ = 0;
};

Task<py::object> handle_chunk_message(py::object self, py::dict message) {
    ChunkAssembler &assembler = self.attr("_chunk_buffers").cast<ChunkAssembler &>();
    co_return assembler.receive(message, state().monotonic().cast<double>());
}

void add_chunk_assembler_class(py::module_ &m) {
    py::class_<ChunkAssembler>(m, "_ChunkAssembler", "The open series of incoming chunk messages and their reassembly.")
        .def(py::init<>(), "No open series.")
        .def("receive", [](ChunkAssembler &a, py::object message, double now) {
            return a.receive(pycore::arg_dict(message, "message"), now);
        }, py::arg("message"), py::arg("now"),
           "Takes one chunk message at time `now` (seconds); the whole message once its series is complete, else None.")
        .def("open_series", &ChunkAssembler::open_series, "Ids of the open series, least recently touched first.")
        .def("held_bytes", &ChunkAssembler::held_bytes, "Bytes the open series hold together.")
        .def("__len__", &ChunkAssembler::size, "The number of open series.");
}

py::object make_chunk_assembler() { return state().module.attr("_ChunkAssembler")(); }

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
