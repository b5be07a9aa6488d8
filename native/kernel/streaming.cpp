// Streaming worksheet functions: an execute_streaming_function runs a workbook
// generator on one worker thread for its whole life and sends each item it
// yields as a streaming_function_result, until the generator ends, fails or
// the add-in cancels it; a module not in the source cache is asked for first.
#include <chrono>
#include <thread>

#include "kernel/handoff.hpp"
#include "kernel/worker_calls.hpp"

namespace kernel {

namespace {

constexpr double MAX_WAIT = 5.0;           // seconds a stream waits for its module
constexpr double WAIT_INTERVAL = 0.1;      // between two looks into the source cache
constexpr double ITEM_SEND_TIMEOUT = 1.0;  // for each item's send (and the cancel notice)
constexpr long PAUSE_EVERY = 10;           // items between two short pauses of the worker
constexpr long ITEMS_IN_FLIGHT = 256;      // items posted and not yet written, at most

struct Stream {
    py::object self, request_id, module_name, function_name, args, workbook_id, source;
    py::list held = py::list();  // the decoded arguments, released once the stream's last message is out
};

double now() { return state().time_time().cast<double>(); }
double elapsed_ms(double start) { return (now() - start) * 1000.0; }

py::dict result_message(const Stream &s) {
    return pycore::make_dict("type", py::str("streaming_function_result"), "request_id", s.request_id);
}

// The last message of a stream: {type, request_id, key: value, done, workbook_id}.
py::dict final_message(const Stream &s, const char *key, py::object value) {
    py::dict m = result_message(s);
    if (key != nullptr) m[key] = std::move(value);
    m["done"] = true;
    m["workbook_id"] = s.self.attr("workbook_id");
    return m;
}

py::set cancel_set(const Stream &s) { return s.self.attr("_canceled_streaming_requests"); }

void discard_id(const Stream &s) {
    if (PySet_Discard(cancel_set(s).ptr(), s.request_id.ptr()) < 0) throw py::error_already_set();
}

bool in_source_cache(const py::object &module_name) {
    py::dict cache = state().in_memory_loader.attr("source_cache");
    return cache.contains(module_name);
}

bool is_identifier(const py::handle &text) {
    int ok = PyUnicode_IsIdentifier(text.ptr());
    if (ok < 0) throw py::error_already_set();
    return ok == 1;
}

void check_names(const py::object &module_name, const py::object &function_name) {
    py::list parts = module_name.attr("split")(".");
    for (auto part : parts)
        if (!is_identifier(part)) pycore::raise(PyExc_ValueError, pycore::format("Invalid module name: {!r}", module_name));
    if (!is_identifier(function_name))
        pycore::raise(PyExc_ValueError, pycore::format("Invalid function name: {!r}", function_name));
}

py::list public_names(const py::list &names, long limit) {
    py::list out;
    for (auto name : names) {
        if (limit >= 0 && static_cast<long>(py::len(out)) >= limit) break;
        if (!py::str(name).attr("startswith")("_").cast<bool>()) out.append(name);
    }
    return out;
}

// Waits for the stream's pending sends; a send not done in time fails the
// stream with a time-out error, as a lost item must not look like success.
void wait_for_sends(SendTracker &tracker, long at_most_pending) {
    if (!wait_sent(tracker, at_most_pending, ITEM_SEND_TIMEOUT)) pycore::raise(PyExc_TimeoutError, "");
}

// Lets the event loop and the other streams have the interpreter: a plain
// switch of threads when the loop keeps up, a short sleep when this stream's
// sends pile up behind it.
void short_pause(SendTracker &tracker) {
    if (wait_sent(tracker, ITEMS_IN_FLIGHT / 2, 0.0)) {
        py::gil_scoped_release nogil;
        std::this_thread::yield();
        return;
    }
    py::gil_scoped_release nogil;
    std::this_thread::sleep_for(std::chrono::microseconds(1000));
}

// Closes a cancelled stream's generator while its capture is still in place,
// so that what its finally blocks print goes out before the final message. A
// close that fails prints its traceback there too; the stream is cancelled all
// the same.
void close_generator(const Stream &s, const py::object &generator) {
    try {
        generator.attr("close")();
    } catch (py::error_already_set &e) {
        if (!is_run_failure(e)) throw;
        py::object exc = caught_exception(e);
        log().warning("[Kernel] Closing the cancelled stream {} failed: {}", s.request_id, exc);
        try {
            state().print_exception(py::type::of(exc), exc, exc.attr("__traceback__"),
                                                                    py::arg("file") = state().sys.attr("stderr"));
        } catch (py::error_already_set &inner) {
            if (!is_run_failure(inner)) throw;
        }
    }
}

// The items of the generator, in order. The generator runs ahead of the
// socket by at most ITEMS_IN_FLIGHT items; a send that does not leave within
// ITEM_SEND_TIMEOUT fails the stream. A cancel is seen before the next item
// is posted, so the item in hand is never sent. A cancelled stream ends its
// capture once its generator is closed, before its final message: what a
// thread it started prints from then on goes to the console, never after the
// stream's last message.
py::dict stream_items(const Stream &s, py::object generator, output::Capture &capture) {
    const pycore::Logger &logger = log();
    logger.info("[Kernel] Starting to stream results from generator: {}", s.function_name);
    std::shared_ptr<SendTracker> tracker = make_send_tracker();
    py::object to_wire = state().qelvora.attr("Serializer").attr("to_wire");
    py::set canceled = cancel_set(s);
    long count = 0;
    for (auto item : py::reinterpret_borrow<py::iterator>(py::iter(generator))) {
        if (canceled.contains(s.request_id)) {
            discard_id(s);
            close_generator(s, generator);
            capture.end();
            // The notice is the stream's last message: it goes whatever the
            // socket's speed, and a slow send must not turn the cancel into a
            // failure, which would end the stream a second time.
            post_message(s.self, final_message(s, "result", py::str("Canceled")), SendTicket(tracker));
            wait_sent(*tracker, 0, ITEM_SEND_TIMEOUT);
            return pycore::make_dict("canceled", true);
        }
        py::dict message = result_message(s);
        message["result"] = to_wire(item);
        message["done"] = false;
        message["workbook_id"] = s.self.attr("workbook_id");
        post_output(s.self, message, SendTicket(tracker));
        wait_for_sends(*tracker, ITEMS_IN_FLIGHT - 1);
        ++count;
        if (count % PAUSE_EVERY == 0) short_pause(*tracker);
    }
    wait_for_sends(*tracker, 0);
    return pycore::make_dict("success", true, "result_count", count);
}

py::dict refused(const std::string &text) { return pycore::make_dict("error", py::str(text)); }

// run_streaming_in_thread(): the worker, on one pool thread for the whole stream.
py::cpp_function worker_for(const Stream &s) {
    return py::cpp_function([s]() -> py::object {
        const pycore::Logger &logger = log();
        if (logger.debug_enabled())
            logger.debug("[TIMING] Streaming worker started: thread={}, request_id={}", worker::thread_name(),
                         s.request_id);
        // The captures keep nothing: a stream may run for hours.
        py::object out = output::new_callback_stream(
            worker::output_callback(s.self, "stdout", s.request_id, s.workbook_id, s.source));
        py::object err = output::new_callback_stream(
            worker::output_callback(s.self, "stderr", s.request_id, s.workbook_id, s.source));
        output::Capture capture(out, err);
        try {
            check_names(s.module_name, s.function_name);
            py::object module = import_and_get_module(s.module_name);
            if (!module) {
                py::dict modules = state().sys.attr("modules");
                logger.error("[Kernel] Module not found in sys.modules: {}", s.module_name);
                logger.error("[Kernel] Sample of available modules: {}", public_names(py::list(modules), 20));
                logger.error("[Kernel] in_memory_loader.source_cache keys: {}",
                             py::list(state().in_memory_loader.attr("source_cache")));
                return refused(pycore::format("Module not found: {}", s.module_name));
            }
            logger.debug("[Kernel] Found module in sys.modules: {}", s.module_name);
            if (!py::hasattr(module, s.function_name)) {
                logger.error("[Kernel] Function not found in module: {}", s.function_name);
                logger.error("[Kernel] Available functions in module: {}",
                             public_names(py::reinterpret_steal<py::list>(PyObject_Dir(module.ptr())), -1));
                return refused(pycore::format("Function not found: {}", s.function_name));
            }
            py::object fn = module.attr(s.function_name);
            logger.debug("[Kernel] Found function: {}", s.function_name);
            py::list args = worker::deserialize_args(s.args);
            if (PyList_Append(s.held.ptr(), args.ptr()) < 0) throw py::error_already_set();
            py::object generator = fn(*args);
            if (!PyGen_Check(generator.ptr())) {
                logger.error("[Kernel] Function {} is not a generator function", s.function_name);
                return refused(pycore::format("Function {} is not a generator function", s.function_name));
            }
            return stream_items(s, std::move(generator), capture);
        } catch (...) {
            py::object e = worker::run_failure(std::current_exception());
            try {
                state().print_exception(py::type::of(e), e, e.attr("__traceback__"), py::arg("file") = err);
            } catch (py::error_already_set &inner) {
                if (!is_run_failure(inner)) throw;
            }
            log_failure(s.self, pycore::format("[TIMING] Streaming error: request_id={}, error={}", s.request_id, e));
            // An exception without a text (a send's time-out) still reads as a failure.
            py::str text(e);
            if (py::len(text) == 0) text = py::str(py::type::of(e).attr("__name__"));
            return pycore::make_dict("error", text, "traceback", traceback_string(e));
        }
    }, py::name("run_streaming_in_thread"));
}

Task<void> send(Stream s, py::dict message) { co_await send_message_direct(s.self, std::move(message)); }

// Takes the stream's id out of the cancel set however the stream ends.
struct DiscardOnExit {
    Stream s;
    ~DiscardOnExit() {
        pycore::ErrorKept kept;
        PyObject *canceled = PyObject_GetAttrString(s.self.ptr(), "_canceled_streaming_requests");
        if (canceled == nullptr || (PyAnySet_Check(canceled) && PySet_Discard(canceled, s.request_id.ptr()) < 0))
            PyErr_Clear();
        Py_XDECREF(canceled);
    }
};

// Waits for the module's source; false when it did not come in time.
Task<bool> wait_for_module(Stream s) {
    log().warning("[Kernel] Module '{}' not in cache, requesting sync", s.module_name);
    co_await send(s, pycore::make_dict("type", py::str("request_module_sync"), "module_name", s.module_name,
                                       "workbook_id", s.self.attr("workbook_id")));
    double waited = 0.0;
    while (true) {
        if (in_source_cache(s.module_name)) co_return true;
        if (!(waited < MAX_WAIT)) co_return false;
        co_await state().sleep(WAIT_INTERVAL);
        waited += WAIT_INTERVAL;
    }
}

Task<void> execute_streaming_function(Stream s) {
    const pycore::Logger &logger = log();
    DiscardOnExit discard{s};
    const double start = now();
    logger.debug("[TIMING] Streaming execution started: request_id={}, function={}.{}", s.request_id, s.module_name,
                 s.function_name);
    logger.info("[Kernel] _execute_streaming_function: module={}, function={}, request_id={}", s.module_name,
                s.function_name, s.request_id);
    if (!in_source_cache(s.module_name) && !co_await wait_for_module(s)) {
        logger.error("[TIMING] Streaming failed: request_id={}, elapsed={:.1f}ms, error=Module not found after sync",
                     s.request_id, elapsed_ms(start));
        logger.error("[Kernel] Module '{}' not found after sync attempt", s.module_name);
        co_await send(s, final_message(s, "error",
                                       py::str(pycore::format("Module '{}' not found after sync attempt", s.module_name))));
        co_return;
    }
    std::exception_ptr failure;
    try {
        // A stream waits for its turn under its request id, so that a cancel
        // starts it at once (it then ends); one cancelled already starts so.
        std::string tag = stream_tag(s.request_id);
        const bool canceled_already = cancel_set(s).contains(s.request_id);
        py::dict result =
            co_await run_on_pool(s.self.attr("_thread_pool"), worker_for(s), CallKind::long_lived, std::move(tag), canceled_already);
        const double ms = elapsed_ms(start);
        if (result.contains("error")) {
            py::object error = result["error"];
            log_failure(s.self, pycore::format("[TIMING] Streaming failed: request_id={}, elapsed={:.1f}ms, error={}",
                                               s.request_id, ms, error));
            co_await send(s, final_message(s, "error", error));
        } else if (py::bool_(pycore::dict_get(result, "canceled", py::bool_(false)))) {
            logger.debug("[TIMING] Streaming canceled: request_id={}, elapsed={:.1f}ms", s.request_id, ms);
        } else {
            logger.debug("[TIMING] Streaming completed: request_id={}, elapsed={:.1f}ms, results={}", s.request_id, ms,
                         pycore::dict_get(result, "result_count", py::int_(0)));
            co_await send(s, final_message(s, nullptr, py::none()));
        }
    } catch (py::error_already_set &e) {
        if (!is_run_failure(e)) throw;
        failure = std::current_exception();
    } catch (std::exception &) {
        failure = std::current_exception();
    }
    if (failure) {
        py::object e = worker::run_failure(failure);
        if (!left_unanswered(e, "execute_streaming_function", s.request_id)) {
            logger.error("[TIMING] Streaming exception: request_id={}, elapsed={:.1f}ms, error={}", s.request_id,
                         elapsed_ms(start), e);
            co_await send(s, final_message(s, "error", py::str(e)));
        }
    }
    // The stream's last message is out: releasing its arguments (a DEL for
    // each workbook object) never holds it up.
    co_await worker::release_arguments(s.self, s.held, s.request_id, s.workbook_id, s.source);
}

}  // namespace

py::object refused_stream(py::object self, py::object request_id, py::object error) {
    Stream s{std::move(self), std::move(request_id), {}, {}, {}, {}, {}};
    py::dict message = final_message(s, "error", std::move(error));
    return [](Stream s, py::dict message) -> Task<void> { co_await send(s, std::move(message)); }(s, message).to_python();
}

void add_streaming(pycore::ClassBuilder &cls) {
    cls.method("_execute_streaming_function",
               [](py::object self, py::object request_id, py::object module_name, py::object function_name,
                  py::object args, py::object workbook_id, py::object source) {
                   pycore::arg_str(request_id, "request_id");
                   pycore::arg_str(module_name, "module_name");
                   pycore::arg_str(function_name, "function_name");
                   pycore::arg_list(args, "args");
                   pycore::arg_str(workbook_id, "workbook_id");
                   pycore::arg_str(source, "source");
                   return execute_streaming_function(Stream{std::move(self), std::move(request_id),
                                                            std::move(module_name), std::move(function_name),
                                                            std::move(args), std::move(workbook_id), std::move(source)});
               },
               py::arg("self"), py::arg("request_id"), py::arg("module_name"), py::arg("function_name"), py::arg("args"),
               py::arg("workbook_id"), py::arg("source"),
               "Coroutine: runs a generator function and streams its values until it ends or is cancelled.");
}

}  // namespace kernel
