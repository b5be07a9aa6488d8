// Workbook requests from worker threads: sys_request out, the matching sys_response wakes the worker.
//
// The pending-request tables are the kernel's attributes `_response_futures`
// (requestId -> the waiter's event) and `_response_data` (requestId -> the
// reply), both guarded by the `threading.Lock` in `_response_lock`. A waiter's
// event is a `_ResponseEvent`: a C++ event with threading.Event's surface
// (set, is_set, wait) that a worker waits on with the GIL released, and that
// disconnect can also close, which wakes the worker with ConnectionError.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/kernel.hpp"

namespace kernel {

namespace {

constexpr double DEFAULT_REQUEST_TIMEOUT = 30.0;
constexpr const char *CONNECTION_CLOSED = "Connection to the add-in closed";
// Waits longer than this (about three years) have no deadline at all: a
// deadline that far away would overflow the clock's representation.
constexpr double UNTIMED_WAIT = 1e8;

// The ids of the requests sent without waiting (a proxy's release). Like
// every requestId they are 32 lower-case hexadecimal digits, but of a form of
// their own: this process's random prefix of 12 digits, a "0" where
// uuid4().hex always has its version digit "4", and a counter of 19 digits.
// So an answer to one of them is known as such without a table, however many
// are still to come, and is never taken for the answer a waiting request
// expects; an id of that form that was never sent is still unknown.
class UnawaitedIds {
public:
    UnawaitedIds() {
        std::random_device random;
        const uint64_t bits = (uint64_t(random()) << 32 | random()) & ((uint64_t(1) << 48) - 1);
        char text[PREFIX + 1];
        std::snprintf(text, sizeof text, "%012" PRIx64 "0", bits);
        prefix_.assign(text, PREFIX);
    }

    py::str next() {
        const uint64_t number = next_.fetch_add(1, std::memory_order_relaxed);
        char text[ID_LENGTH + 1];
        std::snprintf(text, sizeof text, "%s%019" PRIx64, prefix_.c_str(), number);
        return py::str(text, ID_LENGTH);
    }

    // Whether `id` (a str) is one of the ids next() has given.
    bool sent(PyObject *id) const {
        if (PyUnicode_GET_LENGTH(id) != ID_LENGTH || !PyUnicode_IS_ASCII(id)) return false;
        const char *text = reinterpret_cast<const char *>(PyUnicode_DATA(id));
        if (std::memcmp(text, prefix_.data(), PREFIX) != 0) return false;
        uint64_t number = 0;
        for (int i = PREFIX; i < ID_LENGTH; ++i) {
            const char c = text[i];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            if (number >> 60) return false;  // more than the counter can hold
            number = number << 4 | uint64_t(digit);
        }
        return number < next_.load(std::memory_order_relaxed);
    }

private:
    static constexpr int PREFIX = 13;
    static constexpr int ID_LENGTH = 32;
    std::string prefix_;
    std::atomic<uint64_t> next_{0};
};

UnawaitedIds &unawaited_ids() {
    static UnawaitedIds *ids = new UnawaitedIds();  // no Python inside: safe to make on any thread
    return *ids;
}

class ResponseEvent {
public:
    enum class Outcome { Pending, Set, Closed };

    // Both return whether this call ended the wait (false when it had ended).
    bool set() { return finish(Outcome::Set); }
    bool close() { return finish(Outcome::Closed); }

    Outcome outcome() {
        std::lock_guard<std::mutex> lk(m_);
        return outcome_;
    }

    // Waits until set or closed, or `seconds` have passed (returns at once for
    // zero, negative or NaN; no limit for nullopt). Call with the GIL released.
    Outcome wait(std::optional<double> seconds) {
        std::unique_lock<std::mutex> lk(m_);
        auto ended = [this] { return outcome_ != Outcome::Pending; };
        if (!seconds || *seconds >= UNTIMED_WAIT) {
            cv_.wait(lk, ended);
        } else if (*seconds > 0) {
            auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(*seconds));
            cv_.wait_until(lk, std::chrono::steady_clock::now() + span, ended);
        }
        return outcome_;
    }

private:
    // The mutex is held for a few instructions, never across a Python call and
    // never by a thread that needs the GIL while holding it, so the listener may
    // take it with the GIL held without risking a deadlock.
    bool finish(Outcome to) {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (outcome_ != Outcome::Pending) return false;
            outcome_ = to;
        }
        cv_.notify_all();
        return true;
    }

    std::mutex m_;
    std::condition_variable cv_;
    Outcome outcome_ = Outcome::Pending;
};


// `with self._response_lock:` (a threading.Lock; its acquire releases the GIL
// while it blocks).
class HeldLock {
public:
    explicit HeldLock(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
    ~HeldLock() { release(); }
    void release() {
        if (!lock_) return;
        py::object lock = std::move(lock_);
        try {
            lock.attr("release")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing _response_lock");
        }
    }

private:
    py::object lock_;
};

// d.pop(key): the value, or an empty object when absent.
py::object take(const py::dict &d, py::handle key) {
    py::object value = pycore::dict_get(d, key, py::object());
    if (value && PyDict_DelItem(d.ptr(), key.ptr()) < 0) throw py::error_already_set();
    return value;
}

py::object request_id_of(const py::dict &payload) {
    py::object id = pycore::dict_get(payload, "requestId", py::object());
    return id ? id : py::none();
}

py::dict response_futures(const py::object &self) { return self.attr("_response_futures"); }
py::dict response_data(const py::object &self) { return self.attr("_response_data"); }

bool requests_closed(const py::object &self) {
    return py::bool_(py::getattr(self, "_requests_closed", py::bool_(false)));
}

// Removes the waiter's entries: its event (only if the entry is still its own)
// and any reply filed for it. Called with the response lock held.
py::object forget(const py::object &self, const py::object &request_id, const py::object &event) {
    py::dict futures = response_futures(self);
    py::object registered = pycore::dict_get(futures, request_id, py::object());
    if (registered && registered.is(event)) take(futures, request_id);
    return take(response_data(self), request_id);
}

std::string worker_prefix(const py::object &thread) {
    return pycore::format("[Kernel] [Worker Thread {}] ", thread.attr("name"));
}

// The waiting half: registers, posts the sys_request to the loop and parks the
// calling thread until the listener files the reply, the time-out passes or
// the connection closes.
py::object send_sys_request(const py::object &self, const py::object &messaging, py::dict payload, double timeout) {
    State &st = state();
    py::object request_id = request_id_of(payload);
    py::object thread = st.threading_current_thread();

    py::object loop_thread = py::getattr(messaging, "loop_thread", py::none());
    if (!loop_thread.is_none() && thread.equal(loop_thread))
        pycore::raise(PyExc_RuntimeError,
                      "send_sys_request must not be called from the async event loop thread to avoid deadlock");

    st.logger.debug_lazy([&] { return worker_prefix(thread) + pycore::format("Sending sys_request: {}", request_id); });

    auto event = std::make_shared<ResponseEvent>();
    py::object event_object = py::cast(event);
    {
        HeldLock held(self.attr("_response_lock"));
        if (requests_closed(self)) {
            held.release();
            pycore::raise(PyExc_ConnectionError, CONNECTION_CLOSED);
        }
        response_futures(self)[request_id] = event_object;
    }

    // Post the message to the loop; a post that fails leaves no entry behind.
    py::dict message;
    message["type"] = "sys_request";
    message["payload"] = payload;
    std::exception_ptr post_failure;
    try {
        self.attr("_loop").attr("call_soon_threadsafe")(state().post_send, self, message);
    } catch (...) {
        post_failure = std::current_exception();
    }
    if (post_failure) {
        HeldLock held(self.attr("_response_lock"));
        forget(self, request_id, event_object);
        held.release();
        std::rethrow_exception(post_failure);
    }

    st.logger.debug_lazy([&] { return worker_prefix(thread) + pycore::format("Waiting for sys_response: {}", request_id); });

    ResponseEvent::Outcome outcome;
    {
        py::gil_scoped_release nogil;
        outcome = event->wait(timeout);
    }

    if (outcome != ResponseEvent::Outcome::Set) {
        {
            HeldLock held(self.attr("_response_lock"));
            forget(self, request_id, event_object);
        }
        if (outcome == ResponseEvent::Outcome::Closed) {
            st.logger.debug_lazy([&] {
                return worker_prefix(thread) + pycore::format("sys_request released, connection closed: {}", request_id);
            });
            pycore::raise(PyExc_ConnectionError, CONNECTION_CLOSED);
        }
        st.logger.error(worker_prefix(thread) + pycore::format("sys_request timeout: {}", request_id));
        pycore::raise(PyExc_TimeoutError,
                      pycore::format("sys_request timeout after {}s: {}", py::float_(timeout), request_id));
    }

    st.logger.debug_lazy([&] { return worker_prefix(thread) + pycore::format("Received sys_response: {}", request_id); });

    py::object reply;
    {
        HeldLock held(self.attr("_response_lock"));
        reply = take(response_data(self), request_id);
        py::dict futures = response_futures(self);
        py::object registered = pycore::dict_get(futures, request_id, py::object());
        if (registered && registered.is(event_object)) take(futures, request_id);
    }
    if (!reply) {
        std::string text = pycore::format("sys_response data missing for request_id: {}", request_id);
        st.logger.error("[Kernel] " + text);
        pycore::raise(PyExc_RuntimeError, text);
    }
    return reply;
}

double request_timeout(py::handle timeout) {
    double seconds = pycore::arg_float(timeout, "timeout");
    if (seconds > state().timeout_max) pycore::raise(PyExc_OverflowError, "timeout value is too large");
    return seconds;
}

// connect's last step: the kernel's request function replaces the bridge's own.
void install_request_bridge(py::object self) {
    State &st = state();
    py::object messaging = st.qelvora.attr("messaging");
    {
        HeldLock held(self.attr("_response_lock"));
        self.attr("_requests_closed") = false;
    }
    py::cpp_function new_send_request_sync(
        [self, messaging](py::object req, py::object timeout) {
            py::dict request = pycore::arg_dict(req, "req");
            double seconds = request_timeout(timeout);
            py::dict payload = py::reinterpret_steal<py::dict>(PyDict_Copy(request.ptr()));
            if (!payload) throw py::error_already_set();
            payload["requestId"] = state().uuid4().attr("hex");
            payload["kind"] = "request";
            return send_sys_request(self, messaging, payload, seconds);
        },
        py::name("new_send_request_sync"), py::arg("req"), py::arg("timeout") = DEFAULT_REQUEST_TIMEOUT,
        "Sends a workbook request as sys_request and blocks until its sys_response (never on the loop thread).");
    messaging.attr("send_request_sync") = new_send_request_sync;
    // A request whose reply nobody reads (a proxy's release), from any
    // thread, the loop thread included, and never waited for: queued in the
    // outbox, so that the releases of a large range wake the loop once and
    // are written together. Its sys_response is known by its id and dropped.
    py::cpp_function new_send_request_nowait(
        [self](py::object req) {
            py::dict request = pycore::arg_dict(req, "req");
            if (requests_closed(self)) pycore::raise(PyExc_ConnectionError, CONNECTION_CLOSED);
            py::dict payload = py::reinterpret_steal<py::dict>(PyDict_Copy(request.ptr()));
            if (!payload) throw py::error_already_set();
            payload["requestId"] = unawaited_ids().next();
            payload["kind"] = "request";
            py::dict message;
            message["type"] = "sys_request";
            message["payload"] = payload;
            post_release(self, message);
        },
        py::name("new_send_request_nowait"), py::arg("req"),
        "Sends a workbook request as sys_request without waiting for its sys_response.");
    messaging.attr("send_request_nowait") = new_send_request_nowait;
}

// The dispatcher's sys_response row, on the loop thread: files the reply under
// its requestId and wakes the worker that waits for it. A message without a
// usable payload is its own payload.
void handle_sys_response(py::object self, py::object payload, py::object message) {
    State &st = state();
    if (!py::bool_(payload)) payload = message;
    py::object request_id = py::none();
    py::dict reply;
    if (!payload.is_none()) {
        reply = pycore::arg_dict(payload, "payload");
        request_id = request_id_of(reply);
    }
    st.logger.debug_lazy([&] {
        return pycore::format("[Kernel] [Listener Thread] Received sys_response for request_id: {}, unblocking worker",
                              request_id);
    });
    if (!py::bool_(request_id)) {
        st.logger.warning("[Kernel] Received sys_response without requestId");
        return;
    }
    // An answer to a request sent without waiting: nobody reads it.
    if (PyUnicode_Check(request_id.ptr()) && unawaited_ids().sent(request_id.ptr())) {
        st.logger.debug_lazy([&] {
            return pycore::format("[Kernel] [Listener Thread] Dropped the reply to unawaited request_id: {}",
                                  request_id);
        });
        return;
    }
    bool delivered = false;
    if (PyUnicode_Check(request_id.ptr())) {  // only texts were ever registered
        HeldLock held(self.attr("_response_lock"));
        py::object event = pycore::dict_get(response_futures(self), request_id, py::object());
        if (event) {
            response_data(self)[request_id] = reply;
            event.cast<ResponseEvent &>().set();
            delivered = true;
        }
    }
    if (delivered)
        st.logger.debug_lazy([&] {
            return pycore::format("[Kernel] [Listener Thread] Worker unblocked for request_id: {}", request_id);
        });
    else
        st.logger.warning("[Kernel] Received sys_response for unknown request_id: {}", request_id);
}

// disconnect, before the bridge is reset: every waiting worker wakes with
// ConnectionError, and later requests fail at once the same way.
void release_waiting_requests(py::object self) {
    long released = 0;
    {
        HeldLock held(self.attr("_response_lock"));
        self.attr("_requests_closed") = true;
        for (auto item : response_futures(self))
            if (item.second.cast<ResponseEvent &>().close()) ++released;
    }
    if (released > 0)
        state().logger.info("[Kernel] Connection closed: released {} worker(s) waiting for sys_response",
                                           released);
}

}  // namespace

void add_request_bridge(pycore::ClassBuilder &cls) {
    py::module_ m = py::reinterpret_borrow<py::module_>(state().module);
    // Runs on the loop: sends one message as a task the kernel keeps until it
    // ends and whose failure it logs (a failed send is otherwise seen only as
    // the waiter's time-out).
    state().post_send = py::cpp_function(
        [](py::object self, py::object message) { spawn(self, self.attr("send_message")(message)); },
        py::name("_post_sys_request"));

    py::class_<ResponseEvent, std::shared_ptr<ResponseEvent>>(m, "_ResponseEvent",
        "What a worker waiting for a sys_response parks on: set when its reply is filed, closed at disconnect.")
        .def(py::init<>(), "An event that is neither set nor closed.")
        .def("set", [](ResponseEvent &e) { e.set(); }, "Marks the reply as filed and wakes the waiter.")
        .def("is_set", [](ResponseEvent &e) { return e.outcome() == ResponseEvent::Outcome::Set; },
             "True once the reply was filed.")
        .def("wait", [](ResponseEvent &e, py::object timeout) {
            std::optional<double> seconds;
            if (!timeout.is_none()) seconds = request_timeout(timeout);
            py::gil_scoped_release nogil;
            return e.wait(seconds) == ResponseEvent::Outcome::Set;
        }, py::arg("timeout") = py::none(), "Waits (without the interpreter lock) until set or closed; True when set.");

    cls.method("_handle_sys_response", &handle_sys_response, py::arg("self"), py::arg("payload"),
               py::arg("message") = py::none(), "Files a sys_response reply and wakes the worker that waits for it.");
    cls.method("_install_request_bridge", &install_request_bridge,
               "Makes the bridge's send_request_sync send sys_request messages over this connection.");
    cls.method("_release_waiting_requests", &release_waiting_requests,
               "Wakes every worker still waiting for a sys_response: the connection has ended.");
}

}  // namespace kernel
