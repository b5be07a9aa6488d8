// Messaging: synchronous requests to the add-in over a send handler, and the
// registry of Python callables handed to the add-in as ids.
//
// The pending waits and the registry live in one C++ object held by the
// instance attribute `_native`, each table under its own std::mutex. Nobody
// calls into Python while holding one of these locks, and a thread that waits
// for a reply does so with the interpreter released.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "hostproxy/bridge.hpp"

namespace hostproxy {

namespace {

constexpr const char *STATE_NAME = "qelvora.hostproxy.messaging";
// The longest wait the runtime's own locks accept (threading.TIMEOUT_MAX).
constexpr double TIMEOUT_MAX = 9223372036.0;
// Waits this long or longer have no deadline: the clock's now() plus a span
// near TIMEOUT_MAX overflows, and a deadline in the past ends the wait at once.
constexpr double UNTIMED_WAIT = 1e8;

// One caller of send_request_sync waiting for its reply.
struct Waiter {
    enum class State { Pending, Replied, Failed, Cancelled, Abandoned };
    std::mutex m;
    std::condition_variable cv;
    State state = State::Pending;
    py::object payload;  // the reply (Replied) or the error text (Failed)
    py::object request;  // what was sent, shown by `waiters`
};

struct Registered {
    uint64_t number;
    py::object callable;
};

struct State {
    std::mutex waiters_m;
    std::unordered_map<std::string, std::shared_ptr<Waiter>> waiters;
    std::vector<std::string> waiter_order;  // request ids in the order they were sent

    std::mutex callables_m;
    std::unordered_map<std::string, Registered> callables;
    uint64_t next_callable_id = 1;
};

State &state_of(py::handle self) {
    py::object capsule = steal(PyObject_GenericGetAttr(self.ptr(), py::str("_native").ptr()));
    void *p = PyCapsule_GetPointer(capsule.ptr(), STATE_NAME);
    if (p == nullptr) throw py::error_already_set();
    return *static_cast<State *>(p);  // lives as long as the capsule, held by self
}

// Completes a waiter unless someone already has; returns whether it did.
bool complete(Waiter &w, Waiter::State outcome, py::object payload) {
    {
        auto lock = lock_detached(w.m);
        if (w.state != Waiter::State::Pending) return false;
        w.state = outcome;
        std::swap(w.payload, payload);  // the old (empty) payload leaves after the unlock
    }
    w.cv.notify_all();
    return true;
}

std::shared_ptr<Waiter> take_waiter(State &st, const std::string &id) {
    std::shared_ptr<Waiter> found;
    auto lock = lock_detached(st.waiters_m);
    auto it = st.waiters.find(id);
    if (it != st.waiters.end()) {
        found = std::move(it->second);
        st.waiters.erase(it);
        std::erase(st.waiter_order, id);
    }
    return found;
}

// The UTF-8 form of a text, or nothing when it has none (lone surrogates).
std::optional<std::string> utf8_of(py::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<size_t>(size));
}

py::object new_hex_id(Bridge *b) { return b->global(py::str("uuid").ptr()).attr("uuid4")().attr("hex"); }

// TimeoutError "Timed out waiting for Office.js response", with the time-out
// that ended the wait as its context.
[[noreturn]] void raise_timeout(py::handle context) {
    py::object exc = steal(PyObject_CallOneArg(PyExc_TimeoutError, py::str("Timed out waiting for Office.js response").ptr()));
    PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(context).release().ptr());
    PyErr_Restore(Py_NewRef(PyExc_TimeoutError), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

// The request as handed to the send handler: a copy of `req` with a fresh
// requestId and kind "request".
py::object stamped(Bridge *b, py::handle req) {
    const Names &n = names();
    py::object request = steal(PyDict_Copy(req.ptr()));
    py::object request_id = new_hex_id(b);
    if (PyDict_SetItem(request.ptr(), n.requestId, request_id.ptr()) < 0 ||
        PyDict_SetItem(request.ptr(), n.kind, n.request) < 0)
        throw py::error_already_set();
    return request;
}

py::object send_handler_of(py::handle self) {
    py::object handler = self.attr("_send_handler");
    int has_handler = PyObject_IsTrue(handler.ptr());
    if (has_handler < 0) throw py::error_already_set();
    if (!has_handler) raise(PyExc_RuntimeError, "No send handler registered");
    return handler;
}

py::object send_request_sync(Bridge *b, py::handle self, py::handle req_arg, py::handle timeout_arg) {
    py::dict req = pycore::arg_dict(req_arg, "req");
    const double timeout = pycore::arg_float(timeout_arg, "timeout");
    if (std::isnan(timeout)) raise(PyExc_ValueError, "Invalid value NaN (not a number)");
    if (timeout > TIMEOUT_MAX) raise(PyExc_OverflowError, "timeout value is too large");

    py::object handler = self.attr("_send_handler");
    int has_handler = PyObject_IsTrue(handler.ptr());
    if (has_handler < 0) throw py::error_already_set();
    if (!has_handler) raise(PyExc_RuntimeError, "No send handler registered");

    const Names &n = names();
    py::object request_id = new_hex_id(b);
    py::object request = steal(PyDict_Copy(req.ptr()));
    if (PyDict_SetItem(request.ptr(), n.requestId, request_id.ptr()) < 0 ||
        PyDict_SetItem(request.ptr(), n.kind, n.request) < 0)
        throw py::error_already_set();
    const std::string id = py::str(request_id).cast<std::string>();

    State &st = state_of(self);
    auto waiter = std::make_shared<Waiter>();
    waiter->request = request;
    {
        auto lock = lock_detached(st.waiters_m);
        st.waiters.emplace(id, waiter);
        st.waiter_order.push_back(id);
    }

    // The handler's failures: the entry goes, a time-out becomes ours, the
    // rest reaches the caller unchanged.
    try {
        handler(request);
    } catch (py::error_already_set &e) {
        take_waiter(st, id);
        if (e.matches(PyExc_TimeoutError)) raise_timeout(e.value());
        throw;
    }

    Waiter::State outcome;
    py::object payload;
    {
        py::gil_scoped_release release;
        std::unique_lock<std::mutex> lock(waiter->m);
        const auto ready = [&] { return waiter->state != Waiter::State::Pending; };
        if (timeout >= UNTIMED_WAIT)
            waiter->cv.wait(lock, ready);
        else if (timeout > 0)
            waiter->cv.wait_for(lock, std::chrono::duration<double>(timeout), ready);
        if (waiter->state == Waiter::State::Pending) waiter->state = Waiter::State::Abandoned;
        outcome = waiter->state;
        std::swap(payload, waiter->payload);  // no reference count changes without the interpreter
    }
    switch (outcome) {
        case Waiter::State::Replied: return payload;
        case Waiter::State::Failed: raise(PyExc_RuntimeError, steal(PyObject_CallOneArg(PyExc_RuntimeError, payload.ptr())));
        case Waiter::State::Cancelled: {
            py::object cancelled = b->global(py::str("concurrent").ptr()).attr("futures").attr("CancelledError");
            raise(cancelled.ptr(), steal(PyObject_CallNoArgs(cancelled.ptr())));
        }
        default: break;
    }
    take_waiter(st, id);
    raise_timeout(steal(PyObject_CallNoArgs(PyExc_TimeoutError)));
}

}  // namespace

py::object make_messaging_class(Bridge *b) {
    py::object object_type = borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    pycore::ClassBuilder cls("Messaging", py::make_tuple(object_type), b->module_name);
    cls.doc("Synchronous request/response with the add-in and the registry of Python callables.");

    cls.method("__init__", [b](py::object self) {
        auto *st = new State();
        py::capsule holder(st, STATE_NAME, [](PyObject *capsule) {
            delete static_cast<State *>(PyCapsule_GetPointer(capsule, STATE_NAME));
        });
        const auto set = [&](const char *name, py::handle value) {
            if (PyObject_GenericSetAttr(self.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
        };
        set("_native", holder);
        set("_guid", new_hex_id(b));
        set("_send_handler", py::none());
        set("loop", py::none());
        set("loop_thread", py::none());
    }, "A new messaging context with no send handler, loop or callables.");

    cls.method(
        "set_send_handler",
        [](py::object self, py::object handler) { self.attr("_send_handler") = handler; },
        py::arg("self"), py::arg("handler"), "Set the callable that ships one request dict to the add-in.");

    cls.method(
        "send_request_sync",
        [b](py::object self, py::object req, py::object timeout) { return send_request_sync(b, self, req, timeout); },
        py::arg("self"), py::arg("req"), py::arg("timeout") = 30.0,
        "Send a request through the send handler and wait for its reply (at most `timeout` seconds).");

    cls.method(
        "send_request_nowait",
        [b](py::object self, py::object req) {
            py::dict checked = pycore::arg_dict(req, "req");
            py::object handler = send_handler_of(self);
            // Nothing waits: the reply, when it comes, finds no pending request and is dropped.
            handler(stamped(b, checked));
        },
        py::arg("self"), py::arg("req"),
        "Send a request through the send handler without waiting for its reply (its reply is dropped).");

    cls.method(
        "on_message",
        [](py::object self, py::object message_arg) {
            py::dict message = pycore::arg_dict(message_arg, "message");
            const Names &n = names();
            py::object request_id = get_entry(message, n.requestId);
            int has_id = PyObject_IsTrue(request_id.ptr());
            if (has_id < 0) throw py::error_already_set();
            if (!has_id || !PyUnicode_Check(request_id.ptr())) return;  // no pending request has such an id
            std::optional<std::string> id = utf8_of(request_id);
            if (!id) return;
            State &st = state_of(self);
            {
                auto lock = lock_detached(st.waiters_m);
                if (st.waiters.find(*id) == st.waiters.end()) return;  // not pending: dropped
            }
            // The reply's fields are read (which may run Python code) with no lock held.
            int ok = PyObject_IsTrue(get_entry(message, n.ok).ptr());
            if (ok < 0) throw py::error_already_set();
            py::object payload;
            if (ok) {
                payload = message;
            } else {
                PyObject *error = nullptr;
                if (pycore::dict_get_item_ref(message.ptr(), n.error, &error) < 0) throw py::error_already_set();
                if (error == nullptr) {
                    payload = py::str("Remote error");
                } else {
                    // An error that is not an object fails here; the request waits for its time-out.
                    py::object err = steal(error);
                    payload = err.attr("get")(py::handle(n.message), py::str("Remote error"));
                }
            }
            std::shared_ptr<Waiter> waiter = take_waiter(st, *id);
            if (!waiter) return;
            complete(*waiter, ok ? Waiter::State::Replied : Waiter::State::Failed, std::move(payload));
        },
        py::arg("self"), py::arg("message"), "Deliver one reply from the add-in to the request it answers.");

    cls.method(
        "reset",
        [b](py::object self) {
            State &st = state_of(self);
            std::unordered_map<std::string, std::shared_ptr<Waiter>> pending;
            std::vector<std::string> order;
            {
                auto lock = lock_detached(st.waiters_m);
                pending.swap(st.waiters);
                order.swap(st.waiter_order);
            }
            for (const std::string &id : order) {
                auto it = pending.find(id);
                if (it != pending.end()) complete(*it->second, Waiter::State::Cancelled, py::object());
            }
            py::object guid = new_hex_id(b);
            self.attr("_guid") = guid;
            std::unordered_map<std::string, Registered> dropped;  // released after the unlock
            {
                auto lock = lock_detached(st.callables_m);
                dropped.swap(st.callables);
                st.next_callable_id = 1;
            }
            // The module's root proxies belong to the module's messaging
            // object; the reset of any other instance leaves them alone.
            py::object module_messaging = b->global_or_null(names().g_messaging);
            if (!module_messaging.is(self)) return;
            for (PyObject *root : {names().g_Context, names().g_Excel}) {
                try {
                    py::object proxy = b->global(root);
                    proxy.attr(py::handle(names()._msg_guid)) = guid;
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
        },
        "Start a new messaging context: cancel pending requests, forget every registered callable "
        "and carry only Context and Excel into the new context.");

    cls.method(
        "register_callable",
        [](py::object self, py::object callable_obj) {
            if (!PyCallable_Check(callable_obj.ptr())) {
                PyErr_Format(PyExc_TypeError, "Object must be callable, got %s", Py_TYPE(callable_obj.ptr())->tp_name);
                throw py::error_already_set();
            }
            py::object guid = self.attr(py::handle(names()._guid));
            py::object prefix = steal(PySequence_GetSlice(guid.ptr(), 0, 8));
            std::string head = "pyfunc_" + py::str(prefix).cast<std::string>() + "_";
            State &st = state_of(self);
            std::string id;
            {
                auto lock = lock_detached(st.callables_m);
                const uint64_t number = st.next_callable_id++;
                id = head + std::to_string(number);
                st.callables[id] = Registered{number, callable_obj};
            }
            return py::str(id);
        },
        py::arg("self"), py::arg("callable_obj"), "Register a callable and return its new id.");

    cls.method(
        "get_callable",
        [](py::object self, py::object callable_id) -> py::object {
            py::str text = pycore::arg_str(callable_id, "callable_id");
            std::optional<std::string> id = utf8_of(text);
            if (!id) return py::none();
            State &st = state_of(self);
            py::object found;
            {
                auto lock = lock_detached(st.callables_m);
                auto it = st.callables.find(*id);
                if (it != st.callables.end()) found = it->second.callable;
            }
            return found ? found : py::none();
        },
        py::arg("self"), py::arg("callable_id"), "Return the callable registered under the id, or None.");

    cls.method(
        "unregister_callable",
        [](py::object self, py::object callable_id) {
            py::str text = pycore::arg_str(callable_id, "callable_id");
            std::optional<std::string> id = utf8_of(text);
            if (!id) return;
            State &st = state_of(self);
            py::object removed;  // released after the unlock
            {
                auto lock = lock_detached(st.callables_m);
                auto it = st.callables.find(*id);
                if (it != st.callables.end()) {
                    removed = std::move(it->second.callable);
                    st.callables.erase(it);
                }
            }
        },
        py::arg("self"), py::arg("callable_id"), "Forget the callable registered under the id.");

    cls.property("waiters", [](py::object self) {
        State &st = state_of(self);
        std::vector<std::pair<std::string, py::object>> snapshot;
        {
            auto lock = lock_detached(st.waiters_m);
            for (const std::string &id : st.waiter_order) {
                auto it = st.waiters.find(id);
                if (it != st.waiters.end()) snapshot.emplace_back(id, it->second->request);
            }
        }
        py::dict out;
        for (auto &[id, request] : snapshot) out[py::str(id)] = request;
        return out;
    }, "The requests waiting for their reply, by request id (a copy).");
    cls.property("_callable_registry", [](py::object self) {
        State &st = state_of(self);
        std::vector<std::pair<uint64_t, std::pair<std::string, py::object>>> snapshot;
        {
            auto lock = lock_detached(st.callables_m);
            for (const auto &[id, entry] : st.callables) snapshot.push_back({entry.number, {id, entry.callable}});
        }
        std::sort(snapshot.begin(), snapshot.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
        py::dict out;
        for (auto &item : snapshot) out[py::str(item.second.first)] = item.second.second;
        return out;
    }, "The registered callables by id, oldest first (a copy).");
    cls.property("_next_callable_id", [](py::object self) {
        State &st = state_of(self);
        uint64_t next;
        {
            auto lock = lock_detached(st.callables_m);
            next = st.next_callable_id;
        }
        return py::int_(next);
    }, "The counter that the next callable id will carry.");
    return cls.build();
}

}  // namespace hostproxy
