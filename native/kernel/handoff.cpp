// Short hand-offs between the event loop and the workers of a thread pool.
//
// Threads: every Python object of a Job is touched only by a thread that holds
// the interpreter (an attached thread state); the plain fields are guarded by
// the job's mutex, the idle list by its hub's mutex. Neither mutex is ever held
// while a thread attaches or runs Python code.
#include "kernel/handoff.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kernel {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker that finished a call stays ready for the next one, and
// how long the loop thread waits for a call it handed over.
constexpr auto WORKER_READY_FOR = std::chrono::microseconds(1500);
constexpr auto LOOP_WAITS_FOR = std::chrono::microseconds(400);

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

    explicit Job(py::object f) : fn(std::move(f)) {}
};
using JobPtr = std::shared_ptr<Job>;

// A worker ready for a next call; lives on that worker's stack while listed.
struct Ready {
    JobPtr job;                      // handed over under the hub's mutex
    std::atomic<bool> given{false};
};

// The workers of one pool that are ready for a call.
struct Hub {
    std::mutex mu;
    std::vector<Ready *> ready;

    // Hands the job to a ready worker; false when none is ready.
    bool give(const JobPtr &job) {
        std::lock_guard<std::mutex> lock(mu);
        if (ready.empty()) return false;
        Ready *r = ready.back();
        ready.pop_back();
        r->job = job;
        r->given.store(true, std::memory_order_release);
        return true;
    }

    // Called detached: waits a short while for a next call. One worker at a
    // time waits; the others go back to the pool at once.
    JobPtr next() {
        if (!waiting_pays()) return nullptr;
        Ready me;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!ready.empty()) return nullptr;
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
};
using HubPtr = std::shared_ptr<Hub>;

// One hub per pool, kept while a worker of that pool is ready or running a
// call. A pool stays alive while its hub is in use (a runner holds it).
HubPtr hub_for(PyObject *pool) {
    static std::mutex mu;
    static auto *hubs = new std::unordered_map<PyObject *, std::weak_ptr<Hub>>();
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = hubs->begin(); it != hubs->end();) {
        if (it->second.expired()) it = hubs->erase(it);
        else ++it;
    }
    std::weak_ptr<Hub> &slot = (*hubs)[pool];
    HubPtr hub = slot.lock();
    if (!hub) {
        hub = std::make_shared<Hub>();
        slot = hub;
    }
    return hub;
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

// A pool worker's body: the call it was given, then each call handed to it
// while it stays ready. Attached on entry and on return.
void work(const HubPtr &hub, JobPtr job) {
    while (job) {
        run_job(*job);
        PyThreadState *ts = PyEval_SaveThread();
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
        JobPtr next = hub->next();
        PyEval_RestoreThread(ts);
        job = std::move(next);  // the finished job is released attached
    }
}

bool pool_closed(const py::object &pool) {
    py::object flag = py::getattr(pool, "_shutdown", py::none());
    return flag.is_none() || py::bool_(flag);
}

// Starts the job: on a ready worker, else through the pool's own submit
// (which raises RuntimeError once the pool is shut down).
void start(const py::object &pool, const JobPtr &job) {
    HubPtr hub = hub_for(pool.ptr());
    if (!pool_closed(pool) && hub->give(job)) return;
    py::cpp_function runner([hub, job, pool]() { work(hub, job); }, py::name("_run_handed_call"));
    pool.attr("submit")(runner);
}

}  // namespace

Task<py::object> run_on_pool(py::object pool, py::object fn) {
    auto job = std::make_shared<Job>(std::move(fn));
    start(pool, job);

    if (waiting_pays()) {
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
