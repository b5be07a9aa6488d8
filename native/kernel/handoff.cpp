// Short hand-offs between the event loop and the workers of a thread pool.
//
// Threads: every Python object of a Job is touched only by a thread that holds
// the interpreter (an attached thread state); the plain fields are guarded by
// the job's mutex, the idle list by its hub's mutex. Neither mutex is ever held
// while a thread attaches or runs Python code.
#include "kernel/handoff.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kernel {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker that finished a call stays ready for the next one, and
// how long the loop thread waits for a call it handed over.
constexpr auto WORKER_READY_FOR = std::chrono::microseconds(1500);
constexpr auto LOOP_WAITS_FOR = std::chrono::microseconds(400);

// How long a queued tail waits for another worker before the home worker
// takes it (every other worker is held by long-lived calls).
constexpr auto TAIL_WAITS_FOR = std::chrono::milliseconds(100);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool waiting_pays() {
    static const bool many = std::thread::hardware_concurrency() >= 2;
    return many;
}

struct Job {
    py::object fn;
    py::object result, error;  // set by the worker
    py::object loop, waiter;   // the loop's future, when the loop stopped waiting

    std::mutex mu;
    bool finished = false;        // guarded by mu
    bool has_waiter = false;      // guarded by mu
    std::atomic<bool> done{false};  // finished, for the loop's brief wait
    const bool long_lived;          // a stream or a debug run: never on the home worker
    const bool tail;                // after an answer: on the home worker only when no other takes it
    const std::string tag;          // what names a long-lived call waiting its turn (its request id), or empty
    bool admitted = false;          // holds one of the long-lived calls' places; guarded by the hub's mu
    bool beyond_limit = false;      // a long-lived call that ends at once (cancelled); guarded by the hub's mu
    Clock::time_point queued_at{};  // when it was queued; guarded by the hub's mu

    Job(py::object f, CallKind kind, std::string name)
        : fn(std::move(f)), long_lived(kind == CallKind::long_lived), tail(kind == CallKind::tail),
          tag(std::move(name)) {}
};
using JobPtr = std::shared_ptr<Job>;

// A worker ready for a next call; lives on that worker's stack while listed.
struct Ready {
    JobPtr job;                      // handed over under the hub's mutex
    std::atomic<bool> given{false};
};

// The workers of one pool that are ready for a call, and the calls that
// found none.
//
// One of them is the home worker: the first to finish a call, it waits for
// the next call for as long as the pool lives, and every call that arrives
// while it is idle runs on it. So calls that never overlap all run on one
// thread and keep its per-thread settings (a decimal context, a
// threading.local value), as in an interactive interpreter; calls that arrive
// while it is busy go to the other workers. Long-lived calls (streams, debug
// runs) never run on it: one of them would hold it for as long as it lives,
// and the calls after it would lose those settings. Only one cancelled or
// stopped while it waited for its turn may, as it ends at once.
//
// The tail of an answered call (the release of its arguments) is handed to
// another worker even while the home worker is idle: the caller may send its
// next call the moment the answer arrives, and that call must find the home
// worker idle, not busy with the tail. The home worker takes a queued tail
// only once it has waited TAIL_WAITS_FOR and no other worker has taken it
// (every other one is held by long-lived calls); it then runs every such tail
// in turn, whether or not calls keep arriving.
//
// A call that finds no idle worker is queued here, and a runner is submitted
// to the pool for it. Whichever comes first takes it: a worker that finishes
// its call (the home worker included, for calls that are not long-lived) or
// a runner started by the pool. A runner that finds the queue empty ends at
// once. So no call waits while a worker is idle, and the pool's own queue
// never holds a call that an idle home worker could run.
struct Hub {
    std::mutex mu;
    std::vector<Ready *> ready;
    std::deque<JobPtr> queued;  // oldest first

    // Long-lived calls hold at most `long_limit` workers, one fewer than the
    // pool has, so that one is always left for the other calls. Those beyond
    // it wait here, with no runner, until one of them ends; its worker then
    // runs the oldest waiting one.
    long long long_limit = 1;
    long long long_admitted = 0;  // queued, given or running
    std::deque<JobPtr> long_waiting;

    std::condition_variable home_wakes;
    std::thread::id home;  // no thread until a first call has finished
    bool home_idle = false;
    JobPtr home_job;
    std::atomic<bool> home_given{false};  // home_job is set, for the home worker's brief spin

    // Hands the job to the idle home worker (unless it is long-lived), else
    // to a ready worker, and returns true; else (or when `to_idle` is false)
    // queues it and returns false: the caller then submits a runner for it.
    enum class Given { to_worker, queued, waiting };
    // `beyond_limit`: a long-lived call that starts at once whatever the
    // others hold (it ends at once: it was cancelled before it started).
    Given give(const JobPtr &job, bool to_idle, bool beyond_limit = false) {
        std::lock_guard<std::mutex> lock(mu);
        if (to_idle && job->long_lived && !beyond_limit) {
            if (long_admitted >= long_limit) {
                long_waiting.push_back(job);
                return Given::waiting;
            }
            ++long_admitted;
            job->admitted = true;
        }
        // One that ends at once may run on the home worker: every other
        // worker may be held by long-lived calls.
        job->beyond_limit = beyond_limit;
        if (to_idle && home_idle && !job->tail && (!job->long_lived || beyond_limit)) {
            home_idle = false;
            home_job = job;
            home_given.store(true, std::memory_order_release);
            home_wakes.notify_one();
            return Given::to_worker;
        }
        if (to_idle && !ready.empty()) {
            Ready *r = ready.back();
            ready.pop_back();
            r->job = job;
            r->given.store(true, std::memory_order_release);
            return Given::to_worker;
        }
        job->queued_at = Clock::now();
        queued.push_back(job);
        return Given::queued;
    }

    // A long-lived call has ended on the calling worker: the oldest waiting
    // one, which that worker runs next in its place, else none. A call that
    // held no place (it started beyond the limit) leaves none.
    JobPtr long_call_ended(Job &ended) {
        std::lock_guard<std::mutex> lock(mu);
        if (!ended.admitted) return nullptr;
        ended.admitted = false;
        if (!long_waiting.empty()) {
            JobPtr job = std::move(long_waiting.front());
            long_waiting.pop_front();
            job->admitted = true;
            return job;
        }
        if (long_admitted > 0) --long_admitted;
        return nullptr;
    }

    // Takes the waiting long-lived call named `name` out of the wait, to be
    // started beyond the limit; none when no waiting call has that name.
    JobPtr take_waiting(const std::string &name) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = std::find_if(long_waiting.begin(), long_waiting.end(),
                               [&name](const JobPtr &job) { return job->tag == name; });
        if (it == long_waiting.end()) return nullptr;
        JobPtr job = std::move(*it);
        long_waiting.erase(it);
        return job;
    }

    // Takes a queued job back (its runner could not be submitted); false when
    // a worker has taken it already.
    bool withdraw(const JobPtr &job) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = std::find(queued.begin(), queued.end(), job);
        if (it == queued.end()) return false;
        queued.erase(it);
        if (job->admitted) {
            job->admitted = false;
            if (long_admitted > 0) --long_admitted;
        }
        return true;
    }

    // The oldest queued call the worker may run: any, or for the home worker
    // the oldest that is not long-lived (or ends at once), a tail only once
    // it has waited TAIL_WAITS_FOR. With mu held.
    JobPtr take_queued_locked(bool for_home) {
        const auto tails_queued_by = for_home ? Clock::now() - TAIL_WAITS_FOR : Clock::time_point{};
        for (auto it = queued.begin(); it != queued.end(); ++it) {
            if (for_home && (*it)->long_lived && !(*it)->beyond_limit) continue;
            if (for_home && (*it)->tail && (*it)->queued_at > tails_queued_by) continue;
            JobPtr job = std::move(*it);
            queued.erase(it);
            return job;
        }
        return nullptr;
    }

    JobPtr take_queued() {
        std::lock_guard<std::mutex> lock(mu);
        return take_queued_locked(false);
    }

    // Called detached: a queued call, else waits a short while for a next
    // call. One worker at a time waits; the others go back to the pool at once.
    JobPtr next() {
        Ready me;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (JobPtr job = take_queued_locked(false)) return job;
            if (!waiting_pays() || !ready.empty()) return nullptr;
            ready.push_back(&me);
        }
        const auto until = Clock::now() + WORKER_READY_FOR;
        while (!me.given.load(std::memory_order_acquire) && Clock::now() < until) cpu_relax();
        std::lock_guard<std::mutex> lock(mu);
        if (!me.given.load(std::memory_order_acquire)) {
            ready.erase(std::remove(ready.begin(), ready.end(), &me), ready.end());
            return nullptr;
        }
        return std::move(me.job);
    }

    // Whether the calling worker is the home worker; the first to finish a
    // call while there is none becomes it (`may_claim`: the job it finished
    // was neither long-lived nor a tail, so a stream or a release that ends
    // while the first call runs does not take the calls after that call
    // elsewhere). The home worker takes the oldest queued call it may run,
    // else it is idle from here on, so that a call handed over from now on
    // is kept for it. With mu held.
    void home_takes_queued_locked() {
        if (home_job) return;
        if (JobPtr job = take_queued_locked(true)) {
            home_job = std::move(job);
            home_given.store(true, std::memory_order_release);
            home_idle = false;
            return;
        }
        home_idle = true;
    }

    bool claim_home(bool may_claim) {
        std::lock_guard<std::mutex> lock(mu);
        if (may_claim && home == std::thread::id()) home = std::this_thread::get_id();
        if (home != std::this_thread::get_id()) return false;
        home_takes_queued_locked();
        return true;
    }

    // When the oldest queued tail will have waited TAIL_WAITS_FOR, or
    // `until` when none is queued before then. With mu held.
    Clock::time_point first_tail_due_locked(Clock::time_point until) const {
        for (const JobPtr &job : queued)
            if (job->tail) until = std::min(until, job->queued_at + TAIL_WAITS_FOR);
        return until;
    }

    // Called detached by the home worker: waits up to `slice` for a call,
    // the first moments of it ready at once (as a ready worker is), and
    // takes a queued tail once it is due.
    JobPtr wait_home(std::chrono::milliseconds slice, bool ready_first) {
        {
            std::lock_guard<std::mutex> lock(mu);
            home_takes_queued_locked();
        }
        if (ready_first && waiting_pays()) {
            const auto until = Clock::now() + WORKER_READY_FOR;
            while (!home_given.load(std::memory_order_acquire) && Clock::now() < until) cpu_relax();
        }
        std::unique_lock<std::mutex> lock(mu);
        home_wakes.wait_until(lock, first_tail_due_locked(Clock::now() + slice),
                              [this] { return home_job != nullptr; });
        home_takes_queued_locked();
        home_given.store(false, std::memory_order_relaxed);
        if (home_job) home_idle = false;
        return std::move(home_job);
    }

    // The home worker leaves (its pool is shut down): a call handed to it in
    // the meantime is still its to run.
    JobPtr leave_home() {
        std::lock_guard<std::mutex> lock(mu);
        home_idle = false;
        if (home_job) return std::move(home_job);
        home = std::thread::id();
        return nullptr;
    }
};
using HubPtr = std::shared_ptr<Hub>;

// How long the home worker waits between two looks at whether its pool or
// the interpreter is shutting down.
constexpr auto HOME_LOOKS_EVERY = std::chrono::milliseconds(100);

// One hub per pool, kept in the pool's own attribute, so that it lives as
// long as the pool (and a runner that holds it). Attached.
HubPtr hub_for(const py::object &pool) {
    static const char *const name = "_qelvora_handoff_hub";
    py::object held = py::getattr(pool, name, py::none());
    if (!held.is_none()) return *static_cast<HubPtr *>(py::reinterpret_borrow<py::capsule>(held).get_pointer());
    auto *hub = new HubPtr(std::make_shared<Hub>());
    const long long workers = py::getattr(pool, "_max_workers", py::int_(1)).cast<long long>();
    (*hub)->long_limit = std::max(1LL, workers - 1);
    py::capsule capsule(hub, [](void *p) { delete static_cast<HubPtr *>(p); });
    py::setattr(pool, name, capsule);
    return *hub;
}

// Runs the call and keeps its outcome. Attached.
void run_job(Job &job) {
    PyObject *value = PyObject_CallNoArgs(job.fn.ptr());
    if (value != nullptr) {
        job.result = py::reinterpret_steal<py::object>(value);
    } else {
        PyObject *exc = pycore::fetch_exception();
        if (exc == nullptr) exc = Py_NewRef(PyExc_SystemError);
        job.error = py::reinterpret_steal<py::object>(exc);
    }
    job.fn = py::object();
}

// Wakes the loop's future of a job the loop stopped waiting for. Attached.
void wake_waiter(Job &job) {
    static auto *wake = new py::object(py::cpp_function([](py::object future) {
        if (!py::bool_(future.attr("done")())) future.attr("set_result")(py::none());
    }, py::name("_wake_run_waiter")));
    try {
        job.loop.attr("call_soon_threadsafe")(*wake, job.waiter);
    } catch (py::error_already_set &e) {
        // The loop is closed: nobody is left to wake.
        if (!e.matches(PyExc_Exception)) throw;
        log().debug_lazy([&] { return pycore::format("[Kernel] Worker result not delivered: {}", e.value()); });
    }
}

bool pool_closed(const py::object &pool) {
    py::object flag = py::getattr(pool, "_shutdown", py::none());
    return flag.is_none() || py::bool_(flag);
}

// Whether the interpreter is exiting: the thread pools' exit hook has run
// and is joining their workers.
bool interpreter_exiting() {
    static auto *thread_module = new py::object(py::module_::import("concurrent.futures.thread"));
    return py::bool_(thread_module->attr("_shutdown"));
}

// The home worker's wait for its next call; attached on entry and on return.
// Empty once the pool or the interpreter shuts down.
JobPtr next_home_call(const HubPtr &hub, const py::object &pool) {
    for (bool first = true;; first = false) {
        PyThreadState *ts = PyEval_SaveThread();
        JobPtr job = hub->wait_home(HOME_LOOKS_EVERY, first);
        PyEval_RestoreThread(ts);
        if (job) return job;
        if (pool_closed(pool) || interpreter_exiting()) return hub->leave_home();
    }
}

// A pool worker's body: the call it was given, then each call handed to it
// while it stays ready. Attached on entry and on return.
void work(const HubPtr &hub, const py::object &pool, JobPtr job) {
    while (job) {
        run_job(*job);
        PyThreadState *ts = PyEval_SaveThread();
        // A long-lived call waiting its turn takes the place of the one that ended.
        JobPtr follow = job->long_lived ? hub->long_call_ended(*job) : nullptr;
        // Claimed before the caller hears of this call's end: a next call it
        // sends at once then finds the home worker idle and runs there.
        const bool at_home = !follow && hub->claim_home(!job->long_lived && !job->tail);
        bool wake;
        {
            std::lock_guard<std::mutex> lock(job->mu);
            job->finished = true;
            wake = job->has_waiter;
        }
        job->done.store(true, std::memory_order_release);
        if (wake) {
            PyEval_RestoreThread(ts);
            wake_waiter(*job);
            ts = PyEval_SaveThread();
        }
        if (follow) {
            PyEval_RestoreThread(ts);
            job = std::move(follow);  // the finished job is released attached
            continue;
        }
        if (at_home) {
            PyEval_RestoreThread(ts);
            job = next_home_call(hub, pool);  // the finished job is released attached
            continue;
        }
        JobPtr next = hub->next();
        PyEval_RestoreThread(ts);
        job = std::move(next);  // the finished job is released attached
    }
}

// Starts the job: on an idle worker, else queued with a runner submitted to
// the pool (whose submit raises RuntimeError once the pool is shut down).
void start(const py::object &pool, const JobPtr &job, bool beyond_limit = false) {
    HubPtr hub = hub_for(pool);
    const Hub::Given given = hub->give(job, !pool_closed(pool), beyond_limit);
    if (given != Hub::Given::queued) return;
    // The runner holds no job: it takes the oldest queued one when it starts,
    // which may be another's if a finishing worker took this one first.
    py::cpp_function runner([hub, pool]() { work(hub, pool, hub->take_queued()); }, py::name("_run_handed_call"));
    try {
        pool.attr("submit")(runner);
    } catch (...) {
        if (hub->withdraw(job)) throw;
        // A finishing worker took the job meanwhile: it runs.
    }
}

}  // namespace

std::string stream_tag(const py::handle &request_id) {
    if (!PyUnicode_Check(request_id.ptr())) return {};
    PyObject *bytes = PyUnicode_AsEncodedString(request_id.ptr(), "utf-8", "surrogatepass");
    if (bytes == nullptr) throw py::error_already_set();
    std::string tag = "stream:";
    tag.append(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return tag;
}

void start_waiting_now(const py::object &pool, const std::string &tag) {
    if (tag.empty()) return;
    HubPtr hub = hub_for(pool);
    JobPtr job = hub->take_waiting(tag);
    if (!job) return;
    try {
        start(pool, job, true);
    } catch (py::error_already_set &e) {
        // The pool is shut down: nothing runs any more.
        if (!e.matches(PyExc_Exception)) throw;
        log().debug_lazy([&] { return pycore::format("[Kernel] A waiting call could not start: {}", e.value()); });
    }
}

Task<py::object> run_on_pool(py::object pool, py::object fn, CallKind kind, std::string tag, bool beyond_limit) {
    auto job = std::make_shared<Job>(std::move(fn), kind, std::move(tag));
    start(pool, job, beyond_limit);

    // Nobody waits for a tail's end: the loop goes on at once.
    if (waiting_pays() && kind != CallKind::tail) {
        PyThreadState *ts = PyEval_SaveThread();
        const auto until = Clock::now() + LOOP_WAITS_FOR;
        while (!job->done.load(std::memory_order_acquire) && Clock::now() < until) cpu_relax();
        PyEval_RestoreThread(ts);
    }

    bool finished;
    {
        std::lock_guard<std::mutex> lock(job->mu);
        finished = job->finished;
    }
    if (!finished) {
        py::object loop = pycore::get_running_loop();
        py::object future = loop.attr("create_future")();
        job->loop = loop;
        job->waiter = future;
        {
            std::lock_guard<std::mutex> lock(job->mu);
            finished = job->finished;
            job->has_waiter = !finished;
        }
        if (!finished) co_await future;
    }
    // The worker set the outcome before it marked the job finished.
    if (job->error) {
        pycore::restore_exception(job->error.release().ptr());
        throw py::error_already_set();
    }
    co_return std::move(job->result);
}

}  // namespace kernel
