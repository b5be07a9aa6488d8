// Test-only module: exercises the toolkit from Python.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pycore/pycore.hpp"

namespace py = pybind11;
using pycore::Task;

namespace {

// Imported on each call; after the first import Python hands back the module already held in
// sys.modules.
py::object asyncio() { return py::module_::import("asyncio"); }

// Matches asyncio.CancelledError and its subclasses, so the cancellation tests below can rethrow
// every other error unchanged.
bool is_cancelled(const py::error_already_set &e) {
    return e.matches(asyncio().attr("CancelledError"));
}

// Appends a word to a list when destroyed (frame cleanup is visible from Python).
struct Cleanup {
    py::list log;
    const char *word;
    // A destructor must not throw, so a failure to build or append the word is reported through
    // PyErr_WriteUnraisable instead; Py_XDECREF copes with a null s.
    ~Cleanup() {
        PyObject *s = PyUnicode_FromString(word);
        if (s == nullptr || PyList_Append(log.ptr(), s) < 0) PyErr_WriteUnraisable(log.ptr());
        Py_XDECREF(s);
    }
};

// Both numbers are Python ints and are added by Python, so large values do not overflow.
Task<py::object> add_after_sleep(py::int_ a, py::int_ b, double delay) {
    co_await asyncio().attr("sleep")(delay);
    co_return a + b;
}

Task<py::object> await_value(py::object awaitable) {
    py::object value = co_await awaitable;
    co_return value;
}

// Each level awaits the level below, and only depth 0 sleeps, so the result is 0+1+…+depth: depth
// 3 gives 0+1+2+3 = 6.
Task<long> depth_sum(long depth) {
    if (depth == 0) {
        co_await asyncio().attr("sleep")(0);
        co_return 0;
    }
    long below = co_await depth_sum(depth - 1);
    co_return below + depth;
}

// The cancellation is kept in pending and rethrown after the handler, because the handler itself
// cannot co_await. When cancelled, the log reads "caught", "rethrowing", then the cancellation
// passes on; when not cancelled, it reads "finished" and the task returns None.
Task<py::object> sleep_catch_rethrow(double delay, py::list log) {
    std::exception_ptr pending;
    try {
        co_await asyncio().attr("sleep")(delay);
        log.append("finished");
    } catch (py::error_already_set &e) {
        if (!is_cancelled(e)) throw;
        log.append("caught");
        pending = std::current_exception();
    }
    if (pending) {
        co_await asyncio().attr("sleep")(0);  // may await again before rethrowing
        log.append("rethrowing");
        std::rethrow_exception(pending);
    }
    co_return py::none();
}

// A cancellation here ends the task with "swallowed" as an ordinary result; any other error still
// propagates.
Task<py::object> sleep_swallow(double delay, py::list log) {
    try {
        co_await asyncio().attr("sleep")(delay);
    } catch (py::error_already_set &e) {
        if (!is_cancelled(e)) throw;
        log.append("swallowed");
        co_return py::str("swallowed");
    }
    co_return py::str("finished");
}

// The locals die when the body ends, so a finished sleep logs "after sleep" and then "cleanup"
// from Cleanup's destructor.
Task<py::object> guarded_sleep(double delay, py::list log) {
    Cleanup cleanup{log, "cleanup"};
    co_await asyncio().attr("sleep")(delay);
    log.append("after sleep");
    co_return py::none();
}

// Awaits the same object n times in a row; for n of zero or less nothing is awaited.
Task<void> await_many(py::object awaitable, long n) {
    for (long i = 0; i < n; ++i) co_await awaitable;
}

// Returns (name, count, number of keys in options) after one pass through the event loop.
Task<py::object> typed_body(py::str name, py::int_ count, py::dict options) {
    co_await asyncio().attr("sleep")(0);
    co_return py::make_tuple(name, count, options.size());
}

Task<py::object> collect(py::object aiterable) {
    py::object it = aiterable.attr("__aiter__")();
    py::list items;
    while (true) {
        // An empty optional ends the loop; the items are kept in the order the iterator gave them.
        std::optional<py::object> item = co_await pycore::anext(it);
        if (!item) break;
        items.append(*item);
    }
    co_return items;
}

Task<py::object> locked_work(py::object lock, py::list log, py::str tag, double delay) {
    // The guard lives for the whole body, so both log entries and the sleep between them happen
    // while the lock is held.
    pycore::LockGuard guard = co_await pycore::acquire(lock);
    log.append(py::str("{} in").format(tag));
    co_await asyncio().attr("sleep")(delay);
    log.append(py::str("{} out").format(tag));
    co_return py::none();
}

// n jobs meet at a barrier on a pool; each returns whether all n arrived.
struct Meeting {
    std::mutex mutex;
    std::condition_variable cv;
    long arrived = 0;
};

Task<py::object> meet_on_pool(py::object executor, long n, double timeout) {
    // Each job copies the shared pointer, so the Meeting stays alive until the last job returns,
    // even if this coroutine is gone by then.
    auto meeting = std::make_shared<Meeting>();
    py::list futures;
    for (long i = 0; i < n; ++i) {
        // A job counts itself, wakes the others, then waits up to timeout for all n; wait_for
        // returns the predicate's value. With n = 3 on a two-worker pool, the first two jobs time
        // out with False, then the third job arrives as the third and returns True at once:
        // [False, False, True].
        futures.append(pycore::run_in_executor(executor, [meeting, n, timeout]() {
            std::unique_lock lock(meeting->mutex);
            ++meeting->arrived;
            meeting->cv.notify_all();
            return meeting->cv.wait_for(lock, std::chrono::duration<double>(timeout),
                                        [&] { return meeting->arrived >= n; });
        }));
    }
    // gather keeps submission order, so the results line up with the jobs.
    py::object results = co_await asyncio().attr("gather")(*futures);
    co_return results;
}

Task<py::object> pool_raises(py::object executor) {
    // The lambda's return type is written out because its body only throws, and the deduced type
    // would otherwise be void.
    py::object r = co_await pycore::run_in_executor(executor, []() -> int { throw std::runtime_error("pool failure"); });
    co_return r;
}

// Classes built from C++.

py::object make_text_sink() {
    py::object io = py::module_::import("io");
    pycore::ClassBuilder b("TextSink", py::make_tuple(io.attr("TextIOBase")), "qelvora_pycore_probe");
    // Each instance starts with an empty parts list that write appends to and text joins.
    b.method("__init__", [](py::object self) { self.attr("parts") = py::list(); });
    b.method("write", [](py::object self, py::object text) {
        pycore::arg_str(text, "s");
        self.attr("parts").attr("append")(text);
        // The count is in code points, as TextIOBase.write reports it: "héllo" gives 5, not 6.
        return pycore::text_length(text);
    });
    b.method("writable", [](py::object) { return true; });
    b.property("text", [](py::object self) { return py::str("").attr("join")(self.attr("parts")); });
    b.staticmethod("kind", []() { return py::str("sink"); });
    return b.build();
}

py::object make_dict_finder() {
    py::object abc = py::module_::import("importlib.abc");
    // The class serves as both finder and loader: find_spec names the same object as the spec's
    // loader.
    pycore::ClassBuilder b("DictFinder", py::make_tuple(abc.attr("MetaPathFinder"), abc.attr("Loader")),
                           "qelvora_pycore_probe");
    b.method("__init__", [](py::object self, py::object sources) { self.attr("sources") = pycore::arg_dict(sources, "sources"); });
    b.method(
        "find_spec",
        [](py::object self, py::object fullname, py::object, py::object) -> py::object {
            // Names absent from sources get None, so the import system moves on to the next
            // finder.
            if (!self.attr("sources").contains(fullname)) return py::none();
            return py::module_::import("importlib.util").attr("spec_from_loader")(fullname, self);
        },
        py::arg("self"), py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());
    // Returning None from create_module leaves module creation to the import system's default.
    b.method("create_module", [](py::object, py::object) { return py::none(); });
    b.method("exec_module", [](py::object self, py::object module) {
        py::object name = module.attr("__name__");
        py::object source = self.attr("sources")[name];
        // The filename "<dict:name>" lets tracebacks show which entry of sources the code came
        // from.
        py::object code = py::module_::import("builtins").attr("compile")(source, py::str("<dict:{}>").format(name), "exec");
        py::module_::import("builtins").attr("exec")(code, module.attr("__dict__"));
    });
    return b.build();
}

}  // namespace

// Declared as not relying on the interpreter lock, so a free-threaded interpreter does not switch
// the lock on when importing it.
QELVORA_MODULE(qelvora_pycore_probe, m, py::mod_gil_not_used()) {
    pycore::init_module(m);

    m.def("live_frames", [] { return pycore::live_frames().load(); });
    // Raises ValueError(text) from C++ and returns the caught exception with
    // one traceback entry for the step that raised it.
    m.def("raised_in_cpp", [](py::object text, int lineno) -> py::object {
        try {
            pycore::raise(PyExc_ValueError, py::str(text).cast<std::string>());
        } catch (py::error_already_set &e) {
            py::object exc = e.value();
            pycore::add_traceback_entry(exc, "cpp_step", "<probe/step.cpp>", lineno);
            return exc;
        }
        return py::none();
    });
    m.def("add_traceback_entry", [](py::object exc, const char *funcname, const char *filename, int lineno) {
        pycore::add_traceback_entry(exc, funcname, filename, lineno);
    });
    m.def("add_after_sleep", [](py::object a, py::object b, py::object delay) {
        // The arguments are checked before the coroutine is created, so a wrong type raises at
        // call time rather than when the result is awaited.
        return add_after_sleep(pycore::arg_int(a, "a"), pycore::arg_int(b, "b"), pycore::arg_float(delay, "delay"));
    }, py::arg("a"), py::arg("b"), py::arg("delay") = 0.0);
    m.def("await_value", [](py::object aw) { return await_value(aw); });
    m.def("depth_sum", [](long depth) { return depth_sum(depth); });
    m.def("sleep_catch_rethrow", [](double delay, py::object log) {
        return sleep_catch_rethrow(delay, pycore::arg_list(log, "log"));
    });
    m.def("sleep_swallow", [](double delay, py::object log) { return sleep_swallow(delay, pycore::arg_list(log, "log")); });
    m.def("guarded_sleep", [](double delay, py::object log) { return guarded_sleep(delay, pycore::arg_list(log, "log")); });
    m.def("await_many", [](py::object aw, long n) { return await_many(aw, n); });
    m.def("typed", [](py::object name, py::object count, py::object options) {
        return typed_body(pycore::arg_str(name, "name"), pycore::arg_int(count, "count"), pycore::arg_dict(options, "options"));
    }, py::arg("name"), py::arg("count"), py::arg("options"));
    m.def("collect", [](py::object aiterable) { return collect(aiterable); });
    m.def("locked_work", [](py::object lock, py::object log, py::object tag, double delay) {
        return locked_work(lock, pycore::arg_list(log, "log"), pycore::arg_str(tag, "tag"), delay);
    });
    m.def("meet_on_pool", [](py::object executor, long n, double timeout) { return meet_on_pool(executor, n, timeout); });
    m.def("pool_raises", [](py::object executor) { return pool_raises(executor); });
    m.def("format", [](py::object fmt, py::args args) {
        // Formatting is left to Python's str.format with the positional arguments as given.
        return py::str(pycore::arg_str(fmt, "fmt")).attr("format")(*args);
    });
    m.def("float_arg", [](py::object v) { return pycore::arg_float(v, "value"); });
    m.def("set_arg", [](py::object v) { return pycore::arg_set(v, "value").size(); });
    m.def("make_text_sink", &make_text_sink);
    m.def("make_dict_finder", &make_dict_finder);
    m.def("make_subclass", [](py::object cls, py::object name) {
        return pycore::make_subclass(cls, pycore::arg_str(name, "name").cast<std::string>());
    });
    m.def("log_via", [](py::object name, py::object text) {
        // info goes through the enabled-level check; the debug_lazy callable only runs when DEBUG
        // is enabled for this logger.
        auto logger = pycore::Logger(py::module_::import("logging").attr("getLogger")(pycore::arg_str(name, "name")));
        logger.info(pycore::arg_str(text, "text").cast<std::string>());
        logger.debug_lazy([] { return std::string("debug text"); });
    });
}
