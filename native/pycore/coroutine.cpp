/*
 * Runs C++20 coroutine frames as Python coroutine objects. A Python `send`, `throw`, `__next__` or
 * `am_send` enters `coro_send_impl`, which guards against re-entry with the object's `running`
 * flag and calls `PromiseBase::step`. That step either resumes the frame or forwards the value or
 * exception to the `Suspension` the frame waits on: a `PyAwaiter` delegating to a Python iterator
 * like `yield from`, or a child frame. The shared state is the promise's `started`, `current`,
 * `yielded` and `error`. A frame begins suspended, must first receive None, and is destroyed by
 * its owning object once it finishes, fails or is closed.
 */
#include "pycore/coroutine.hpp"

#include <structmember.h>

#include <pybind11/detail/exception_translation.h>

#include "pycore/pycore.hpp"

namespace pycore {

// A function-local static, so the counter is initialised on first use, whatever order static
// objects are built in.
std::atomic<long> &live_frames() {
    static std::atomic<long> count{0};
    return count;
}

// ---------------------------------------------------------------------------
// Errors

void set_python_error(std::exception_ptr ep) noexcept {
    // Rethrowing is the only way to dispatch on the stored exception's type.
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        try {
            // Rethrows the current exception through pybind11's registered translators; if none
            // matches, it rethrows again and the fallback below sets a SystemError.
            py::detail::try_translate_exceptions();
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "unknown C++ exception escaped a coroutine");
        }
    }
}

// A StopIteration escaping a coroutine becomes RuntimeError (as in Python).
static void replace_stop_iteration() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    // `value` arrives with one reference. The extra `Py_INCREF` gives two, because `SetCause` and
    // `SetContext` each steal one.
    PyObject *value = fetch_exception();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject *replacement = fetch_exception();
    Py_INCREF(value);
    PyException_SetCause(replacement, value);  // steals
    PyException_SetContext(replacement, value);  // steals
    restore_exception(replacement);
}

// `value` is borrowed. If building the StopIteration instance fails, the error from that call
// stays set instead.
static void set_stop_iteration(PyObject *value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // Wrap explicitly: a tuple or an exception must not be unpacked or raised.
    PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (e != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, e);
        Py_DECREF(e);
    }
}

// ---------------------------------------------------------------------------
// Awaitables

static bool is_iterable_coroutine_gen(PyObject *o) {
    // Matches generators flagged `CO_ITERABLE_COROUTINE`, as `types.coroutine` produces. Any
    // failure to read `gi_code` counts as no match.
    if (!PyGen_CheckExact(o)) return false;
    PyObject *code = PyObject_GetAttrString(o, "gi_code");
    if (code == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool yes = PyCode_Check(code) && (reinterpret_cast<PyCodeObject *>(code)->co_flags & CO_ITERABLE_COROUTINE);
    Py_DECREF(code);
    return yes;
}

// Native coroutines and flagged generators are their own iterators. Anything else needs
// `am_await`, which must return an iterator that is not itself a coroutine. The result is a new
// reference.
PyObject *get_awaitable_iter(PyObject *o) {
    if (PyCoro_CheckExact(o) || is_iterable_coroutine_gen(o)) return Py_NewRef(o);
    PyTypeObject *t = Py_TYPE(o);
    if (t->tp_as_async != nullptr && t->tp_as_async->am_await != nullptr) {
        PyObject *res = t->tp_as_async->am_await(o);
        if (res == nullptr) return nullptr;
        if (PyCoro_CheckExact(res) || is_iterable_coroutine_gen(res)) {
            Py_DECREF(res);
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
            return nullptr;
        }
        if (!PyIter_Check(res)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(res)->tp_name);
            Py_DECREF(res);
            return nullptr;
        }
        return res;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
    return nullptr;
}

// Moves the pending Python exception into `error_`. If capturing it throws, the indicator is
// cleared so nothing stays set behind a noexcept call.
void PyAwaiter::fail() noexcept {
    try {
        error_.emplace();
    } catch (...) {
        PyErr_Clear();
    }
}

Step PyAwaiter::start(PyObject **out) noexcept {
    PyObject *it = get_awaitable_iter(awaitable_.ptr());
    // Dropping the awaitable early means the awaiter keeps only the iterator alive while
    // suspended.
    awaitable_ = py::object();  // the iterator holds what it needs
    if (it == nullptr) {
        fail();
        return Step::Done;
    }
    iter_ = py::reinterpret_steal<py::object>(it);
    PyObject *res = nullptr;
    // The first send into an iterator must be None, matching what `await` does.
    PySendResult r = PyIter_Send(it, Py_None, &res);  // before reading res
    return settle(r, res, out);
}

// On NEXT, ownership of `res` passes to `*out`. On RETURN, it passes to `result_`. On ERROR, the
// pending exception is captured for `await_resume` to rethrow.
Step PyAwaiter::settle(PySendResult r, PyObject *res, PyObject **out) noexcept {
    switch (r) {
        case PYGEN_NEXT:
            *out = res;
            return Step::Yield;
        case PYGEN_RETURN:
            result_ = py::reinterpret_steal<py::object>(res);
            iter_ = py::object();
            return Step::Done;
        default:
            iter_ = py::object();
            fail();
            return Step::Done;
    }
}

Step PyAwaiter::drive(PyObject *value, PyObject *exc, PyObject **out) noexcept {
    if (exc == nullptr) {
        PyObject *res = nullptr;
        PySendResult r = PyIter_Send(iter_.ptr(), value != nullptr ? value : Py_None, &res);
        return settle(r, res, out);
    }
    // Only iterators with a `throw` method can receive the exception. Otherwise it is raised at
    // this await and captured like any other failure.
    PyObject *thrower = PyObject_GetAttrString(iter_.ptr(), "throw");
    if (thrower == nullptr) {
        // Nothing to throw into: the exception lands at our own await.
        PyErr_Clear();
        iter_ = py::object();
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
        fail();
        return Step::Done;
    }
    // A value returned by `throw` means the inner iterator caught the exception and yielded again,
    // so the frame stays suspended.
    PyObject *res = PyObject_CallOneArg(thrower, exc);
    Py_DECREF(thrower);
    if (res != nullptr) {
        *out = res;
        return Step::Yield;
    }
    iter_ = py::object();
    // A StopIteration from `throw` means the inner iterator finished by returning. Its `value`
    // attribute becomes this await's result, or None when there is no exception object.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *val = fetch_exception();
        PyObject *v = val != nullptr ? PyObject_GetAttrString(val, "value") : Py_NewRef(Py_None);
        Py_XDECREF(val);
        if (v == nullptr) {
            fail();
            return Step::Done;
        }
        result_ = py::reinterpret_steal<py::object>(v);
        return Step::Done;
    }
    fail();
    return Step::Done;
}

void PyAwaiter::close() noexcept {
    if (!iter_) return;
    // Moving `iter_` out first makes a repeated call return at once. A failing `close` is reported
    // as unraisable because this method cannot propagate it.
    py::object it = std::move(iter_);
    PyObject *closer = PyObject_GetAttrString(it.ptr(), "close");
    if (closer == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject *res = PyObject_CallNoArgs(closer);
    Py_DECREF(closer);
    if (res == nullptr)
        PyErr_WriteUnraisable(it.ptr());
    else
        Py_DECREF(res);
}

// ---------------------------------------------------------------------------
// Frames

Step PromiseBase::step(PyObject *value, PyObject *exc, PyObject **out) noexcept {
    // The first step resumes from `initial_suspend`. Later steps go to the current suspension, and
    // the frame resumes only once that suspension is Done, so `await_resume` can read its outcome.
    if (!started) {
        started = true;
        handle.resume();
    } else {
        Suspension *s = current;
        if (s->drive(value, exc, out) == Step::Yield) return Step::Yield;
        current = nullptr;
        handle.resume();
    }
    // If the frame is not done, it suspended on a new awaiter whose `await_suspend` stored a new
    // reference in `yielded`. That reference passes to `*out`.
    if (handle.done()) return Step::Done;
    *out = yielded;
    yielded = nullptr;
    return Step::Yield;
}

void PromiseBase::close_inner() noexcept {
    if (current != nullptr) {
        Suspension *s = current;
        // `current` is cleared before `close` so nothing can reach the suspension being closed.
        current = nullptr;
        s->close();
    }
}

// ---------------------------------------------------------------------------
// The Python coroutine object

namespace {

// `running` is 1 only while some call has entered via `enter`. `weakrefs` is the slot that
// `__weaklistoffset__` points at.
struct CoroObject {
    PyObject_HEAD
    PromiseBase *promise;  // nullptr once finished or closed
    PyObject *weakrefs;
    std::atomic<int> running;
};

PyTypeObject *coro_type();

void destroy_frame(CoroObject *self) noexcept {
    PromiseBase *p = self->promise;
    if (p == nullptr) return;
    // `promise` is nulled first so later calls see a finished coroutine. `handle.destroy()` also
    // destroys the promise, which releases `yielded` and decrements `live_frames`.
    self->promise = nullptr;
    p->close_inner();
    p->handle.destroy();  // runs the destructors of the frame's locals
}

bool enter(CoroObject *self) {
    int expected = 0;
    // The compare-exchange from 0 to 1 makes a nested or concurrent send raise instead of resuming
    // a frame that is already running.
    if (!self->running.compare_exchange_strong(expected, 1)) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

PySendResult coro_send_impl(CoroObject *self, PyObject *value, PyObject *exc, PyObject **result) {
    *result = nullptr;
    if (!enter(self)) return PYGEN_ERROR;
    PromiseBase *p = self->promise;
    // A finished coroutine re-raises a thrown exception as is. A send or `next` raises
    // RuntimeError.
    if (p == nullptr) {
        self->running.store(0);
        if (exc != nullptr)
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
        else
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    // Throwing into an unstarted frame destroys it without running the body. A non-None send is
    // refused, but the frame is kept.
    if (!p->started) {
        if (exc != nullptr) {
            destroy_frame(self);
            self->running.store(0);
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
            return PYGEN_ERROR;
        }
        if (value != nullptr && value != Py_None) {
            self->running.store(0);
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
    }
    PyObject *out = nullptr;
    Step s = p->step(value, exc, &out);
    if (s == Step::Yield) {
        self->running.store(0);
        *result = out;
        return PYGEN_NEXT;
    }
    PySendResult r = PYGEN_ERROR;
    // `result_object` may throw, for instance TypeError for a C++-only result type, and that throw
    // is turned into the Python error.
    if (p->error) {
        set_python_error(p->error);
        replace_stop_iteration();
    } else {
        try {
            *result = p->result_object().release().ptr();
            r = PYGEN_RETURN;
        } catch (...) {
            set_python_error(std::current_exception());
        }
    }
    // `ErrorKept` holds the exception aside while frame-local destructors, such as a `LockGuard`
    // release, run Python code that could otherwise clear or replace it.
    if (r == PYGEN_ERROR) {
        // Keep the error while the frame's destructors run.
        ErrorKept kept;
        destroy_frame(self);
    } else {
        destroy_frame(self);
    }
    // `running` is cleared only after destruction, so nothing can re-enter a frame while it is
    // being destroyed.
    self->running.store(0);
    return r;
}

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **result) {
    return coro_send_impl(reinterpret_cast<CoroObject *>(self), arg, nullptr, result);
}

// Adapts a `PySendResult` to the iterator protocol. RETURN becomes StopIteration carrying the
// value, and `res` is released. ERROR returns nullptr with the exception already set.
PyObject *finish_call(PySendResult r, PyObject *res) {
    if (r == PYGEN_NEXT) return res;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(res);
        Py_DECREF(res);
    }
    return nullptr;
}

PyObject *coro_iternext(PyObject *self) {
    PyObject *res = nullptr;
    PySendResult r = coro_send_impl(reinterpret_cast<CoroObject *>(self), Py_None, nullptr, &res);
    // A return value of None needs no StopIteration instance.
    if (r == PYGEN_RETURN && res == Py_None) {
        // Plain exhaustion: no StopIteration instance needed.
        Py_DECREF(res);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    return finish_call(r, res);
}

PyObject *coro_send(PyObject *self, PyObject *value) {
    PyObject *res = nullptr;
    PySendResult r = coro_send_impl(reinterpret_cast<CoroObject *>(self), value, nullptr, &res);
    return finish_call(r, res);
}

// Accepts `(type)`, `(type, value)` or `(type, value, tb)`. For example, `throw(ValueError, "x")`
// calls `ValueError("x")`, while `throw(ValueError, ValueError("x"))` reuses the given instance.
PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    PyObject *tb = nargs > 2 ? args[2] : Py_None;
    PyObject *exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject *>(typ)))
            exc = Py_NewRef(val);
        else if (val == Py_None)
            exc = PyObject_CallNoArgs(typ);
        else
            exc = PyObject_CallOneArg(typ, val);
        if (exc == nullptr) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None) {
        if (!PyTraceBack_Check(tb)) {
            Py_DECREF(exc);
            PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
            return nullptr;
        }
        PyException_SetTraceback(exc, tb);
    }
    PyObject *res = nullptr;
    PySendResult r = coro_send_impl(reinterpret_cast<CoroObject *>(self), nullptr, exc, &res);
    // `coro_send_impl` only borrows `exc`, so the reference made here is released afterwards.
    Py_DECREF(exc);
    return finish_call(r, res);
}

// Destroys the frame, which runs its locals' destructors. No exception is raised inside the body.
// Closing a finished coroutine does nothing, and closing a running one raises ValueError.
PyObject *coro_close(PyObject *self, PyObject *) {
    auto *c = reinterpret_cast<CoroObject *>(self);
    if (!enter(c)) return nullptr;
    destroy_frame(c);
    c->running.store(0);
    Py_RETURN_NONE;
}

// The object is its own await iterator, the way native coroutines are.
PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

PyObject *coro_get_running(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<CoroObject *>(self)->running.load() != 0);
}

PyObject *coro_get_suspended(PyObject *self, void *) {
    auto *c = reinterpret_cast<CoroObject *>(self);
    // Suspended means started, not yet finished or closed, and not currently running.
    return PyBool_FromLong(c->promise != nullptr && c->promise->started && c->running.load() == 0);
}

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type must visit their type. Beyond that, this reaches `yielded` and,
    // through the chain of suspensions, the innermost awaited iterator.
    Py_VISIT(Py_TYPE(self));
    auto *c = reinterpret_cast<CoroObject *>(self);
    if (c->promise != nullptr) {
        Py_VISIT(c->promise->yielded);
        return c->promise->traverse(visit, arg);
    }
    return 0;
}

int coro_clear(PyObject *self) {
    auto *c = reinterpret_cast<CoroObject *>(self);
    // A running frame is left alone, since destroying it would free the frame while it executes.
    if (c->running.load() == 0) destroy_frame(c);
    return 0;
}

void coro_dealloc(PyObject *self) {
    auto *c = reinterpret_cast<CoroObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    // Untracking comes first so the collector never visits a half-destroyed object.
    PyObject_GC_UnTrack(self);
    if (c->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    {
        ErrorKept kept;
        destroy_frame(c);
    }
    // `running` was built by placement new in `wrap_frame` on `tp_alloc` memory, so its destructor
    // is called explicitly.
    c->running.~atomic();
    tp->tp_free(self);
    // Each instance of a heap type owns a reference to its type.
    Py_DECREF(tp);
}

// `coro_throw` is cast through a generic function pointer to fit `PyCFunction`. `METH_FASTCALL`
// makes the interpreter call it with an argument array.
PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(value) -> the next yielded value, or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value) -> raise an exception inside the coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> destroy the suspended frame, running its cleanup."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With `PyType_FromSpec`, this member tells the type where the weak-reference list lives.
PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Registering with `collections.abc.Coroutine` makes isinstance checks against it accept these
// objects. GC support is required because the frame can hold Python references.
PyTypeObject *make_coro_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(coro_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(coro_clear)},
        {Py_am_await, reinterpret_cast<void *>(coro_await)},
        {Py_am_send, reinterpret_cast<void *>(coro_am_send)},
        {Py_tp_iternext, reinterpret_cast<void *>(coro_iternext)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, coro_members},
        {Py_tp_doc, const_cast<char *>("A coroutine implemented in C++.")},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "qelvora_master.Coroutine",
        sizeof(CoroObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        slots,
    };
    PyObject *type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(type));
    return reinterpret_cast<PyTypeObject *>(type);
}

// `call_once_and_store_result` builds the type once, even under concurrent first calls, and it is
// never freed.
PyTypeObject *coro_type() {
    // Created once per module and kept for the life of the process.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyTypeObject *> storage;
    return storage.call_once_and_store_result([] { return make_coro_type(); }).get_stored();
}

}  // namespace

py::object wrap_frame(PromiseBase *promise) {
    PyTypeObject *tp = coro_type();
    // `tp_alloc` returns a new, zero-filled reference. On failure, the frame is destroyed here
    // because the caller has already given up its handle.
    auto *c = reinterpret_cast<CoroObject *>(tp->tp_alloc(tp, 0));
    if (c == nullptr) {
        promise->handle.destroy();
        throw py::error_already_set();
    }
    c->promise = promise;
    c->weakrefs = nullptr;
    new (&c->running) std::atomic<int>(0);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(c));
}

// ---------------------------------------------------------------------------
// Helpers

py::object get_running_loop() {
    // The function object is looked up once but called on each use. Without a running loop, the
    // call raises.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::module_::import("asyncio").attr("get_running_loop"); })
        .get_stored()();
}

// `__anext__` is called before any suspension, so an error there propagates directly. Only
// StopAsyncIteration becomes an empty optional; other errors are rethrown.
Task<std::optional<py::object>> anext(py::object aiterator) {
    py::object awaitable = aiterator.attr("__anext__")();
    std::optional<py::object> item;
    try {
        item = co_await awaitable;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_StopAsyncIteration)) throw;
    }
    co_return item;
}

void LockGuard::release() noexcept {
    if (!lock_) return;
    // Moving the lock out makes further calls, including the destructor after a move, do nothing.
    // `ErrorKept` lets the release run while an exception is pending.
    py::object lock = std::move(lock_);
    ErrorKept kept;
    PyObject *res = PyObject_CallMethod(lock.ptr(), "release", nullptr);
    if (res == nullptr)
        PyErr_WriteUnraisable(lock.ptr());
    else
        Py_DECREF(res);
}

// The guard is created only after `acquire` completes. If the wait fails or is cancelled, no
// release is attempted for a lock that was never held.
Task<LockGuard> acquire(py::object lock) {
    co_await lock.attr("acquire")();
    co_return LockGuard(std::move(lock));
}

// Creating the type at import registers it with `collections.abc` before any Task is returned.
void init_module(py::module_ &) { (void)coro_type(); }

}  // namespace pycore
