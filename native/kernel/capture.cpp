// Output capture: the StreamCapture stream of one call, and the routing pair
// that keeps the output of calls running at the same time apart (output.hpp).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kernel/output.hpp"

namespace kernel::output {

struct Route {
    unsigned long thread = 0;  // the thread that owns this capture
    py::object out, err;
    unsigned long long serial = 0;  // names the capture to the threads its call starts
    py::object marker_token;        // undoes the call's mark in its thread's context
    // Writes into this capture under way (chosen as their target, their
    // message not queued yet), and whether the capture has ended for them.
    // A write is counted under the registry lock while the route is listed,
    // and uncounted under `flight`, which guards `ended`. No Python runs
    // while `flight` is held, and no thread waits for it holding the GIL.
    std::mutex flight;
    std::condition_variable landed;
    std::atomic<int> writers{0};
    bool ended = false;
};

// One write through the routing pair, from the choice of its target until
// the target's write returns (for a call's capture: its message queued).
struct Writing {
    std::shared_ptr<Route> route;  // the call's capture it writes into; null for the console
    bool refused = false;          // the call ended before the write's message was queued
    Writing *outer = nullptr;      // the write this one runs inside of, on the same thread
};

namespace {

// Python objects made at import; leaked on purpose.
struct Objects {
    py::object StreamCapture;
    py::object StringIO;
    py::object TextIOBase_init;
    py::object router_out, router_err;  // the routing pair
    py::object current_thread;          // threading.current_thread
    py::object thread_start;            // threading.Thread.start as it was
    py::str parent_attr;                // the attribute that names a thread's starting capture
    py::object marker;                  // the context variable that names the call a context works for
    py::object kept_in;                 // what sys.stdin is while the kernel runs calls (set_standard_streams)
};
Objects *objects = nullptr;

std::atomic<unsigned long long> next_serial{1};

// The live captures. `mutex` guards every field; no Python runs while it is
// held (copying a py::object only increments a count). Putting the routing
// pair in place, taking it away and changing the saved streams are Python
// calls, so they happen outside the lock while `busy` makes other captures
// wait for them.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    bool busy = false;
    std::vector<std::shared_ptr<Route>> routes;  // in start order
    py::object base_out, base_err;               // what the routing pair replaced
    // The streams the kernel installed for good (set_standard_streams): once
    // set, they are what comes back when the last capture ends, whatever user
    // code left in sys.stdout and sys.stderr while no call ran.
    py::object kept_out, kept_err;
};
Registry *registry = new Registry();  // leaked on purpose

// The thread of the kernel's event loop (0 before the first connection). It
// runs the kernel's own work, never a call, so what it writes goes to the
// saved streams, never into a call's capture.
std::atomic<unsigned long> loop_thread{0};

// Takes the registry lock; waits with the GIL released when another thread holds it.
std::unique_lock<std::mutex> lock_registry() {
    std::unique_lock<std::mutex> lock(registry->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        py::gil_scoped_release nogil;
        lock.lock();
    }
    return lock;
}

// Runs `change` (under the lock, no Python) once no transition is under way;
// returns whether it started one (then the caller ends it with done()).
template <class F>
bool when_idle(F change) {
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lock(registry->mutex);
    registry->changed.wait(lock, [] { return !registry->busy; });
    registry->busy = change();
    return registry->busy;
}

void done() {
    auto lock = lock_registry();
    registry->busy = false;
    registry->changed.notify_all();
}

// The serial of the capture the calling thread owns (its most recent), or 0.
unsigned long long own_serial(unsigned long me) {
    auto lock = lock_registry();
    const auto &routes = registry->routes;
    auto own = std::find_if(routes.rbegin(), routes.rend(), [me](const auto &r) { return r->thread == me; });
    return own != routes.rend() ? (*own)->serial : 0;
}

// The capture that started the calling thread's chain of threads, as recorded
// by Thread.start (0: a thread no call started).
unsigned long long parent_serial() {
    py::object thread = objects->current_thread();
    py::object parent = py::getattr(thread, objects->parent_attr, py::none());
    return parent.is_none() ? 0 : parent.cast<unsigned long long>();
}

// The capture of the call that the current context works for (0: none).
//
// A call marks its own context while it runs, and the mark travels with the
// work the call hands to other threads: wherever the standard library runs
// work in a copy of the handing code's context (asyncio's tasks and
// callbacks, run_coroutine_threadsafe, call_soon_threadsafe, to_thread) and
// wherever a library does the same (contextvars.copy_context().run). The
// hand-overs that copy no context (a thread pool's task, see handed_over)
// mark the task's context while it runs.
unsigned long long marked_serial() {
    PyObject *value = nullptr;
    if (PyContextVar_Get(objects->marker.ptr(), nullptr, &value) != 0) {
        PyErr_Clear();
        return 0;
    }
    if (value == nullptr) return 0;
    const unsigned long long serial = PyLong_AsUnsignedLongLong(value);
    Py_DECREF(value);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return serial;
}

// Marks the current context as working for the capture `serial`; the token
// that undoes it.
py::object mark_context(unsigned long long serial) {
    py::int_ value(serial);
    PyObject *token = PyContextVar_Set(objects->marker.ptr(), value.ptr());
    if (token == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(token);
}

// Undoes a mark. A token of another context (a capture begun and ended in
// different contexts) undoes nothing; an exception under way stays.
void unmark_context(py::object &token) noexcept {
    if (!token) return;
    py::error_scope under_way;
    if (PyContextVar_Reset(objects->marker.ptr(), token.ptr()) != 0) PyErr_Clear();
    token = py::object();
}

// The call whose work the calling thread (not owning a capture) does: the
// call its context works for, else the call that started the thread. A
// context that works for a call that has ended writes to the console, also
// in a thread that a live call started. The kernel's event-loop thread works
// for none, also in a task that a call handed it (a message it sends).
unsigned long long worked_for() {
    if (PyThread_get_thread_ident() == loop_thread.load(std::memory_order_relaxed)) return 0;
    const unsigned long long marked = marked_serial();
    return marked != 0 ? marked : parent_serial();
}

// The call the calling thread works for: its own capture, else worked_for().
unsigned long long causing_serial() {
    unsigned long long serial = own_serial(PyThread_get_thread_ident());
    return serial != 0 ? serial : worked_for();
}

// How long the end of a capture waits for the writes into it under way: the
// outbox's stall guard lets a waiting writer through after as long without
// movement, so a writer still waiting after this waits behind a socket that
// takes nothing, or on something else than the outbox.
constexpr auto WRITERS_LIMIT = std::chrono::seconds(2);

// The write the calling thread is making into a call's capture through the
// routing pair (innermost first), or null.
thread_local Writing *current_writing = nullptr;

// The object a write to the routing pair's `err`/`out` stream goes to:
//  - the writing thread's own capture;
//  - for a thread whose context works for a call (a task that a call handed
//    to a pool, a coroutine a call handed to another thread's loop), that
//    call's capture while it runs, and the saved streams once it has ended;
//  - for a thread that a call started (or a thread such a thread started),
//    the same for that call: a thread that outlives its call, or a pool
//    thread that one call started and another gives a task, never writes
//    into another call;
//  - for any other thread, and for the kernel's event-loop thread, the saved
//    streams: output that no call caused goes to the console.
// Counts a write into `route`, under the registry lock: the capture's end,
// which takes the route out under that lock, then waits for the write.
void count_writer(const std::shared_ptr<Route> &route) { route->writers.fetch_add(1); }

// Takes `route.flight`; waits for it with the GIL released when another
// thread holds it.
std::unique_lock<std::mutex> lock_flight(Route &route) {
    std::unique_lock<std::mutex> hold(route.flight, std::try_to_lock);
    if (!hold.owns_lock()) {
        py::gil_scoped_release nogil;
        hold.lock();
    }
    return hold;
}

py::object target_for(bool err, std::shared_ptr<Route> *route = nullptr) {
    const unsigned long me = PyThread_get_thread_ident();
    const bool loop = me == loop_thread.load(std::memory_order_relaxed);
    py::object target;
    bool owned = false;
    {
        auto lock = lock_registry();
        const auto &routes = registry->routes;
        auto own = std::find_if(routes.rbegin(), routes.rend(), [me](const auto &r) { return r->thread == me; });
        if (own != routes.rend()) {
            target = err ? (*own)->err : (*own)->out;
            if (route) count_writer(*route = *own);
            owned = true;
        } else if (routes.empty() || loop) {
            target = err ? registry->base_err : registry->base_out;  // the loop, or a stray reference to the pair
            owned = true;
        }
    }
    if (!owned) {
        const unsigned long long parent = worked_for();  // Python: outside the lock
        auto lock = lock_registry();
        const auto &routes = registry->routes;
        const std::shared_ptr<Route> *chosen = nullptr;
        if (parent != 0) {
            auto it = std::find_if(routes.begin(), routes.end(), [parent](const auto &r) { return r->serial == parent; });
            if (it != routes.end()) chosen = &*it;
        }
        if (chosen != nullptr) {
            target = err ? (*chosen)->err : (*chosen)->out;
            if (route) count_writer(*route = *chosen);
        } else
            target = err ? registry->base_err : registry->base_out;
    }
    if (!target) target = state().sys.attr(err ? "__stderr__" : "__stdout__");
    return target;
}

// Makes `writing` the calling thread's current write while it lives; at its
// end the write no longer counts for its capture.
class Current {
public:
    explicit Current(Writing &writing) : writing_(writing) {
        writing_.outer = current_writing;
        current_writing = &writing_;
    }
    ~Current() {
        current_writing = writing_.outer;
        if (!writing_.route) return;
        Route &route = *writing_.route;
        {
            std::unique_lock<std::mutex> hold = lock_flight(route);
            route.writers.fetch_sub(1);
        }
        route.landed.notify_all();
    }
    Current(const Current &) = delete;
    Current &operator=(const Current &) = delete;

private:
    Writing &writing_;
};

// A write to the routing pair's `err`/`out` stream. A write into a call's
// capture counts for that capture until it returns, so that the call's end
// waits for its message to be queued; a write whose call ended first (the
// end waited no longer) goes to the console instead, as what the call's
// threads write from then on.
py::object write_routed(bool err, const py::object &text) {
    Writing writing;
    {
        Current current(writing);  // uncounts the write however it ends
        py::object target = target_for(err, &writing.route);
        py::object written = target.attr("write")(text);
        if (!writing.refused) return written;
    }
    py::object console;
    {
        auto lock = lock_registry();
        console = err ? registry->base_err : registry->base_out;
    }
    if (!console) console = state().sys.attr(err ? "__stderr__" : "__stdout__");
    return console.attr("write")(text);
}

// Waits (detached) for the writes into an ended capture that are under way,
// at most WRITERS_LIMIT, then marks it ended: a write still under way then
// queues nothing for the call. The kernel's loop never waits: the outbox's
// writers wait for it. Writes the ending thread itself is making into the
// capture (code run inside a write) are not waited for.
void wait_for_writers(const std::shared_ptr<Route> &route) noexcept {
    // Writes are counted only while the route is listed: none under way now, none to come.
    if (route->writers.load() == 0) return;
    int own = 0;
    for (Writing *w = current_writing; w != nullptr; w = w->outer)
        if (w->route == route) ++own;
    const bool waits = PyThread_get_thread_ident() != loop_thread.load(std::memory_order_relaxed);
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> hold(route->flight);
    if (waits) route->landed.wait_for(hold, WRITERS_LIMIT, [&] { return route->writers.load() <= own; });
    route->ended = true;
}

bool is_err_router(const py::object &self) { return self.is(objects->router_err); }

bool is_router(const py::object &stream) { return stream.is(objects->router_out) || stream.is(objects->router_err); }

// Gives sys.stdin back the stream the kernel installed (set_standard_streams),
// whatever code left there: a stdin that a call replaced, closed or deleted
// is the kernel's again for the next call.
void restore_stdin() {
    if (objects->kept_in) state().sys.attr("stdin") = objects->kept_in;
}

// Saves sys.stdout and sys.stderr and puts the routing pair in their place.
// A stream that is one of the pair is never saved (routing to itself): code
// that saved the pair during an earlier call and put it back after that call
// had ended (a user's thread leaving redirect_stdout late) leaves the
// streams saved then as the ones to restore.
void install() {
    py::object sys = state().sys;
    py::object out = sys.attr("stdout");
    py::object err = sys.attr("stderr");
    sys.attr("stdout") = objects->router_out;
    sys.attr("stderr") = objects->router_err;
    auto lock = lock_registry();
    if (registry->kept_out) {
        out = registry->kept_out;
        err = registry->kept_err;
    }
    if (!is_router(out)) std::swap(registry->base_out, out);
    if (!is_router(err)) std::swap(registry->base_err, err);
    lock.unlock();
    // `out` and `err` hold the previous saved streams (or the pair), dropped here, unlocked.
    restore_stdin();
}

// Gives sys.stdout and sys.stderr back the saved streams. Like the end of a
// plain redirection, this also undoes an assignment made while captures ran.
void remove() {
    py::object out, err;
    {
        auto lock = lock_registry();
        out = registry->base_out;
        err = registry->base_err;
    }
    py::object sys = state().sys;
    sys.attr("stdout") = out;
    sys.attr("stderr") = err;
    restore_stdin();
}

// os.register_at_fork(after_in_child=...): a process forked from a call (a
// multiprocessing fork context's Pool or Process) has no event loop and none
// of the kernel's other threads, so the routing starts afresh there and its
// output goes to the process's real standard streams, as under plain Python.
// A pool thread that forked would otherwise be joined by itself at the
// child's exit (concurrent.futures joins every pool thread it knows), which
// raises and turns the child's exit code into 1.
void after_fork_in_child() {
    registry = new Registry();  // the old lock may be held by a thread that does not exist here; leaked
    loop_thread.store(0, std::memory_order_relaxed);
    py::object sys = state().sys;
    sys.attr("stdout") = sys.attr("__stdout__");
    sys.attr("stderr") = sys.attr("__stderr__");
    try {
        py::module_::import("concurrent.futures.thread").attr("_threads_queues").attr("clear")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace

Capture::Capture(py::object out, py::object err)
    : route_(std::make_shared<Route>()) {
    route_->thread = PyThread_get_thread_ident();
    route_->out = std::move(out);
    route_->err = std::move(err);
    route_->serial = next_serial.fetch_add(1);
    const std::shared_ptr<Route> &route = route_;
    route_->marker_token = mark_context(route_->serial);
    const bool first = when_idle([&route] {
        registry->routes.push_back(route);
        return registry->routes.size() == 1;
    });
    if (!first) return;
    try {
        install();
    } catch (...) {
        {
            auto lock = lock_registry();
            registry->routes.clear();
        }
        done();
        unmark_context(route_->marker_token);
        route_.reset();
        throw;
    }
    done();
}

void Capture::end() noexcept {
    if (!route_) return;
    unmark_context(route_->marker_token);
    const std::shared_ptr<Route> &route = route_;
    const bool last = when_idle([&route] {
        auto &routes = registry->routes;
        routes.erase(std::remove(routes.begin(), routes.end(), route), routes.end());
        return routes.empty();
    });
    if (last) {
        try {
            remove();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("restoring sys.stdout and sys.stderr after a capture");
        } catch (...) {
        }
        done();
    }
    // What the call's threads began to write while it ran goes out before
    // its final message, which its caller sends once this returns.
    wait_for_writers(route_);
    route_.reset();
}

Capture::~Capture() { end(); }

std::unique_lock<std::mutex> hold_call(bool &ended) {
    ended = false;
    Writing *writing = current_writing;
    if (writing == nullptr || !writing->route) return {};
    Route &route = *writing->route;
    std::unique_lock<std::mutex> hold = lock_flight(route);
    if (!route.ended) return hold;
    ended = true;
    writing->refused = true;
    return {};
}

void set_loop_thread() { loop_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed); }

bool maybe_loop_thread() {
    const unsigned long marked = loop_thread.load(std::memory_order_relaxed);
    return marked == 0 || marked == PyThread_get_thread_ident();
}

void set_standard_streams(py::object out, py::object err, py::object in) {
    objects->kept_in = in;  // standard input is not routed: in place at once
    state().sys.attr("stdin") = std::move(in);
    out = unrouted(std::move(out));
    err = unrouted(std::move(err));
    bool active = false;
    when_idle([&active] {
        active = !registry->routes.empty();
        return true;
    });
    try {
        {
            py::object old_out = out, old_err = err;
            auto lock = lock_registry();
            std::swap(registry->kept_out, old_out);
            std::swap(registry->kept_err, old_err);
            lock.unlock();
            // the streams kept before are dropped here, unlocked
        }
        if (active) {
            auto lock = lock_registry();
            std::swap(registry->base_out, out);
            std::swap(registry->base_err, err);
        } else {
            py::object sys = state().sys;
            sys.attr("stdout") = out;
            sys.attr("stderr") = err;
        }
    } catch (...) {
        done();
        throw;
    }
    done();
    // With captures active, `out` and `err` now hold the replaced saved
    // streams, dropped here, unlocked.
}

py::object unrouted(py::object stream) {
    const bool out = stream.is(objects->router_out);
    if (!out && !stream.is(objects->router_err)) return stream;
    auto lock = lock_registry();
    py::object saved = out ? registry->base_out : registry->base_err;
    lock.unlock();
    return saved ? saved : stream;
}

void add_text_stream_answers(pycore::ClassBuilder &cls) {
    cls.attr("encoding", py::str("utf-8"));
    cls.attr("errors", py::str("strict"));
    cls.method("isatty", [](py::object) { return false; }, "False: no terminal.");
}

py::object new_stream_capture(py::object on_write) { return objects->StreamCapture(py::arg("on_write") = on_write); }

py::object new_callback_stream(py::object on_write) {
    py::object capture = new_stream_capture(std::move(on_write));
    capture.attr("_buffer") = py::none();
    return capture;
}

}  // namespace kernel::output

namespace kernel {

namespace {

using output::objects;

void capture_init(py::object self, py::object on_write) {
    objects->TextIOBase_init(self);
    self.attr("_buffer") = objects->StringIO();
    self.attr("_on_write") = on_write;
}

py::int_ capture_write(py::object self, py::object text) {
    py::str s = pycore::arg_str(text, "text");
    const Py_ssize_t length = pycore::text_length(s);
    if (length == 0) return py::int_(0);
    py::object buffer = self.attr("_buffer");
    if (!buffer.is_none()) buffer.attr("write")(s);  // before the callback: a failing callback loses nothing
    py::object on_write = self.attr("_on_write");
    if (!on_write.is_none()) {
        try {
            on_write(s);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return py::int_(length);
}

py::object router_write(py::object self, py::object text) {
    return output::write_routed(output::is_err_router(self), text);
}

void router_flush(py::object self) { output::target_for(output::is_err_router(self)).attr("flush")(); }

// threading.Thread.start: a thread started by a call (or by a thread a call
// started) records that call's capture, so that its output goes there and
// never into another call's.
py::object thread_start(py::object self) {
    // A thread that has started already (start() then raises) keeps the call it has.
    if (!py::getattr(self, "ident", py::none()).is_none()) return output::objects->thread_start(self);
    const unsigned long long parent = output::causing_serial();
    if (parent != 0) {
        if (PyObject_SetAttr(self.ptr(), output::objects->parent_attr.ptr(), py::int_(parent).ptr()) != 0)
            PyErr_Clear();  // a thread object that takes no attributes writes as any other thread
    }
    return output::objects->thread_start(self);
}

// The body of every task handed over, called as (serial, fn, *args, **kw):
// fn(*args, **kw) with its context working for the call `serial`
// (marked_serial), whichever thread runs it and whichever call started that
// thread.
py::object run_handed_over(py::args all, py::kwargs kw) {
    const auto serial = all[0].cast<unsigned long long>();
    py::object fn = all[1];
    py::tuple args = all[py::slice(2, static_cast<py::ssize_t>(py::len(all)), 1)];
    struct Mark {
        py::object token;
        ~Mark() { output::unmark_context(token); }
    } mark{output::mark_context(serial)};
    return fn(*args, **kw);
}

// functools.partial and run_handed_over as a function: set once at import, leaked.
py::object *partial = nullptr, *handed_over_body = nullptr;

// `fn` as a task that a call (its capture `serial`) hands to another thread.
// A partial, which the collector sees through: what holds the task (a
// future keeps its done callbacks, a pool's result its callback) is often
// what fn keeps (a bound method of the object that holds the future), and
// such a cycle is freed as it would be without the hand-over.
py::object handed_over(py::object fn, unsigned long long serial) {
    return (*partial)(*handed_over_body, py::int_(serial), fn);
}

// A callable argument of a hand-over: its position among the arguments
// (self counted) and its keyword name (none: positional only).
struct HandedArgument {
    size_t position;
    const char *keyword;
};

// `original`, a method of a thread pool that hands work to its threads in
// no copy of the caller's context, made to hand over the callables named by
// `handed` as tasks of the call that hands them over (handed_over). Called
// outside calls, it is the original.
py::object hand_over_method(py::object original, std::vector<HandedArgument> handed, const char *name) {
    py::cpp_function method([original, handed](py::args all, py::kwargs kwargs) {
        const unsigned long long serial = output::causing_serial();
        if (serial == 0) return original(*all, **kwargs);
        py::list args(all);
        py::dict kw(kwargs);
        for (const HandedArgument &argument : handed) {
            if (argument.position < py::len(args)) {
                py::object fn = args[argument.position];
                if (!fn.is_none()) args[argument.position] = handed_over(fn, serial);
            } else if (argument.keyword != nullptr && kw.contains(argument.keyword)) {
                py::object fn = kw[argument.keyword];
                if (!fn.is_none()) kw[argument.keyword] = handed_over(fn, serial);
            }
        }
        return original(*py::tuple(args), **kw);
    }, py::name(name));
    PyObject *bound = PyInstanceMethod_New(method.ptr());
    if (bound == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

// The thread pools of the standard library that hand work over in no copy of
// the caller's context, and so every library pool built on them (joblib's
// threads, dask's, tqdm's): concurrent.futures.ThreadPoolExecutor (and so
// its map, loop.run_in_executor and asyncio.to_thread), and
// multiprocessing.pool.ThreadPool (and so multiprocessing.dummy.Pool), whose
// result callbacks run on a thread of the pool as well, as a process pool's
// (multiprocessing.pool.Pool) do. A future's done
// callbacks (concurrent.futures.Future.add_done_callback) run on the thread
// that completes it, a pool's thread, after the task's own mark has gone:
// each is the work of the call that added it.
void hand_over_pool_work() {
    partial = new py::object(py::module_::import("functools").attr("partial"));
    handed_over_body = new py::object(py::cpp_function(&run_handed_over, py::name("handed_over_task")));
    py::object futures = py::module_::import("concurrent.futures");
    py::object Executor = futures.attr("ThreadPoolExecutor");
    Executor.attr("submit") = hand_over_method(Executor.attr("submit"), {{1, nullptr}}, "submit");
    py::object Future = futures.attr("Future");
    Future.attr("add_done_callback") =
        hand_over_method(Future.attr("add_done_callback"), {{1, "fn"}}, "add_done_callback");
    py::object pool = py::module_::import("multiprocessing.pool");
    py::object ThreadPool = pool.attr("ThreadPool"), Pool = pool.attr("Pool");
    // The thread pool's own first (wrapping what it inherits from Pool as it was).
    ThreadPool.attr("apply_async") = hand_over_method(
        Pool.attr("apply_async"), {{1, "func"}, {4, "callback"}, {5, "error_callback"}}, "apply_async");
    ThreadPool.attr("_map_async") = hand_over_method(
        Pool.attr("_map_async"), {{1, "func"}, {5, "callback"}, {6, "error_callback"}}, "_map_async");
    for (const char *name : {"imap", "imap_unordered"})
        ThreadPool.attr(name) = hand_over_method(Pool.attr(name), {{1, "func"}}, name);
    // A process pool runs its tasks in other processes (they are pickled, so
    // they stay as they are), and their result callbacks on a thread of its
    // own in this one.
    Pool.attr("apply_async") = hand_over_method(
        Pool.attr("apply_async"), {{4, "callback"}, {5, "error_callback"}}, "apply_async");
    Pool.attr("_map_async") = hand_over_method(
        Pool.attr("_map_async"), {{5, "callback"}, {6, "error_callback"}}, "_map_async");
}

}  // namespace

py::object make_stream_capture_class(py::module_ &m) {
    const std::string module_name = m.attr("__name__").cast<std::string>();
    py::module_ io = py::module_::import("io");
    py::object TextIOBase = io.attr("TextIOBase");
    objects = new output::Objects();
    objects->StringIO = io.attr("StringIO");
    objects->TextIOBase_init = TextIOBase.attr("__init__");

    pycore::ClassBuilder cls("StreamCapture", py::make_tuple(TextIOBase), module_name);
    cls.doc("Text stream of one call's output: keeps every write and hands each one to on_write.");
    cls.method("__init__", &capture_init, py::arg("self"), py::arg("on_write") = py::none(),
               "An empty capture; on_write, when given, is called with each non-empty write.");
    cls.method("write", &capture_write, py::arg("self"), py::arg("text"),
               "Keeps the text and hands it to on_write; returns its length.");
    cls.method("getvalue", [](py::object self) {
        py::object buffer = self.attr("_buffer");
        return buffer.is_none() ? py::str("") : py::str(buffer.attr("getvalue")());
    },
               "Everything written so far.");
    cls.method("flush", [](py::object) {}, "Nothing to flush.");
    cls.method("readable", [](py::object) { return false; }, "False: the capture is write-only.");
    cls.method("writable", [](py::object) { return true; }, "True.");
    output::add_text_stream_answers(cls);
    py::object built = cls.build();
    m.attr("StreamCapture") = built;
    objects->StreamCapture = built;

    // The routing pair: two instances of one stream class, standing for
    // sys.stdout and sys.stderr while captures are alive.
    pycore::ClassBuilder router("OutputRouter", py::make_tuple(TextIOBase), module_name);
    router.doc("sys.stdout or sys.stderr while calls capture their output: each write goes to its call's capture.");
    router.method("write", &router_write, py::arg("self"), py::arg("text"),
                  "Hands the text to the capture of the call running on this thread.");
    router.method("flush", &router_flush, "Flushes the stream the calls replaced.");
    router.method("readable", [](py::object) { return false; }, "False: the router is write-only.");
    router.method("writable", [](py::object) { return true; }, "True.");
    output::add_text_stream_answers(router);
    py::object router_cls = router.build();
    objects->router_out = router_cls();
    objects->router_err = router_cls();

    py::module_ threading = py::module_::import("threading");
    py::object Thread = threading.attr("Thread");
    objects->current_thread = threading.attr("current_thread");
    objects->parent_attr = py::str("_kernel_output_parent");
    objects->thread_start = Thread.attr("start");
    py::cpp_function start(&thread_start, py::name("start"), py::arg("self"),
                           "Starts the thread; a thread started by a call writes its output to that call.");
    PyObject *method = PyInstanceMethod_New(start.ptr());
    if (method == nullptr) throw py::error_already_set();
    Thread.attr("start") = py::reinterpret_steal<py::object>(method);

    objects->marker = py::reinterpret_steal<py::object>(PyContextVar_New("qelvora_output_call", nullptr));
    if (!objects->marker) throw py::error_already_set();
    hand_over_pool_work();

    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function(&output::after_fork_in_child, py::name("after_fork_in_child")));
    return built;
}

}  // namespace kernel
