// Module runs from the IDE: run_module without its debug flag is a
// worksheet-function call; with it, the function runs on a worker thread under
// the kernel's debugger, which the IDE drives through the dispatcher's debugger
// rows while the worker waits at a pause.
#include "kernel/handoff.hpp"
#include "kernel/worker_calls.hpp"

namespace kernel {

namespace {

// The kernel's record of asked debug runs: a list of [message, stopped] pairs.
py::list asked_runs(const py::object &self) {
    py::object found = py::getattr(self, "_asked_debug_runs", py::none());
    if (PyList_CheckExact(found.ptr())) return py::reinterpret_borrow<py::list>(found);
    py::list fresh;
    self.attr("_asked_debug_runs") = fresh;
    return fresh;
}

// Takes the record of this run_module message: whether a stop came for it
// before it started.
bool take_asked_run(const py::object &self, const py::dict &message) {
    py::list runs = asked_runs(self);
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(runs)); ++i) {
        py::list entry = runs[i];
        if (py::object(entry[0]).ptr() != message.ptr()) continue;
        bool stopped = py::bool_(entry[1]);
        runs.attr("pop")(i);
        return stopped;
    }
    return false;
}

struct DebugRun {
    py::object self, module_name, function_name, args, breakpoints, request_id, workbook_id, source;
};

Task<void> send(DebugRun r, py::dict message) { co_await send_message_direct(r.self, std::move(message)); }

py::dict output_line(const DebugRun &r, py::str content) {
    return pycore::make_dict("type", py::str("result_output"), "content", content, "request_id", r.request_id,
                             "workbook_id", r.workbook_id, "source", r.source);
}

py::list source_cache_names() { return py::list(state().in_memory_loader.attr("source_cache")); }

// iteration_to_debug(): iterates the generator the call gave (its body runs
// under the debugger now), posting one "Yield" line per item.
py::cpp_function iteration_for(const DebugRun &r, py::object generator) {
    return py::cpp_function([r, generator]() -> py::object {
        py::list items;
        long count = 0;
        for (auto item : py::reinterpret_borrow<py::iterator>(py::iter(generator))) {
            ++count;
            items.append(item);
            post_output(r.self, output_line(r, py::str("Yield [{}]: {}\n").format(count, worker::safe_repr(item))));
        }
        return py::make_tuple(items, count);
    }, py::name("iteration_to_debug"));
}

// The error result of the worker, after telling the IDE where the exception
// came from with a debug_exception.
py::dict debug_failure(const DebugRun &r, const py::object &debugger, const py::object &e) {
    const pycore::Logger &logger = log();
    log_failure(r.self, pycore::format("[Kernel] Debug execution error: {}", e));
    py::str trace = traceback_string(e);
    log_failure(r.self, pycore::format("[Kernel] Traceback: {}", trace));
    py::set names(source_cache_names());
    py::dict location = state().module.attr("_parse_error_location")(trace, names);
    logger.info("[Kernel] Parsed error location: {}", location);
    py::str type_name = py::type::of(e).attr("__name__");
    py::str text(e);
    bool sent = false;
    py::object loop = py::none();
    if (debugger) loop = debugger.attr("loop");
    if (debugger && py::bool_(loop)) {
        logger.info("[Kernel] Sending debug_exception message...");
        py::dict message = pycore::make_dict(
            "type", py::str("debug_exception"), "workbook_id", r.workbook_id,
            "module", pycore::dict_get(location, "module", r.module_name),
            "line", pycore::dict_get(location, "line", py::int_(1)),
            "file", pycore::dict_get(location, "file", py::str("")),
            "exception_type", type_name, "exception_message", text, "exception_traceback", trace,
            "locals", py::list(), "globals", py::list(), "call_stack", py::list());
        try {
            py::object future = state().run_coroutine_threadsafe(r.self.attr("send_message")(message), loop);
            future.attr("result")(py::arg("timeout") = DEBUG_MESSAGE_SEND_TIMEOUT);
            sent = true;
            logger.info("[Kernel] debug_exception message sent successfully");
        } catch (py::error_already_set &failed) {
            if (!is_run_failure(failed)) throw;
            if (!left_unanswered(failed.value(), "debug_exception of", r.request_id))
                log_failure(r.self, pycore::format("[Kernel] Failed to send debug_exception: {}", failed.value()));
        }
    } else {
        logger.warning("[Kernel] Cannot send debug_exception - no debugger or loop");
    }
    return pycore::make_dict("status", py::str("error"), "type", type_name, "message", text, "traceback", trace,
                             "debug_exception_sent", sent);
}

// debug_execute(): the worker. Returns (debug worker result, repr of a plain
// result or None); the repr is taken on the worker, with a fallback text.
// It uses the debugger of its own session, whatever _debugger holds by then.
py::cpp_function worker_for(const DebugRun &r, py::object debugger) {
    return py::cpp_function([r, debugger]() -> py::object {
        // The captures keep nothing: a paused run may last long.
        py::object out = output::new_callback_stream(
            worker::output_callback(r.self, "stdout", r.request_id, r.workbook_id, r.source));
        py::object err = output::new_callback_stream(
            worker::output_callback(r.self, "stderr", r.request_id, r.workbook_id, r.source));
        output::Capture capture(out, err);
        worker::Step step{"debug_execute", "<kernel/debug_runs.cpp>"};
        try {
            step.line = __LINE__;
            py::object fn = worker::find_function(r.module_name, r.function_name, "");
            step.line = __LINE__;
            py::list args = worker::deserialize_args(r.args);
            step.line = __LINE__;
            // An async def function's coroutine runs to its end inside the
            // debugged call (on a fresh loop, as a worksheet call's does), so
            // its body pauses at breakpoints and its value is the result.
            py::cpp_function call([fn, args]() { return worker::call_user_function(fn, args); },
                                  py::name("debugged_call"));
            py::object value = debugger.attr("runcall")(call);
            if (PyGen_Check(value.ptr())) {
                // The generator in hand is iterated: the function is not called again.
                py::object done = debugger.attr("runcall")(iteration_for(r, value));
                py::object items = py::list(), count = py::int_(-1);
                if (py::bool_(done)) {
                    items = done[py::int_(0)];
                    count = done[py::int_(1)];
                }
                return py::make_tuple(pycore::make_dict("status", py::str("success"), "result", items,
                                                        "is_generator", true, "yield_count", count),
                                      py::none());
            }
            return py::make_tuple(pycore::make_dict("status", py::str("success"), "result", value, "is_generator",
                                                    false),
                                  worker::safe_repr(value));
        } catch (...) {
            py::object e = worker::run_failure(std::current_exception(), step);
            return py::make_tuple(debug_failure(r, debugger, e), py::none());
        }
    }, py::name("debug_execute"));
}

// Clears _debugger only while it still holds this session's debugger.
void release_debugger(const DebugRun &r, const py::object &debugger) {
    if (debugger && py::getattr(r.self, "_debugger", py::none()).is(debugger)) r.self.attr("_debugger") = py::none();
}

Task<void> report(DebugRun r, py::object debugger, py::tuple done) {
    const pycore::Logger &logger = log();
    py::dict result = done[0];
    if (py::str("success").equal(pycore::dict_get(result, "status", py::none()))) {
        if (py::bool_(pycore::dict_get(result, "is_generator", py::bool_(false)))) {
            py::int_ count = pycore::dict_get(result, "yield_count", py::int_(0));
            // Named before the co_await: GCC 12 destroys a temporary of a
            // conditional expression inside a co_await statement twice.
            py::str line = count.cast<long>() >= 0
                               ? py::str("Out: Generator completed with {} yields\n").format(count)
                               : py::str("Out: Generator stoped before ending\n");
            co_await send(r, output_line(r, line));
        } else if (!py::bool_(py::getattr(debugger, "stopped", py::bool_(false)))) {
            // A stopped run has no result to show.
            co_await send(r, output_line(r, py::str("Out: {}\n").format(done[1])));
        }
        logger.info("[Kernel] Debug execution completed successfully, sending debug_terminated");
        co_await send(r, pycore::make_dict("type", py::str("debug_terminated"), "request_id", r.request_id,
                                           "workbook_id", r.workbook_id));
    } else if (py::bool_(pycore::dict_get(result, "debug_exception_sent", py::bool_(false)))) {
        logger.info("[Kernel] Debug exception already sent, sending debug_terminated");
        co_await send(r, pycore::make_dict("type", py::str("debug_terminated"), "request_id", r.request_id,
                                           "workbook_id", r.workbook_id));
    } else {
        log_failure(r.self, pycore::format("[Kernel] Debug execution failed: {}", result));
        co_await send(r, pycore::make_dict("type", py::str("execution_error"), "success", false, "error", result,
                                           "request_id", r.request_id, "workbook_id", r.workbook_id, "source",
                                           r.source));
    }
}

Task<void> send_error_info(DebugRun r, py::dict info) {
    co_await send(r, pycore::make_dict("type", py::str("execution_error"), "success", false, "error", info,
                                       "request_id", r.request_id, "workbook_id", r.workbook_id, "source", r.source));
}

Task<void> debug_session(DebugRun r) {
    const pycore::Logger &logger = log();
    if (r.self.attr("has_active_debugger").cast<bool>()) {
        // The running session keeps the one debugger slot the IDE drives.
        logger.warning("[Kernel] Refused a debug run of {}.{}: a debug session is already active", r.module_name,
                       r.function_name);
        co_await send_error_info(r, pycore::make_dict("type", py::str("RuntimeError"), "message",
                                                      py::str("A debug session is already active"), "traceback",
                                                      py::str("")));
        co_return;
    }
    py::object debugger;
    std::exception_ptr failure;
    try {
        debugger = state().QelvoraDebugger(r.self.attr("send_message"), r.workbook_id);
        r.self.attr("_debugger") = debugger;
        py::object loop = pycore::get_running_loop();
        debugger.attr("loop") = loop;
        debugger.attr("step_mode") = py::none();
        debugger.attr("set_breakpoints")(r.breakpoints);
        debugger.attr("set_in_memory_modules")(source_cache_names());
        // The workbook's package folders hold installed packages, stepped over as such.
        if (py::hasattr(debugger, "set_package_paths"))
            debugger.attr("set_package_paths")(py::list(r.self.attr("virtual_env").attr("custom_paths")));
        // The run waits for its turn under its tag, so that a stop starts it
        // at once (it then ends).
        py::tuple done =
            co_await run_on_pool(r.self.attr("_thread_pool"), worker_for(r, debugger), CallKind::long_lived, DEBUG_RUN_TAG);
        co_await report(r, debugger, done);
        release_debugger(r, debugger);
        logger.debug("[Kernel] Debugger instance cleaned up");
    } catch (py::error_already_set &e) {
        if (!is_run_failure(e)) {
            release_debugger(r, debugger);
            throw;
        }
        failure = std::current_exception();
    } catch (std::exception &) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    py::object e = worker::run_failure(failure);
    release_debugger(r, debugger);
    if (left_unanswered(e, "debug run", r.request_id)) co_return;
    py::str trace = traceback_string(e);
    logger.error("[Kernel] Error in debug execution: {}", e);
    logger.error("[Kernel] Traceback: {}", trace);
    co_await send_error_info(r, error_info(e));
}

Task<void> run_module(py::object self, py::dict message) {
    DebugRun r{self,
               pycore::dict_get(message, "module_name", py::str("")),
               pycore::dict_get(message, "function_name", py::str("")),
               pycore::dict_get(message, "args", py::list()),
               pycore::dict_get(message, "breakpoints", py::list()),
               pycore::dict_get(message, "request_id", py::none()),
               pycore::dict_get(message, "workbook_id", py::str("")),
               pycore::dict_get(message, "source", py::str("ide"))};
    py::object debug = pycore::dict_get(message, "debug", py::bool_(false));
    log().info("[Kernel] Received run_module: {}.{} (workbook_id={}, debug={}, source={}, request_id={})",
               r.module_name, r.function_name, r.workbook_id, debug, r.source, r.request_id);
    if (py::bool_(debug)) {
        if (take_asked_run(self, message)) {
            // Stopped before it started: it ends at once, with its one final message.
            log().info("[Kernel] Debug run of {}.{} stopped before it started", r.module_name, r.function_name);
            co_await send(r, pycore::make_dict("type", py::str("debug_terminated"), "request_id", r.request_id,
                                               "workbook_id", r.workbook_id));
            co_return;
        }
        co_await self.attr("_handle_debug_run_module")(r.module_name, r.function_name, r.args, r.breakpoints,
                                                       r.request_id, r.workbook_id, r.source);
        co_return;
    }
    co_await self.attr("_handle_custom_function_call")(pycore::make_dict(
        "type", py::str("custom_function_call"), "module_name", r.module_name, "function_name", r.function_name,
        "args", r.args, "request_id", r.request_id, "workbook_id", r.workbook_id, "source", r.source));
}

}  // namespace

void note_asked_debug_run(const py::object &self, const py::dict &message) {
    py::list entry;
    entry.append(message);
    entry.append(py::bool_(false));
    asked_runs(self).append(entry);
}

bool stop_asked_debug_runs(const py::object &self) {
    py::list runs = asked_runs(self);
    for (auto entry : runs) py::reinterpret_borrow<py::list>(entry)[1] = py::bool_(true);
    return py::len(runs) > 0;
}

void add_debug_runs(pycore::ClassBuilder &cls) {
    cls.method("_handle_run_module", [](py::object self, py::object message) {
        return run_module(self, pycore::arg_dict(message, "message"));
    }, py::arg("self"), py::arg("message"), "Coroutine: runs a module's function, or hands a debug run to the debugger.");
    cls.method("_handle_debug_run_module",
               [](py::object self, py::object module_name, py::object function_name, py::object args,
                  py::object breakpoints, py::object request_id, py::object workbook_id, py::object source) {
                   pycore::arg_str(module_name, "module_name");
                   pycore::arg_str(function_name, "function_name");
                   pycore::arg_list(args, "args");
                   pycore::arg_list(breakpoints, "breakpoints");
                   pycore::arg_opt_str(request_id, "request_id");
                   pycore::arg_str(workbook_id, "workbook_id");
                   pycore::arg_str(source, "source");
                   return debug_session(DebugRun{std::move(self), std::move(module_name), std::move(function_name),
                                                 std::move(args), std::move(breakpoints), std::move(request_id),
                                                 std::move(workbook_id), std::move(source)});
               },
               py::arg("self"), py::arg("module_name"), py::arg("function_name"), py::arg("args"),
               py::arg("breakpoints"), py::arg("request_id"), py::arg("workbook_id"), py::arg("source") = "ide",
               "Coroutine: runs a module's function under the debugger, kept in _debugger for the run.");
}

}  // namespace kernel
