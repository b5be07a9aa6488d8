// The outbox: messages that worker threads hand to the loop without waiting
// (streamed output, mostly). A worker encodes its message and queues it; the
// first message queued into an empty outbox schedules one flush on the loop,
// which sends everything queued by then, in order, one frame per message.
// Every send made on the loop for a request first sends that request's
// messages, and those of no request that are neither output nor releases of
// proxies, that the outbox held when it began, under the socket lock, so a
// run's output (and what its code posted to the add-in) always reaches the
// socket before its result; other calls' output, console output and releases
// stay queued for the flush, so a reply never waits behind them (a message of
// no request sends the queued messages of no request that are not output).
//
// Back-pressure: the outbox counts the bytes it holds (each message's text
// and a fixed charge for what goes with it) until the message has been
// written to the socket or dropped. A writer of output whose message does not
// fit in OUTBOX_BUDGET waits, detached and in turn with the other writers,
// until the socket has taken enough;
// so a call that prints faster than the peer reads is paced by the peer, and
// what the kernel holds stays bounded. A writer thread whose messages hold
// little of it (WRITER_RESERVE) does not wait: a call that prints now and
// then keeps its pace beside a call that floods the budget. The flush takes
// the socket lock for one batch at a time, at most FLUSH_BATCH_BYTES, so the
// loop's own sends (a reply of another call) pass between two batches instead
// of waiting behind everything printed meanwhile, and it yields to the loop
// between two batches, so that what arrives is read while output flows.
//
// Read receipts: the socket's back-pressure holds only what the peer's
// receive buffer cannot take, and a reader's system may let that buffer grow
// to tens of megabytes. A slow reader then finds every reply, and every ping
// of the keep-alive, behind megabytes of earlier output that all sit on its
// side, while nothing waits on ours. So the flush counts what it has sent
// (text and charges, as the budget does) and asks for a receipt with a ping
// each RECEIPT_EVERY of it; a pong confirms everything sent before its ping.
// With UNREAD_LIMIT unconfirmed the flush waits for the oldest pong before
// its next batch (outside the socket lock: replies still pass; and only while
// the connection reads, since no pong can come otherwise), and the writers
// wait for room: what the peer has not read stays bounded. Each pong
// also tells the keep-alive that the peer reads. While it sends a batch without waiting for the peer,
// writers wait for its end before they take room: each write to the socket
// gives up the interpreter lock, and writers let in meanwhile would each take
// it in turn before the loop got it back.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "kernel/kernel.hpp"
#include "kernel/output.hpp"

namespace kernel {

// A writer of output waiting for room in the outbox's budget.
struct RoomWaiter {
    std::condition_variable wake;
    long long size;
};

// A counter of pending weight that threads can wait on.
struct SendTracker {
    std::mutex mutex;
    std::condition_variable changed;  // for wait_sent()
    int sent_waiters = 0;             // threads in wait_sent(): a release wakes them
    long long pending = 0;
    long long reserved = 0;           // of pending: taken out of the writers' reserves (see take_room)
    long long peak = 0;               // the most ever pending at once
    // Writers waiting for room, in arrival order: only the first may take
    // room, and a release wakes it alone, and only once its message fits
    // (waking every waiter at each release made the writers and the loop
    // spend their time switching threads).
    std::deque<RoomWaiter *> line;
    // While the flush task sends a batch, writers get no room: a writer let
    // in would want the interpreter lock back at once, and the loop, which
    // gives it up at each write to the socket, would wait for it behind
    // every such writer; they take their room once the batch is out.
    bool batch_on = false;
    // The last time the budget moved: a release, or a writer let through by
    // the stall guard. The guard lets one writer through per STALL_LIMIT of
    // no movement, never all the writers waiting at once.
    std::chrono::steady_clock::time_point moved{};

    // Whether the budget has room for `size` more of the line's bytes: what
    // the reserves hold counts apart, so a writer in line never waits for it.
    // With mutex held.
    bool has_room_for(long long size) const {
        const long long counted = pending - reserved;
        return counted == 0 || counted + size <= OUTBOX_BUDGET;
    }
};

namespace {

// Charged per message on top of its text: the entry, the frame and the
// objects that go with it; it also bounds a flood of tiny writes.
constexpr long long MESSAGE_CHARGE = 512;
// The first writer in line gives up waiting for room when the budget has
// not moved for this long (a loop that cannot run, a peer that reads
// nothing), and queues its message over the budget: while the socket takes
// nothing, the outbox grows by one message per STALL_LIMIT, whatever the
// number of writers.
constexpr auto STALL_LIMIT = std::chrono::seconds(2);
// What one writer thread's messages may hold of the outbox without waiting
// for room (see take_room): a few dozen short lines; and what such messages
// of all threads together may hold, apart from the budget, so the outbox's
// bound does not grow with the number of threads.
constexpr long long WRITER_RESERVE = 32 * 1024;
constexpr long long RESERVE_POOL = 256 * 1024;
// The most the flush task sends (text and charges) per hold of the socket
// lock: a reply of the loop waits for at most this much output of other calls.
constexpr long long FLUSH_BATCH_BYTES = 64 * 1024;
// The most output (text and charges) the flush sends that the peer has not
// confirmed reading with a pong.
constexpr long long UNREAD_LIMIT = 4 * 1024 * 1024;
// The flush asks for a receipt each time it has sent this much more.
constexpr long long RECEIPT_EVERY = 128 * 1024;
// How often, in seconds, a flush waiting for a receipt looks whether the
// connection still reads.
constexpr double READ_CHECK = 0.05;

// A ping's pong to come, and the count of bytes sent it confirms.
struct Receipt {
    py::object pong;
    long long mark;
};

struct Entry {
    Encoded encoded;
    py::str message_type;
    py::str request_id;
    SendTicket ticket;  // tells a waiting worker when this message has left the outbox
    SendTicket charge;  // the bytes this message holds of the outbox's budget
    // Left to the flush task by the sends of other requests: printed text
    // (paced by the budget) and releases, not a message of the code's own.
    bool deferred = false;
};

// What a message holds of the budget: its text and the fixed charge.
long long text_bytes(const Entry &e) {
    PyObject *text = e.encoded.payload.ptr();
    if (!PyUnicode_Check(text)) return MESSAGE_CHARGE;
    return MESSAGE_CHARGE + static_cast<long long>(PyUnicode_GET_LENGTH(text)) * PyUnicode_KIND(text);
}

// The most bytes a message's frame can take on the wire: its text in UTF-8
// (at most four bytes a character) and the frame's header.
long long frame_bound(const Entry &e) {
    PyObject *payload = e.encoded.payload.ptr();
    constexpr long long HEADER = 16;
    if (PyUnicode_Check(payload)) return HEADER + 4 * static_cast<long long>(PyUnicode_GET_LENGTH(payload));
    if (PyBytes_Check(payload)) return HEADER + static_cast<long long>(PyBytes_GET_SIZE(payload));
    return HEADER;
}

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
    // What is queued, oldest first, up to about `max_bytes` of text (at
    // least one message); an empty result also clears the schedule mark.
    std::vector<Entry> take(long long max_bytes = -1) {
        std::vector<Entry> taken;
        std::lock_guard<std::mutex> hold(mutex_);
        if (queue_.empty()) {
            scheduled_ = false;
            return taken;
        }
        long long bytes = 0;
        while (!queue_.empty() && (max_bytes < 0 || taken.empty() || bytes < max_bytes)) {
            bytes += text_bytes(queue_.front());
            taken.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        return taken;
    }
    // The queued messages of one request and those of no request that are
    // not deferred (what a call's code posts to the add-in, a registry update
    // or a message box, goes out before the call's answer, as it ran), in
    // order; other requests' messages, console output and releases stay
    // queued (the flush task that is scheduled sends them). For a message of
    // no request, only those of no request that are not deferred. Never
    // clears the mark. The ids are compared outside the lock (a comparison
    // calls into Python); what is not taken goes back ahead of anything
    // queued meanwhile.
    std::vector<Entry> take_of(const py::str &request_id, const py::str &no_request) {
        std::deque<Entry> queued;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            queued.swap(queue_);
        }
        std::vector<char> mine;
        mine.reserve(queued.size());
        try {
            const bool of_no_request = request_id.equal(no_request);
            for (const auto &e : queued) {
                const bool none = e.request_id.equal(no_request);
                mine.push_back((none && !e.deferred) || (!of_no_request && e.request_id.equal(request_id)) ? 1 : 0);
            }
        } catch (...) {
            put_back(std::move(queued));
            throw;
        }
        std::vector<Entry> taken;
        std::deque<Entry> rest;
        for (std::size_t i = 0; i < queued.size(); ++i) {
            if (mine[i])
                taken.push_back(std::move(queued[i]));
            else
                rest.push_back(std::move(queued[i]));
        }
        put_back(std::move(rest));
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
    const std::shared_ptr<SendTracker> &budget() const { return budget_; }
    // Read receipts (used on the loop only): what was sent, what was sent
    // when the last receipt was asked for, what the pongs have confirmed,
    // the pongs that did, and those awaited with the count each confirms.
    long long sent = 0;
    long long asked = 0;
    long long confirmed = 0;
    long long pongs = 0;
    std::deque<Receipt> receipts;
    long long held_bytes() {
        std::lock_guard<std::mutex> hold(budget_->mutex);
        return budget_->pending;
    }
    long long peak_bytes() {
        std::lock_guard<std::mutex> hold(budget_->mutex);
        return budget_->peak;
    }

private:
    // Queues `entries` ahead of what is queued, in their order.
    void put_back(std::deque<Entry> entries) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) queue_.push_front(std::move(*it));
    }
    std::mutex mutex_;
    std::deque<Entry> queue_;
    bool scheduled_ = false;
    std::shared_ptr<SendTracker> budget_ = std::make_shared<SendTracker>();
};

Outbox &outbox_of(py::handle self) { return self.attr("_outbox").cast<Outbox &>(); }

// Clears the outbox's scheduled mark when a flush leaves early (a failed
// send), so that the next post schedules a flush again.
struct Unschedule {
    Outbox &box;
    bool armed = true;
    ~Unschedule() {
        if (armed) box.unschedule();
    }
};

// Marks the budget's tracker while the flush task sends one batch; at its
// end, the first writer in line is woken if its message fits.
class BatchMark {
public:
    explicit BatchMark(std::shared_ptr<SendTracker> b) : budget_(std::move(b)) {
        std::lock_guard<std::mutex> hold(budget_->mutex);
        budget_->batch_on = true;
    }
    ~BatchMark() { end(); }
    BatchMark(const BatchMark &) = delete;
    BatchMark &operator=(const BatchMark &) = delete;
    bool on() const { return on_; }
    void end() {
        if (!on_) return;
        on_ = false;
        std::lock_guard<std::mutex> hold(budget_->mutex);
        budget_->batch_on = false;
        if (budget_->line.empty()) return;
        RoomWaiter &first = *budget_->line.front();
        if (budget_->has_room_for(first.size)) first.wake.notify_one();
    }

private:
    std::shared_ptr<SendTracker> budget_;
    bool on_ = true;
};

// Drops what the outbox holds: the connection is gone.
std::size_t drop_all(Outbox &box) {
    std::size_t dropped = box.take().size();
    box.unschedule();
    return dropped;
}

// Asks the peer for a receipt of everything sent so far: a ping, whose pong
// comes once the peer has read all of it.
Task<void> ask_receipt(py::object self) {
    Outbox &box = outbox_of(self);
    const long long mark = box.sent;
    py::object pong = co_await self.attr("websocket").attr("ping")();
    box.receipts.push_back(Receipt{pong, mark});
    box.asked = mark;
}

// Sends a batch taken from the outbox, in order; false when it was empty.
// With `mark`, the writers are let back in before a frame that may make the
// send wait for the peer (the transport's buffer would pass its high-water
// mark, or is not yet back under its low-water mark, or the connection is
// closing): the loop then waits, and no longer needs the interpreter lock.
Task<bool> send_taken_locked(py::object self, std::vector<Entry> batch, BatchMark *mark = nullptr) {
    if (batch.empty()) co_return false;
    Outbox &box = outbox_of(self);
    static const auto *open = new py::object(py::module_::import("websockets.protocol").attr("State").attr("OPEN"));
    py::object protocol, buffered;
    long long low = 0, high = 0;
    // Whether the next frame may wait for the peer; when the transport cannot
    // tell, it may. Above the low-water mark the transport may still be
    // paused by a write that passed the high-water mark outside the flush (a
    // pong the library writes by itself, the keep-alive's ping): it resumes
    // only once the peer has taken the buffer below the low-water mark, and
    // until then every send waits, however small the frame. A connection
    // that is closing (a close frame sent or received) makes every send wait
    // until it has closed, up to the library's close timeout when the peer
    // reads nothing.
    auto may_wait = [&](const Entry &e) {
        try {
            if (!buffered) {
                py::object websocket = self.attr("websocket");
                protocol = websocket.attr("protocol");
                py::object transport = websocket.attr("transport");
                py::tuple limits = transport.attr("get_write_buffer_limits")();
                low = limits[0].cast<long long>();
                high = limits[1].cast<long long>();
                buffered = transport.attr("get_write_buffer_size");
            }
            if (!py::object(protocol.attr("state")).is(*open)) return true;
            const long long now = buffered().cast<long long>();
            return now > low || now + frame_bound(e) > high;
        } catch (py::error_already_set &err) {
            if (!err.matches(PyExc_Exception)) throw;
            return true;
        }
    };
    for (auto &e : batch) {
        if (mark && mark->on() && may_wait(e)) mark->end();
        if (e.encoded.needs_chunks)
            co_await send_chunks_locked(self, e.encoded.payload, e.message_type, e.request_id);
        else
            co_await send_frame(self.attr("websocket"), e.encoded.payload);
        e.ticket = SendTicket();
        e.charge = SendTicket();
        box.sent += text_bytes(e);
        if (box.sent - box.asked >= RECEIPT_EVERY) co_await ask_receipt(self);
    }
    co_return true;
}

// Settles the receipts whose pongs have come, oldest first (a pong
// acknowledges every ping before it too), and those of a connection that
// has ended (they confirm nothing).
void settle_receipts(Outbox &box) {
    while (!box.receipts.empty()) {
        Receipt &r = box.receipts.front();
        if (!r.pong.attr("done")().cast<bool>()) return;
        if (!r.pong.attr("cancelled")().cast<bool>() && r.pong.attr("exception")().is_none()) {
            box.confirmed = std::max(box.confirmed, r.mark);
            ++box.pongs;
        }
        box.receipts.pop_front();
    }
}

// Whether the connection reads what the peer sends: a pong is taken in only
// then. The library stops reading the socket while its queue of incoming
// messages is full, that is while the listener is held by a message whose
// handler has not ended (its reply may wait for the socket, behind this
// flush's output).
bool connection_reads(const py::object &self) {
    return self.attr("websocket").attr("transport").attr("is_reading")().cast<bool>();
}

// Asks for a receipt each RECEIPT_EVERY sent, and waits for the oldest while
// UNREAD_LIMIT is unconfirmed, as long as the connection reads. While it
// reads nothing, no pong can come and the flush does not wait for one: it
// sends on, paced by the socket alone (a receipt still to come counts once
// its pong is read). The wait looks at the connection every READ_CHECK
// seconds. A connection that ends raises ConnectionClosed here (from the
// ping, or from the pong's future).
Task<void> wait_for_reader(py::object self) {
    Outbox &box = outbox_of(self);
    State &st = state();
    while (true) {
        settle_receipts(box);
        const bool over = box.sent - box.confirmed > UNREAD_LIMIT;
        if (box.sent - box.asked >= RECEIPT_EVERY || (over && box.receipts.empty())) co_await ask_receipt(self);
        if (!over || !connection_reads(self)) co_return;
        py::object oldest = box.receipts.front().pong;
        py::list waited;
        waited.append(oldest);
        py::object waiting = st.asyncio.attr("wait")(waited, py::arg("timeout") = READ_CHECK);
        co_await waiting;
        // A connection that ended raises from its pong's future.
        if (oldest.attr("done")().cast<bool>() && !oldest.attr("cancelled")().cast<bool>()) oldest.attr("result")();
    }
}

}  // namespace

long long read_receipts(py::handle self) {
    Outbox &box = outbox_of(self);
    settle_receipts(box);
    return box.pongs;
}

namespace {

Task<void> flush_task(py::object self) {
    State &st = state();
    Outbox &box = outbox_of(self);
    if (!py::bool_(self.attr("websocket")) || self.attr("_socket_lock").is_none()) {
        std::vector<Entry> dropped = box.take();
        for (auto &e : dropped)
            st.logger.warning("[Kernel] Cannot send message type '{}': WebSocket not connected", e.message_type);
        box.unschedule();
        co_return;
    }
    // A failed send leaves the outbox schedulable again.
    Unschedule unschedule{box};
    bool closed = false;
    try {
        // One batch per hold of the lock: sends waiting for it go in between.
        // Between two batches the flush yields to the loop: workers may refill
        // the outbox as fast as it is sent, and neither a free lock nor a drain
        // on an unpaused socket suspends, so the reader, the keep-alive and
        // every other task would otherwise wait until the printing stops.
        for (bool more = true; more;) {
            co_await wait_for_reader(self);
            {
                pycore::LockGuard guard = co_await pycore::acquire(self.attr("_socket_lock"));
                BatchMark mark{box.budget()};
                std::vector<Entry> batch = box.take(FLUSH_BATCH_BYTES);
                more = co_await send_taken_locked(self, std::move(batch), &mark);
            }
            if (more) {
                py::object pause = st.sleep(0);
                co_await pause;
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(st.ConnectionClosed)) throw;
        closed = true;
    }
    unschedule.armed = false;  // take() of an empty outbox already cleared the mark
    if (closed) {
        // Output of work that outlives its connection has nowhere to go.
        std::size_t dropped = drop_all(box);
        st.logger.debug_lazy([&] {
            return pycore::format("[Kernel] Connection closed: dropped queued messages ({} left in the outbox)", dropped);
        });
    }
}

// Whether the calling thread runs the kernel's event loop: it must never wait
// for the socket, which only that loop drains. A loop that user code runs on
// a worker thread (asyncio.run in a call) waits for room like any writer.
bool on_a_loop_thread() {
    static auto *get_running_loop = new py::object(py::module_::import("asyncio").attr("_get_running_loop"));
    return output::maybe_loop_thread() && !(*get_running_loop)().is_none();
}

// Takes `size` bytes of the budget for a writer of output: waits, detached
// and in turn with the other writers, until the budget has room for them (or
// holds nothing at all: a message larger than the budget passes alone), or
// until the stall guard lets this writer through. The check and the charge
// are one step under the lock, so writers woken together never all take the
// same room.
//
// A thread whose messages in the outbox hold little takes its room at once,
// out of a pool apart from the budget, up to WRITER_RESERVE in all (and
// RESERVE_POOL for all threads together): a call that prints a line now and
// then is not paced by another call that floods the budget (each of its lines
// would wait for the flood's next batch to reach the peer). A flood holds far
// more than the reserve, and still waits in line; and the pool never counts
// against the writers in line, so short-lived threads that print a little
// each, one after another, never hold back a writer waiting its turn.
SendTicket take_room(const std::shared_ptr<SendTracker> &budget, long long size) {
    using clock = std::chrono::steady_clock;
    thread_local const auto held = std::make_shared<std::atomic<long long>>(0);
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lock(budget->mutex);
    auto fits = [&] {
        return !budget->batch_on && budget->has_room_for(size);
    };
    const bool reserved = held->load() + size <= WRITER_RESERVE && budget->reserved + size <= RESERVE_POOL;
    if (!reserved && (!budget->line.empty() || !fits())) {
        RoomWaiter me{{}, size};
        budget->line.push_back(&me);
        const clock::time_point arrived = clock::now();
        for (;;) {
            if (budget->line.front() == &me) {
                if (fits()) break;
                const clock::time_point give_up = std::max(arrived, budget->moved) + STALL_LIMIT;
                const clock::time_point now = clock::now();
                if (now >= give_up) {
                    budget->moved = now;
                    break;
                }
                me.wake.wait_until(lock, give_up);
            } else {
                me.wake.wait(lock);
            }
        }
        budget->line.pop_front();
        // The next writer in line may fit too. Woken under the lock: a
        // waiter leaves the line (and its wake-up) only under the lock.
        if (!budget->line.empty()) budget->line.front()->wake.notify_one();
    }
    budget->pending += size;
    if (reserved) budget->reserved += size;
    budget->peak = std::max(budget->peak, budget->pending);
    held->fetch_add(size);
    return SendTicket(budget, size, SendTicket::Counted{}, held, reserved);
}

// What a posted message is: a message of the code's own, a call's output
// (waits for room), or a release of a proxy (belongs to no call: it may be
// made by any thread at any moment, also inside a write of output, and its
// writer never waits; it goes out with the next flush, not ahead of an answer).
enum class Posted { Message, Output, Release };

void post(py::handle self, const py::dict &message, SendTicket ticket, Posted kind) {
    // Encoded to text here, on the posting worker, not left as orjson's bytes
    // for the loop: a run that prints in a tight loop then streams about a
    // third faster (measured, 100,000 printed lines), as the worker's extra
    // decoding paces it against the loop that sends.
    Encoded encoded = encode_message_text(message);
    PyObject *text = encoded.payload.ptr();
    const long long size =
        MESSAGE_CHARGE + static_cast<long long>(PyUnicode_GET_LENGTH(text)) * PyUnicode_KIND(text);
    Outbox &box = outbox_of(self);
    const bool waits = kind == Posted::Output;
    SendTicket charge = waits && !on_a_loop_thread() ? take_room(box.budget(), size) : SendTicket(box.budget(), size);
    Entry entry{std::move(encoded), header_text(pycore::dict_get(message, "type"), "unknown"),
                header_text(pycore::dict_get(message, "request_id"), "N/A"), std::move(ticket),
                std::move(charge), kind != Posted::Message};
    bool first = false;
    if (kind == Posted::Release) {
        first = box.push(std::move(entry));
    } else {
        // A call's end waits for the write that made this message, so that
        // it is queued before the call's final message; one that ended
        // meanwhile gets nothing more (the text goes to the console).
        bool ended = false;
        std::unique_lock<std::mutex> call = output::hold_call(ended);
        if (ended) return;
        first = box.push(std::move(entry));
    }
    if (!first) return;
    py::object loop = self.attr("_loop");
    try {
        py::object kernel = py::reinterpret_borrow<py::object>(self);
        loop.attr("call_soon_threadsafe")(py::cpp_function([kernel]() { spawn(kernel, flush_task(kernel).to_python()); }));
    } catch (...) {
        box.unschedule();
        throw;
    }
}

}  // namespace

SendTicket::SendTicket(std::shared_ptr<SendTracker> tracker, long long weight)
    : tracker_(std::move(tracker)), weight_(weight) {
    std::lock_guard<std::mutex> hold(tracker_->mutex);
    tracker_->pending += weight_;
    tracker_->peak = std::max(tracker_->peak, tracker_->pending);
}

SendTicket &SendTicket::operator=(SendTicket &&other) noexcept {
    if (this != &other) {
        release();
        tracker_ = std::move(other.tracker_);
        writer_ = std::move(other.writer_);
        weight_ = other.weight_;
        reserved_ = other.reserved_;
    }
    return *this;
}

void SendTicket::release() noexcept {
    if (!tracker_) return;
    if (writer_) {
        writer_->fetch_sub(weight_);
        writer_.reset();
    }
    {
        std::lock_guard<std::mutex> hold(tracker_->mutex);
        SendTracker &t = *tracker_;
        t.pending -= weight_;
        if (reserved_) t.reserved -= weight_;
        t.moved = std::chrono::steady_clock::now();
        if (!t.line.empty() && !t.batch_on) {
            RoomWaiter &first = *t.line.front();
            if (t.has_room_for(first.size)) first.wake.notify_one();
        }
        if (t.sent_waiters > 0) t.changed.notify_all();
    }
    tracker_.reset();
}

std::shared_ptr<SendTracker> make_send_tracker() { return std::make_shared<SendTracker>(); }

bool wait_sent(SendTracker &tracker, long at_most_pending, double timeout) {
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lock(tracker.mutex);
    ++tracker.sent_waiters;
    const bool done = tracker.changed.wait_for(lock, std::chrono::duration<double>(timeout),
                                               [&] { return tracker.pending <= at_most_pending; });
    --tracker.sent_waiters;
    return done;
}

Task<void> flush_outbox_locked(py::object self, py::str request_id, bool all_of_no_request) {
    Outbox &box = outbox_of(self);
    // A failed send leaves the outbox schedulable again.
    Unschedule unschedule{box};
    // What was queued before this send; later output waits for the flush task.
    // A request's own messages and those of no request that are not output
    // go ahead of its reply; another call's output and console output need
    // not, and are left to the flush task. A message of no request (a module
    // saved or deleted is acknowledged so, by the loop, which reads nothing
    // more until it is out) likewise takes only the messages of no request
    // that are not output: behind a printing call's backlog to a slow peer,
    // the kernel would stop reading its requests. The answer of a call asked
    // for without a request id (its output reads "N/A" as well) still waits
    // for everything queued before it.
    static const auto *no_request = new py::str("N/A");  // never freed: outlives the interpreter's end
    std::vector<Entry> batch = all_of_no_request && request_id.equal(*no_request) ? box.take()
                                                                                  : box.take_of(request_id, *no_request);
    co_await send_taken_locked(self, std::move(batch));
    unschedule.armed = false;
}

void post_message(py::handle self, const py::dict &message) { post(self, message, SendTicket(), Posted::Message); }

void post_message(py::handle self, const py::dict &message, SendTicket ticket) {
    post(self, message, std::move(ticket), Posted::Message);
}

void post_output(py::handle self, const py::dict &message) { post(self, message, SendTicket(), Posted::Output); }

void post_output(py::handle self, const py::dict &message, SendTicket ticket) {
    post(self, message, std::move(ticket), Posted::Output);
}

void post_release(py::handle self, const py::dict &message) { post(self, message, SendTicket(), Posted::Release); }

void add_outbox_class(py::module_ &m) {
    py::class_<Outbox>(m, "_Outbox", "Messages queued by worker threads for the loop.")
        .def(py::init<>(), "An empty outbox.")
        .def("empty", &Outbox::empty, "True when no message is queued.")
        .def("held_bytes", &Outbox::held_bytes, "Bytes the queued messages and those being written hold.")
        .def("peak_bytes", &Outbox::peak_bytes, "The most bytes ever held at once.");
}

py::object make_outbox() { return state().module.attr("_Outbox")(); }

}  // namespace kernel
