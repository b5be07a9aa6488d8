// C++20 coroutines exposed to Python as real coroutine objects.
//
//   pycore::Task<py::object> fetch(py::object self, py::str key) {
//       py::object value = co_await self.attr("lookup")(key);   // any awaitable
//       co_return value;
//   }
//
// A Task<T> returned to Python becomes a coroutine object (its own type, with
// am_await/am_send, send/throw/close, registered as collections.abc.Coroutine),
// so asyncio.create_task, gather, wait_for and run_coroutine_threadsafe take it.
// Inside, `co_await` delegates like `yield from`: a value yielded by the awaited
// iterator (a future) goes up to the event loop, its return value comes back as
// the result, and its exception comes back as py::error_already_set carrying the
// original Python exception. Awaiting another Task<U> from C++ drives its frame
// directly, without a Python object in between.
//
// Rules for coroutine bodies:
//  - parameters by value (never references or views): the frame outlives the call;
//  - no co_await inside a catch block: keep an exception_ptr, await after it, rethrow;
//  - cleanup by RAII: close() destroys the frame, which runs destructors, not handlers;
//  - coroutine "methods" are free functions taking self as their first parameter;
//  - check arguments in the bound (non-coroutine) function before calling the body,
//    so that a refused argument raises before any coroutine object exists.
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

namespace pycore {

namespace py = pybind11;

enum class Step { Yield, Done };

// Something a suspended frame is waiting on.
struct Suspension {
    // Sends `value` (borrowed; nullptr means None) or throws `exc` (a borrowed
    // exception instance) into the awaited object. Yield: *out holds a new
    // reference to the value to pass up. Done: the awaiter holds its outcome.
    // Never throws.
    virtual Step drive(PyObject *value, PyObject *exc, PyObject **out) noexcept = 0;
    virtual void close() noexcept = 0;
    virtual int traverse(visitproc visit, void *arg) = 0;

protected:
    ~Suspension() = default;
};

// Number of coroutine frames alive in this module (the tests count them).
std::atomic<long> &live_frames();

struct PromiseBase {
    PromiseBase() { live_frames().fetch_add(1, std::memory_order_relaxed); }
    virtual ~PromiseBase() {
        Py_XDECREF(yielded);
        live_frames().fetch_sub(1, std::memory_order_relaxed);
    }
    PromiseBase(const PromiseBase &) = delete;
    PromiseBase &operator=(const PromiseBase &) = delete;

    std::coroutine_handle<> handle;
    Suspension *current = nullptr;  // what the frame waits on while suspended
    PyObject *yielded = nullptr;    // value to pass up after a suspension (strong)
    std::exception_ptr error;       // what escaped the body
    bool started = false;

    // Starts the frame, or delivers a value or an exception to what it waits on,
    // and runs it to its next suspension or its end. Never throws.
    Step step(PyObject *value, PyObject *exc, PyObject **out) noexcept;
    // Closes whatever the frame waits on (the frame itself is destroyed by its owner).
    void close_inner() noexcept;
    int traverse(visitproc visit, void *arg) {
        return current != nullptr ? current->traverse(visit, arg) : 0;
    }

    // The finished frame's result as a Python object.
    virtual py::object result_object() = 0;

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

// Sets the Python error indicator from a C++ exception (Python exceptions keep
// their type and instance; others go through pybind11's translators).
void set_python_error(std::exception_ptr ep) noexcept;

// The iterator that `await o` would drive, or nullptr with an exception set.
PyObject *get_awaitable_iter(PyObject *o);

// Wraps a frame (taking ownership of its handle) in a new Python coroutine object.
py::object wrap_frame(PromiseBase *promise);

// Awaiting a Python awaitable.
class PyAwaiter final : public Suspension {
public:
    explicit PyAwaiter(py::object awaitable) : awaitable_(std::move(awaitable)) {}
    PyAwaiter(PyAwaiter &&) = default;

    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        PyObject *out = nullptr;
        if (start(&out) == Step::Done) return false;  // finished at once: no suspension
        PromiseBase &p = h.promise();
        p.current = this;
        p.yielded = out;
        return true;
    }
    py::object await_resume() {
        if (error_) throw py::error_already_set(*error_);
        return std::move(result_);
    }

    Step drive(PyObject *value, PyObject *exc, PyObject **out) noexcept override;
    void close() noexcept override;
    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(iter_.ptr());
        return 0;
    }

private:
    Step start(PyObject **out) noexcept;
    Step settle(PySendResult r, PyObject *res, PyObject **out) noexcept;
    void fail() noexcept;

    py::object awaitable_;
    py::object iter_;
    py::object result_;
    std::optional<py::error_already_set> error_;
};

template <class T = py::object>
class Task;

namespace detail {

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<Task<T>> : std::true_type {};

// C++-only results (a lock guard, say) have no Python form.
template <class T>
struct cpp_only : std::false_type {};

template <class T>
struct ValuePromise : PromiseBase {
    std::optional<T> value;
    template <class V>
    void return_value(V &&v) {
        value.emplace(std::forward<V>(v));
    }
    py::object result_object() override {
        if constexpr (cpp_only<T>::value) {
            throw py::type_error("this coroutine's result has no Python form");
        } else if constexpr (std::is_base_of_v<py::handle, T>) {
            return py::reinterpret_borrow<py::object>(*value);
        } else {
            return py::cast(std::move(*value));
        }
    }
    T take() { return std::move(*value); }
};

template <>
struct ValuePromise<void> : PromiseBase {
    void return_void() noexcept {}
    py::object result_object() override { return py::none(); }
    void take() {}
};

}  // namespace detail

// Awaiting another Task<U> from C++: its frame is driven directly.
template <class U>
class ChildAwaiter final : public Suspension {
public:
    explicit ChildAwaiter(Task<U> task) : task_(std::move(task)) {}
    ChildAwaiter(ChildAwaiter &&) = default;

    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        PyObject *out = nullptr;
        if (task_.promise().step(nullptr, nullptr, &out) == Step::Done) return false;
        PromiseBase &p = h.promise();
        p.current = this;
        p.yielded = out;
        return true;
    }
    U await_resume() {
        auto &p = task_.promise();
        if (p.error) std::rethrow_exception(p.error);
        return p.take();
    }

    Step drive(PyObject *value, PyObject *exc, PyObject **out) noexcept override {
        return task_.promise().step(value, exc, out);
    }
    void close() noexcept override { task_.promise().close_inner(); }
    int traverse(visitproc visit, void *arg) override { return task_.promise().traverse(visit, arg); }

private:
    Task<U> task_;
};

template <class T>
class [[nodiscard]] Task {
public:
    using value_type = T;

    struct promise_type : detail::ValuePromise<T> {
        Task get_return_object() noexcept {
            auto h = std::coroutine_handle<promise_type>::from_promise(*this);
            this->handle = h;
            return Task(h);
        }
        template <class A>
        auto await_transform(A &&a) {
            using D = std::remove_cvref_t<A>;
            if constexpr (detail::is_task<D>::value) {
                return ChildAwaiter<typename D::value_type>(std::move(a));
            } else if constexpr (std::is_convertible_v<D, py::object>) {
                return PyAwaiter(py::object(std::forward<A>(a)));
            } else {
                static_assert(std::is_convertible_v<D, py::object>,
                              "co_await takes a Python awaitable or a pycore::Task");
            }
        }
    };
    using handle_type = std::coroutine_handle<promise_type>;

    Task(Task &&o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task &operator=(Task &&o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    ~Task() {
        if (h_) h_.destroy();
    }

    promise_type &promise() { return h_.promise(); }

    // Hands the frame to a new Python coroutine object.
    py::object to_python() && {
        handle_type h = std::exchange(h_, {});
        return wrap_frame(&h.promise());
    }

private:
    explicit Task(handle_type h) : h_(h) {}
    handle_type h_;
};

// asyncio.get_running_loop(), looked up once.
py::object get_running_loop();

// One step of `async for`: the next item, or an empty optional at the end.
Task<std::optional<py::object>> anext(py::object aiterator);

// `async with lock:` — co_await acquire(lock) gives a guard that releases the
// lock when it goes out of scope, also when the frame is cancelled or closed.
class LockGuard {
public:
    LockGuard() = default;
    explicit LockGuard(py::object lock) : lock_(std::move(lock)) {}
    LockGuard(LockGuard &&o) noexcept = default;
    LockGuard &operator=(LockGuard &&o) noexcept {
        if (this != &o) {
            release();
            lock_ = std::move(o.lock_);
        }
        return *this;
    }
    ~LockGuard() { release(); }
    void release() noexcept;

private:
    py::object lock_;
};

namespace detail {
template <>
struct cpp_only<LockGuard> : std::true_type {};
template <>
struct cpp_only<std::optional<py::object>> : std::true_type {};
}  // namespace detail

Task<LockGuard> acquire(py::object lock);

// Runs fn() on a pool (an executor, or None for the loop's default) with the GIL
// released; returns the loop's future for co_await. fn must not touch Python.
template <class F>
py::object run_in_executor(py::handle executor, F fn) {
    using R = std::invoke_result_t<F &>;
    py::cpp_function call([fn = std::move(fn)]() mutable -> py::object {
        if constexpr (std::is_void_v<R>) {
            {
                py::gil_scoped_release nogil;
                fn();
            }
            return py::none();
        } else {
            std::optional<R> r;
            {
                py::gil_scoped_release nogil;
                r.emplace(fn());
            }
            return py::cast(std::move(*r));
        }
    });
    return get_running_loop().attr("run_in_executor")(executor, call);
}

}  // namespace pycore

namespace pybind11::detail {

// A Task returned from a bound function becomes a Python coroutine object.
template <class T>
struct type_caster<pycore::Task<T>> {
    static constexpr auto name = const_name("collections.abc.Coroutine");
    static handle cast(pycore::Task<T> &&task, return_value_policy, handle) {
        return std::move(task).to_python().release();
    }
};

}  // namespace pybind11::detail
