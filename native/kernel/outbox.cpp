// The outbox: messages that worker threads hand to the loop without waiting
// (streamed output, mostly). A worker encodes its message and queues it; the
// first message queued into an empty outbox schedules one flush on the loop,
// which sends everything queued by then, in order, one frame per message.
// Every send made on the loop first flushes the outbox under the socket lock,
// so a run's output always reaches the socket before its result.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "kernel/kernel.hpp"

namespace kernel {

namespace {

struct Entry {
    Encoded encoded;
    py::str message_type;
    py::str request_id;
    SendTicket ticket;  // tells a waiting worker when this message has left the outbox
};

class Outbox {
public:
    // Returns true when the caller must schedule a flush on the loop.
    bool push(Entry entry) {
        std::lock_guard<std::mutex> hold(mutex_);
        queue_.push_back(std::move(entry));
        if (scheduled_) return false;
        scheduled_ = true;
        return true;
    }
    // Everything queued so far; an empty result also clears the schedule mark.
    std::vector<Entry> take() {
        std::vector<Entry> taken;
        std::lock_guard<std::mutex> hold(mutex_);
        if (queue_.empty()) {
            scheduled_ = false;
            return taken;
        }
        taken.reserve(queue_.size());
        for (auto &e : queue_) taken.push_back(std::move(e));
        queue_.clear();
        return taken;
    }
    void unschedule() {
        std::lock_guard<std::mutex> hold(mutex_);
        scheduled_ = false;
    }
    bool empty() {
        std::lock_guard<std::mutex> hold(mutex_);
        return queue_.empty();
    }

private:
    std::mutex mutex_;
    std::deque<Entry> queue_;
    bool scheduled_ = false;
};

Outbox &outbox_of(py::handle self) { return self.attr("_outbox").cast<Outbox &>(); }

Task<void> flush_task(py::object self) {
    State &st = state();
    if (!py::bool_(self.attr("websocket")) || self.attr("_socket_lock").is_none()) {
        std::vector<Entry> dropped = outbox_of(self).take();
        for (auto &e : dropped)
            st.logger.warning("[Kernel] Cannot send message type '{}': WebSocket not connected", e.message_type);
        outbox_of(self).unschedule();
        co_return;
    }
    bool closed = false;
    try {
        pycore::LockGuard guard = co_await pycore::acquire(self.attr("_socket_lock"));
        co_await flush_outbox_locked(self);
    } catch (py::error_already_set &e) {
        if (!e.matches(st.ConnectionClosed)) throw;
        closed = true;
    }
    if (closed) {
        // Output of work that outlives its connection has nowhere to go.
        std::size_t dropped = outbox_of(self).take().size();
        outbox_of(self).unschedule();
        st.logger.debug_lazy([&] {
            return pycore::format("[Kernel] Connection closed: dropped queued messages ({} left in the outbox)", dropped);
        });
    }
}

}  // namespace

struct SendTracker {
    std::mutex mutex;
    std::condition_variable changed;
    long pending = 0;
};

SendTicket::SendTicket(std::shared_ptr<SendTracker> tracker) : tracker_(std::move(tracker)) {
    std::lock_guard<std::mutex> hold(tracker_->mutex);
    ++tracker_->pending;
}

SendTicket &SendTicket::operator=(SendTicket &&other) noexcept {
    if (this != &other) {
        release();
        tracker_ = std::move(other.tracker_);
    }
    return *this;
}

void SendTicket::release() noexcept {
    if (!tracker_) return;
    {
        std::lock_guard<std::mutex> hold(tracker_->mutex);
        --tracker_->pending;
    }
    tracker_->changed.notify_all();
    tracker_.reset();
}

std::shared_ptr<SendTracker> make_send_tracker() { return std::make_shared<SendTracker>(); }

bool wait_sent(SendTracker &tracker, long at_most_pending, double timeout) {
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lock(tracker.mutex);
    return tracker.changed.wait_for(lock, std::chrono::duration<double>(timeout),
                                    [&] { return tracker.pending <= at_most_pending; });
}

Task<void> flush_outbox_locked(py::object self) {
    Outbox &box = outbox_of(self);
    // A failed send leaves the outbox schedulable again.
    struct Unschedule {
        Outbox &box;
        bool armed = true;
        ~Unschedule() {
            if (armed) box.unschedule();
        }
    } unschedule{box};
    while (true) {
        std::vector<Entry> batch = box.take();
        if (batch.empty()) break;
        for (auto &e : batch) {
            if (e.encoded.needs_chunks)
                co_await send_chunks_locked(self, e.encoded.payload, e.message_type, e.request_id);
            else
                co_await send_frame(self.attr("websocket"), e.encoded.payload);
            e.ticket = SendTicket();
        }
    }
    unschedule.armed = false;  // take() of an empty outbox already cleared the mark
}

void post_message(py::handle self, const py::dict &message) { post_message(self, message, SendTicket()); }

void post_message(py::handle self, const py::dict &message, SendTicket ticket) {
    // Encoded to text here, on the posting worker, not left as orjson's bytes
    // for the loop: a run that prints in a tight loop then streams about a
    // third faster (measured, 100,000 printed lines), as the worker's extra
    // decoding paces it against the loop that sends.
    Entry entry{encode_message_text(message), header_text(pycore::dict_get(message, "type"), "unknown"),
                header_text(pycore::dict_get(message, "request_id"), "N/A"), std::move(ticket)};
    if (!outbox_of(self).push(std::move(entry))) return;
    py::object loop = self.attr("_loop");
    try {
        py::object kernel = py::reinterpret_borrow<py::object>(self);
        loop.attr("call_soon_threadsafe")(py::cpp_function([kernel]() { spawn(kernel, flush_task(kernel).to_python()); }));
    } catch (...) {
        outbox_of(self).unschedule();
        throw;
    }
}

void add_outbox_class(py::module_ &m) {
    py::class_<Outbox>(m, "_Outbox", "Messages queued by worker threads for the loop.")
        .def(py::init<>(), "An empty outbox.")
        .def("empty", &Outbox::empty, "True when no message is queued.");
}

py::object make_outbox() { return state().module.attr("_Outbox")(); }

}  // namespace kernel
