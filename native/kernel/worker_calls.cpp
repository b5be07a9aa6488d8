// The worker call pattern: what every worker that runs user code shares.
#include "kernel/worker_calls.hpp"

#include <vector>

namespace kernel::worker {

namespace {

// PyUnicode_IsIdentifier gives 1 or 0, and a negative result means a Python error is set, so it is
// rethrown here rather than read as "not an identifier".
bool is_identifier(const py::handle &text) {
    int ok = PyUnicode_IsIdentifier(text.ptr());
    if (ok < 0) throw py::error_already_set();
    return ok == 1;
}

// identifiers joined by single dots
bool is_dotted_name(const py::handle &text) {
    // str.split keeps empty parts, so "a..b", ".a" and "a." each give an empty part that fails the
    // identifier check, while "pkg.mod" gives two identifiers and passes.
    py::list parts = py::reinterpret_borrow<py::str>(text).attr("split")(".");
    for (auto part : parts)
        if (!is_identifier(part)) return false;
    return true;
}

// How many values releases_quietly looks at before it leaves the release to a worker.
constexpr long QUIET_BUDGET = 1000;

// Whether dropping our reference to `value` runs no code and writes nothing:
// another reference keeps it, or it is a plain value (exact str, int, float,
// complex, bool, bytes, None, or an exact list, tuple or dict of such) that
// `budget` values suffice to look through.
bool drops_quietly(PyObject *value, long &budget) {
    // Every value visited spends one unit of the budget shared across the whole walk, so a list of
    // three ints costs four; once it runs out, the answer is no.
    if (--budget < 0) return false;
    // The reference count is checked first, so a container that user code still holds is accepted
    // without walking its items. bool needs its own test because PyLong_CheckExact rejects int
    // subclasses.
    if (Py_REFCNT(value) > 1 || value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) ||
        PyFloat_CheckExact(value) || PyUnicode_CheckExact(value) || PyBytes_CheckExact(value) ||
        PyComplex_CheckExact(value))
        return true;
    // Lists and tuples are walked item by item through the fast-sequence macros, and the first
    // item that does not drop quietly ends the walk.
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
        PyObject **items = PySequence_Fast_ITEMS(value);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!drops_quietly(items[i], budget)) return false;
        return true;
    }
    // Keys and values are checked alike. Any other type, including subclasses of these containers,
    // falls through to false.
    if (PyDict_CheckExact(value)) {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(value, &pos, &key, &item))
            if (!drops_quietly(key, budget) || !drops_quietly(item, budget)) return false;
        return true;
    }
    return false;
}

}  // namespace

py::cpp_function output_callback(py::object self, const char *stream, py::object request_id,
                                 py::object workbook_id, py::object source) {
    py::str type(stream);
    // Only "stdout" names the callback stdout_callback; any other stream is named stderr_callback.
    const char *name = std::string_view(stream) == "stdout" ? "stdout_callback" : "stderr_callback";
    // The lambda holds its own references to the message fields, so the callback outlives this
    // call and can be invoked from the worker thread for every write.
    return py::cpp_function([self, type, request_id, workbook_id, source](py::object text) {
        pycore::arg_str(text, "text");
        try {
            post_output(self, pycore::make_dict("type", type, "content", text, "request_id", request_id,
                                                 "workbook_id", workbook_id, "source", source));
        } catch (py::error_already_set &e) {
            // Only Exception subclasses are logged and swallowed; any other BaseException escapes
            // the write.
            if (!e.matches(PyExc_Exception)) throw;
            log().debug_lazy([&] { return pycore::format("[Kernel] {} streaming error: {}", type, e.value()); });
        }
    }, py::name(name), py::arg("text"));
}

CallOutput::CallOutput(const py::object &self, const py::object &request_id, const py::object &workbook_id,
                       const py::object &source)
    : out(output::new_stream_capture(output_callback(self, "stdout", request_id, workbook_id, source))),
      err(output::new_stream_capture(output_callback(self, "stderr", request_id, workbook_id, source))) {}

py::str CallOutput::logs() const {
    py::str o = out.attr("getvalue")(), e = err.attr("getvalue")();
    // A failed concatenation leaves a Python error set, which is rethrown.
    PyObject *joined = PyUnicode_Concat(o.ptr(), e.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

void CallOutput::print_traceback(const py::object &exc) const {
    try {
        // Printing into `err` sends the traceback through the error capture, so it is streamed as
        // stderr messages and ends up last in logs().
        state().print_exception(py::type::of(exc), exc, exc.attr("__traceback__"), py::arg("file") = err);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log().debug_lazy([&] { return pycore::format("[Kernel] Could not print a traceback: {}", e.value()); });
    }
}

py::object find_function(const py::object &module_name, const py::object &function_name, const char *hint) {
    // Both names are checked before any import, so a refused name never starts an import.
    if (!PyUnicode_Check(module_name.ptr()) || !is_dotted_name(module_name))
        pycore::raise(PyExc_ValueError, pycore::format("Invalid module name: {!r}", module_name));
    if (!PyUnicode_Check(function_name.ptr()) || !is_identifier(function_name))
        pycore::raise(PyExc_ValueError, pycore::format("Invalid function name: {!r}", function_name));
    py::object module = import_and_get_module(module_name);
    // An empty result from import_and_get_module becomes the ImportError, with the caller's hint
    // appended right after "sys.modules".
    if (!module)
        pycore::raise(PyExc_ImportError,
                      pycore::format("Module '{}' not found in sys.modules{}", module_name, py::str(hint)));
    if (!py::hasattr(module, function_name))
        pycore::raise(PyExc_AttributeError,
                      pycore::format("Function '{}' not found in module '{}'", function_name, module_name));
    return module.attr(function_name);
}

py::object run_failure(std::exception_ptr ep) {
    try {
        // The failure is rethrown so it can be sorted by type. A Python error that is_run_failure
        // rejects passes on, and so does anything that is not a std::exception.
        std::rethrow_exception(ep);
    } catch (py::error_already_set &e) {
        if (!is_run_failure(e)) throw;
        return caught_exception(e);
    } catch (std::exception &) {
        // A C++ error is first set as the current Python error and then fetched, so the caller
        // gets a Python exception object either way.
        pycore::set_python_error(std::current_exception());
        py::error_already_set e;
        return caught_exception(e);
    }
}

py::object run_failure(std::exception_ptr ep, const Step &step) {
    py::object exc = run_failure(std::move(ep));
    // An entry is added only when there is no traceback yet, so a failure raised inside Python
    // keeps its own frames untouched.
    if (exc.attr("__traceback__").is_none()) pycore::add_traceback_entry(exc, step.worker, step.source, step.line);
    return exc;
}

Task<py::object> ordinary_failure(Task<void> work) {
    std::exception_ptr failure;
    try {
        co_await std::move(work);
    } catch (py::error_already_set &e) {
        if (!is_run_failure(e)) throw;
        // The failure is only stored inside the handlers. It is converted after the try has ended,
        // and an empty object means the work finished without failing.
        failure = std::current_exception();
    } catch (std::exception &) {
        failure = std::current_exception();
    }
    if (!failure) co_return py::object();
    co_return run_failure(failure);
}

py::str safe_repr(py::handle value) {
    try {
        return py::repr(value);
    } catch (py::error_already_set &e) {
        if (!is_run_failure(e)) throw;
        py::object exc = caught_exception(e);
        py::str why;
        try {
            // If str() of the repr's own exception also fails, the exception's type name is used
            // instead. A repr raising ValueError("boom") on a Foo gives "<Foo object (repr failed:
            // boom)>".
            why = py::str(exc);
        } catch (py::error_already_set &inner) {
            if (!is_run_failure(inner)) throw;
            why = py::str(py::type::of(exc).attr("__name__"));
        }
        return py::str("<{} object (repr failed: {})>").format(py::type::of(value).attr("__name__"), why);
    }
}

py::object to_wire(py::handle value) { return state().qelvora.attr("Serializer").attr("to_wire")(value); }

py::object to_wire_drained(py::handle value) {
    // Anything that is not a generator is converted whole. A generator is run to its end here, and
    // each yielded item is converted with a single lookup of to_wire.
    if (!PyGen_Check(value.ptr())) return to_wire(value);
    py::object convert = state().qelvora.attr("Serializer").attr("to_wire");
    py::list items;
    for (auto item : py::reinterpret_borrow<py::iterator>(py::iter(value))) items.append(convert(item));
    return items;
}

py::list deserialize_args(const py::list &args) {
    py::list out;
    // An empty list returns before Serializer is looked up.
    if (py::len(args) == 0) return out;
    py::object from_wire = state().qelvora.attr("Serializer").attr("from_wire");
    for (auto item : args) out.append(from_wire(item));
    return out;
}

Task<void> send_all(py::object self, py::list messages) {
    py::object lock = self.attr("_socket_lock");
    // Without a websocket or a socket lock, each message goes out on its own through
    // send_message_direct, with no outbox flush.
    if (!py::bool_(self.attr("websocket")) || lock.is_none()) {
        for (auto message : messages) co_await send_message_direct(self, py::reinterpret_borrow<py::dict>(message));
        co_return;
    }
    std::vector<Encoded> encoded;
    // Every message is encoded before the lock is taken, so the lock is held only while frames are
    // written.
    for (auto message : messages) encoded.push_back(encode_message(message));
    // The queued messages of the messages' one request go first (of all
    // requests when they belong to several or none).
    py::str request_id("N/A");
    // Everything queued goes first for messages of several requests, or of a
    // call asked for without a request id (its output reads "N/A" too).
    bool all_of_no_request = true, several = false;
    // Request ids "r1","r1" keep request_id "r1", so only r1's queued output is flushed first. Ids
    // "r1","r2" switch it to "N/A" and set several, so everything queued is flushed. If all raw
    // ids are None, all_of_no_request stays true.
    for (size_t i = 0; i < py::len(messages); ++i) {
        py::object raw = pycore::dict_get(py::reinterpret_borrow<py::dict>(messages[i]), "request_id");
        all_of_no_request = all_of_no_request && raw.is_none();
        py::str id = header_text(raw, "N/A");
        if (i == 0)
            request_id = id;
        else if (!id.equal(request_id)) {
            request_id = py::str("N/A");
            several = true;
        }
    }
    pycore::LockGuard guard = co_await pycore::acquire(lock);
    co_await flush_outbox_locked(self, request_id, all_of_no_request || several);
    for (size_t i = 0; i < encoded.size(); ++i) {
        // A payload flagged for chunking goes out in chunks labelled with the message's type and
        // request id; any other payload goes out as one frame.
        if (encoded[i].needs_chunks) {
            py::dict message = py::reinterpret_borrow<py::dict>(messages[i]);
            co_await send_chunks_locked(self, encoded[i].payload,
                                        header_text(pycore::dict_get(message, "type"), "unknown"),
                                        header_text(pycore::dict_get(message, "request_id"), "N/A"));
        } else {
            co_await send_frame(self.attr("websocket"), encoded[i].payload);
        }
    }
}

Task<py::object> run_worker(py::object self, py::object fn, CallKind kind) {
    // The worker runs on the pool held in _thread_pool, and its value or failure passes through to
    // the awaiting caller.
    co_return co_await run_on_pool(self.attr("_thread_pool"), std::move(fn), kind);
}

Task<void> release_arguments(py::object self, py::list held, py::object request_id, py::object workbook_id,
                             py::object source) {
    // Arguments whose release runs no code (plain values, or values that
    // user code keeps) are dropped here at once: no worker for them. Handing
    // them to a worker cost a thread's wake-up and a turn of the interpreter
    // lock for every call, which on a machine of two cores tripled the cost
    // of calls in a row.
    long budget = QUIET_BUDGET;
    // The budget is shared by all argument lists. With `&&` the walk stops at the first list that
    // fails, and the rest go to the worker unchecked.
    bool quiet = true;
    for (py::handle args : held) quiet = quiet && drops_quietly(args.ptr(), budget);
    if (quiet) {
        held.attr("clear")();
        co_return;
    }
    // The worker clears `held` inside a capture of the call's output, so anything released objects
    // print is streamed under the call's ids.
    py::cpp_function release([self, held, request_id, workbook_id, source]() {
        CallOutput output(self, request_id, workbook_id, source);
        output::Capture capture(output.out, output.err);
        held.attr("clear")();
    }, py::name("release_arguments"));
    std::exception_ptr failure;
    try {
        co_await run_worker(self, release, CallKind::tail);
    } catch (py::error_already_set &e) {
        if (!is_run_failure(e)) throw;
        failure = std::current_exception();
    } catch (std::exception &) {
        failure = std::current_exception();
    }
    // A failure is logged as a warning and never raised, so the answer already sent is unaffected.
    if (failure) log().warning("[Kernel] Could not release a call's arguments on a worker: {}", run_failure(failure));
}

// Gives the name of the thread this runs on, as the Python threading module reports it.
py::object thread_name() { return state().threading_current_thread().attr("name"); }

}  // namespace kernel::worker
