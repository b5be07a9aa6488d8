// The kernel's life: construction, connect, disconnect, run and the entry coroutine main.
#include "kernel/kernel.hpp"
#include "kernel/output.hpp"

namespace kernel {

std::string traceback_text(py::handle exc) {
    return pycore::utf8(py::str("").attr("join")(state().format_exception(exc)));
}

py::object spawn(py::handle self, py::object coro) {
    State &st = state();
    py::object task = st.create_task(coro);
    py::set tasks = self.attr("_tasks");
    if (PySet_Add(tasks.ptr(), task.ptr()) < 0) throw py::error_already_set();
    py::object kernel = py::reinterpret_borrow<py::object>(self);
    task.attr("add_done_callback")(py::cpp_function([tasks, kernel](py::object done) {
        tasks.attr("discard")(done);
        if (done.attr("cancelled")().cast<bool>()) {
            // The kernel's ending cancels the tasks still running (the
            // event loop's end); a handler cut short another way leaves its
            // request unanswered, so it is named here.
            if (is_ending(kernel))
                log().debug("[Kernel] [Async Task] Task cancelled by the kernel's ending: {}", done);
            else
                log().warning("[Kernel] [Async Task] Task cancelled: {}", done);
            return;
        }
        py::object exc = done.attr("exception")();
        if (exc.is_none()) return;
        if (left_unanswered(exc, "task", py::str(done.attr("get_name")()))) return;
        log().error("[Kernel] [Async Task] Task failed: {}\n{}", exc, traceback_text(exc));
    }));
    return task;
}

bool is_ending(py::handle self) {
    PyObject *ending = PyObject_GetAttrString(self.ptr(), "_ending");
    if (ending == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool on = ending == Py_True;
    Py_DECREF(ending);
    return on;
}

void log_failure(py::handle self, const std::string &text) {
    if (is_ending(self))
        log().info(text);
    else
        log().error(text);
}

bool left_unanswered(const py::object &e, const char *kind, const py::object &request_id) {
    const int closed = PyObject_IsInstance(e.ptr(), state().ConnectionClosed.ptr());
    if (closed < 0) PyErr_Clear();
    if (closed != 1) return false;
    log().info("[Kernel] Connection closed: {} {} left unanswered", py::str(kind), request_id);
    return true;
}

namespace {

std::string describe(std::exception_ptr ep) { return pycore::exception_text(ep); }

bool is_plain_exception(std::exception_ptr ep) { return pycore::is_ordinary_exception(ep); }

void init(py::object self, py::object workbook_id, py::object host, py::object port, py::object connection_args) {
    State &st = state();
    py::str wb = pycore::arg_str(workbook_id, "workbook_id");
    py::str h = pycore::arg_str(host, "host");
    py::str p = pycore::arg_str(port, "port");
    std::optional<py::dict> args = pycore::arg_opt_dict(connection_args, "connection_args");

    self.attr("workbook_id") = wb;
    py::object secured = st.os_environ.attr("get")("QELVORA_SECURED", "1");
    const char *scheme = py::str("0").equal(secured) ? "ws" : "wss";
    self.attr("server_url") = py::str("{}://{}:{}").format(scheme, h, p);
    self.attr("websocket") = py::none();
    self.attr("executor") = st.CodeExecutor();
    self.attr("virtual_env") = st.VirtualEnvironment(wb);
    self.attr("running") = false;
    self.attr("_loop") = py::none();
    self.attr("_thread_pool") = st.ThreadPoolExecutor(py::arg("max_workers") = self.attr("WORKER_POOL_SIZE"));
    // The language services run in a process of their own, started now so
    // that their warm-up runs while the kernel starts.
    self.attr("_codesense") = st.LanguageProcess();
    // Every call into the language services runs on this one thread, in turn.
    self.attr("_language_thread") =
        st.ThreadPoolExecutor(py::arg("max_workers") = 1, py::arg("thread_name_prefix") = "language-services");
    self.attr("_language_work") = st.deque();  // queued language work, oldest first
    self.attr("_language_runner") = py::none();  // the task running it
    self.attr("agent") = st.Agent(st.qelvora.attr("excel"), st.qelvora.attr("context"));
    self.attr("connection_args") = (args && py::len(*args) > 0) ? py::object(*args) : py::object(py::dict());
    self.attr("_win32_watcher") = py::none();
    self.attr("_com_event_registrar") = py::none();
    self.attr("_object_keeper") = py::dict();
    self.attr("_object_keeper_lock") = st.threading_Lock();
    self.attr("_response_futures") = py::dict();
    self.attr("_response_data") = py::dict();
    self.attr("_response_lock") = st.threading_Lock();
    self.attr("_canceled_streaming_requests") = py::set();
    self.attr("_canceled_order") = st.deque();  // the cancelled ids, oldest first
    self.attr("_chunk_buffers") = make_chunk_assembler();  // the open chunk series
    self.attr("_socket_lock") = py::none();
    self.attr("_batcher") = py::none();
    self.attr("_original_stdout") = st.sys.attr("stdout");
    self.attr("_original_stderr") = st.sys.attr("stderr");
    self.attr("_original_stdin") = st.sys.attr("stdin");
    self.attr("_tasks") = py::set();  // started tasks, kept until they end
    self.attr("_ending") = false;     // set once disconnect begins
    self.attr("_outbox") = make_outbox();  // messages posted by worker threads

    py::list meta_path = st.sys.attr("meta_path");
    if (!meta_path.contains(st.in_memory_loader)) {
        meta_path.insert(0, st.in_memory_loader);
        st.logger.debug("[Kernel] Registered InMemoryModuleLoader in sys.meta_path");
    }
}

py::object ssl_context() {
    State &st = state();
    py::object secured = st.os_environ.attr("get")("QELVORA_SECURED", "1");
    if (py::str("0").equal(secured)) return py::none();
    // The platform's default client context: certificate and host name are
    // always verified; QELVORA_CA_FILE names the trusted authorities, else the
    // system's store.
    py::object cafile = st.os_environ.attr("get")("QELVORA_CA_FILE");
    if (!cafile.is_none() && py::len(cafile) > 0) return st.ssl_create_default_context(py::arg("cafile") = cafile);
    return st.ssl_create_default_context();
}

// While the kernel is connected, sys.modules["__main__"] is its namespace
// (the executor's `_main_module`), as for a program's own main code: what
// cells define pickles by reference and is found again by name, also in the
// workers of a fork pool. What stood there before comes back at disconnect.
void install_main_module(py::object self) {
    py::dict modules = state().sys.attr("modules");
    self.attr("_original_main") = pycore::dict_get(modules, "__main__", py::none());
    modules["__main__"] = self.attr("executor").attr("_main_module");
}

void restore_main_module(py::object self) {
    py::object original = py::getattr(self, "_original_main", py::none());
    if (original.is_none()) return;  // never installed
    py::dict modules = state().sys.attr("modules");
    py::object current = pycore::dict_get(modules, "__main__", py::none());
    if (current.is(self.attr("executor").attr("_main_module"))) modules["__main__"] = original;
}

Task<void> connect(py::object self) {
    State &st = state();
    py::str ws_url = py::str(self.attr("server_url")) + py::str("/ws/kernel/") + py::str(self.attr("workbook_id"));
    py::object context = ssl_context();
    py::object websocket;
    std::exception_ptr refused;
    try {
        // The library's keep-alive is off: ours (keep_alive) gives a peer
        // that is still reading our output all the time it needs. No proxy:
        // the routing server is reached straight, whatever web proxy the
        // environment names for the user's programs (the library would
        // otherwise send the connection through it, and a proxy elsewhere
        // cannot reach this machine's loopback).
        websocket = co_await st.websockets_connect(ws_url, py::arg("ssl") = context, py::arg("max_size") = FRAME_LIMIT_BYTES,
                                                   py::arg("ping_interval") = py::none(), py::arg("proxy") = py::none());
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        if (is_plain_exception(refused)) st.logger.error("[Kernel] Could not connect to {}", ws_url);
        std::rethrow_exception(refused);
    }
    self.attr("websocket") = websocket;
    self.attr("running") = true;
    spawn(self, keep_alive(self, websocket, self.attr("PING_INTERVAL").cast<double>(),
                           self.attr("PING_TIMEOUT").cast<double>()).to_python());
    py::object loop = pycore::get_running_loop();
    self.attr("_loop") = loop;
    self.attr("_socket_lock") = st.Lock();

    py::object messaging = st.qelvora.attr("messaging");
    messaging.attr("loop") = loop;
    messaging.attr("loop_thread") = st.threading_current_thread();
    output::set_loop_thread();
    st.qelvora.attr("connection_args") = self.attr("connection_args");
    st.qelvora.attr("_kernel_instance") = self;

    py::object batcher = st.MessageBatcher(self);
    self.attr("_batcher") = batcher;
    co_await batcher.attr("start")();

    py::dict args = self.attr("connection_args");
    if (args.contains("platform") && py::str("win32").equal(args["platform"])) {
        std::exception_ptr failure;
        try {
            py::object win32_tools_func = st.qelvora.attr("_get_win32");
            py::dict definitions;
            definitions["type"] = "win32_event_definitions";
            definitions["definitions"] = st.get_win32_events_dictionary();
            co_await send_message_direct(self, definitions);
            py::object watcher = st.Win32ComWatcher(self);
            self.attr("_win32_watcher") = watcher;
            watcher.attr("start")(win32_tools_func);
            py::object registrar = st.Win32ComEventRegistrar(self);
            self.attr("_com_event_registrar") = registrar;
            registrar.attr("start")(win32_tools_func);
            st.logger.info("[Kernel] Win32 COM watcher started");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = std::current_exception();
        }
        if (failure) st.logger.warning("[Kernel] Could not start Win32 COM watcher: " + describe(failure));
        // COM events are answered through the registrar, also when the
        // watcher could not start before it was made.
        if (self.attr("_com_event_registrar").is_none()) {
            std::exception_ptr registrar_failure;
            try {
                py::object registrar = st.Win32ComEventRegistrar(self);
                self.attr("_com_event_registrar") = registrar;
                registrar.attr("start")(st.qelvora.attr("_get_win32"));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                registrar_failure = std::current_exception();
            }
            if (registrar_failure)
                st.logger.warning("[Kernel] Could not start Win32 COM event registrar: " + describe(registrar_failure));
        }
    }

    install_main_module(self);
    // Standard streams and the workbook-request function come last.
    self.attr("_install_stream_hooks")();
    self.attr("_install_request_bridge")();
}

// Closes the connection with its closing handshake, for at most the
// connection's close time-out. The library bounds by that time-out its wait
// for the peer's close frame, but not its wait, before it, for the peer to
// take what is still in the transport's buffer: a peer that reads nothing
// never does, and the close would wait for good. Past the time-out, or when
// the wait is cancelled, the transport is aborted (the close then ends at
// once).
Task<void> close_connection(py::object websocket) {
    State &st = state();
    py::object closing = st.create_task(websocket.attr("close")());
    std::exception_ptr cancelled;
    try {
        py::object waiting = st.asyncio.attr("wait")(py::make_tuple(closing),
                                                     py::arg("timeout") = websocket.attr("close_timeout"));
        co_await waiting;
    } catch (...) {
        cancelled = std::current_exception();
    }
    if (!closing.attr("done")().cast<bool>()) websocket.attr("transport").attr("abort")();
    if (cancelled) {
        // Nobody waits for the close any more: its outcome is not wanted.
        closing.attr("cancel")();
        std::rethrow_exception(cancelled);
    }
    co_await closing;
}

}  // namespace

Task<void> disconnect(py::object self) {
    State &st = state();
    std::exception_ptr first;
    // Every step runs even when an earlier one failed; the first failure is
    // raised again at the end.
    auto failed = [&](const char *step) {
        std::exception_ptr ep = std::current_exception();
        std::string text = pycore::format("[Kernel] Disconnect step '{}' failed: {}", step, describe(ep));
        try {
            std::rethrow_exception(ep);
        } catch (py::error_already_set &e) {
            text += "\n" + traceback_text(e.value());
        } catch (...) {
        }
        st.logger.error(text);
        if (!first) first = ep;
    };

    self.attr("running") = false;
    self.attr("_ending") = true;
    try {
        py::object watcher = self.attr("_win32_watcher");
        if (!watcher.is_none()) {
            watcher.attr("stop")();
            self.attr("_win32_watcher") = py::none();
        }
    } catch (...) {
        failed("stop COM watcher");
    }
    try {
        py::object registrar = self.attr("_com_event_registrar");
        if (!registrar.is_none()) {
            registrar.attr("stop")();
            self.attr("_com_event_registrar") = py::none();
        }
    } catch (...) {
        failed("stop COM event registrar");
    }
    try {
        py::object batcher = self.attr("_batcher");
        if (!batcher.is_none()) co_await batcher.attr("stop")();
    } catch (...) {
        failed("stop batcher");
    }
    try {
        self.attr("_release_waiting_requests")();
    } catch (...) {
        failed("release waiting requests");
    }
    try {
        st.qelvora.attr("messaging").attr("reset")();
    } catch (...) {
        failed("reset messaging");
    }
    try {
        st.qelvora.attr("_kernel_instance") = py::none();
    } catch (...) {
        failed("clear kernel reference");
    }
    try {
        // Calls still capturing their output get these back when they end.
        output::set_standard_streams(self.attr("_original_stdout"), self.attr("_original_stderr"),
                                     self.attr("_original_stdin"));
    } catch (...) {
        failed("restore standard streams");
    }
    try {
        restore_main_module(self);
    } catch (...) {
        failed("restore main module");
    }
    try {
        py::object websocket = self.attr("websocket");
        if (!websocket.is_none()) co_await close_connection(websocket);
    } catch (...) {
        failed("close socket");
    }
    try {
        self.attr("_thread_pool").attr("shutdown")(py::arg("wait") = false);
    } catch (...) {
        failed("shut down worker pool");
    }
    try {
        // Language work not yet started is dropped: nobody is left to answer.
        self.attr("_language_work").attr("clear")();
        self.attr("_language_thread").attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = true);
    } catch (...) {
        failed("shut down language services thread");
    }
    try {
        // The language services' folder holds copies of the workbook's
        // modules: it goes with the connection, not with the interpreter
        // (the process ends without running the interpreter's finalisers).
        // Their process removes it as it ends, within a bounded wait.
        py::object codesense = py::getattr(self, "_codesense", py::none());
        if (!codesense.is_none()) codesense.attr("cleanup")();
    } catch (...) {
        failed("remove language services folder");
    }
    if (first) std::rethrow_exception(first);
}

namespace {

Task<void> listen_via_python(py::object self) { co_await self.attr("listen")(); }

Task<void> run(py::object self) {
    State &st = state();
    py::str workbook_id = self.attr("workbook_id");
    std::exception_ptr pending;
    try {
        co_await self.attr("connect")();
        st.logger.info("Kernel connected for workbook: {}", workbook_id);
        co_await listen_via_python(self);
    } catch (...) {
        std::exception_ptr ep = std::current_exception();
        if (is_plain_exception(ep))
            st.logger.error("Kernel error: " + describe(ep));
        else
            pending = ep;  // cancellation: disconnect, then let it through
    }
    co_await self.attr("disconnect")();
    st.logger.info("Kernel disconnected for workbook: {}", workbook_id);
    if (pending) std::rethrow_exception(pending);
}

Task<void> main_coro(py::str workbook_id, py::str port, std::optional<py::dict> connection_args) {
    State &st = state();
    if (py::str("win32").equal(st.sys.attr("platform"))) {
        py::object platform = connection_args ? connection_args->attr("get")("platform", "") : py::str("");
        if (!py::str("web").equal(platform)) {
            py::object init_excel_host = py::none();
            std::string package = py::str(st.qelvora.attr("__name__")).cast<std::string>();
            try {
                init_excel_host = py::module_::import((package + ".old_com").c_str()).attr("init_excel_host");
            } catch (py::error_already_set &) {
                try {
                    init_excel_host = py::module_::import("qelvora.old_com").attr("init_excel_host");
                } catch (py::error_already_set &) {
                    init_excel_host = py::none();
                }
            }
            if (!init_excel_host.is_none()) init_excel_host("qelvora_id", workbook_id);
        }
    }
    py::object kernel = st.PythonKernel(workbook_id, py::arg("port") = port,
                                        py::arg("connection_args") = connection_args ? py::object(*connection_args) : py::none());
    co_await kernel.attr("run")();
}

}  // namespace

void add_lifecycle(pycore::ClassBuilder &cls) {
    cls.method("__init__", &init, py::arg("self"), py::arg("workbook_id"), py::arg("host") = "127.0.0.1",
               py::arg("port") = "8000", py::arg("connection_args") = py::none(),
               "Builds the kernel of one workbook: executor, import paths, worker pool, language services; "
               "connects nothing yet.");
    cls.property("has_active_debugger", [](py::object self) {
        return !py::getattr(self, "_debugger", py::none()).is_none();
    }, "True while a debug run has a debugger in _debugger.");
    cls.method("connect", [](py::object self) { return connect(self); },
               "Coroutine: opens the connection to the routing server and wires the process to it.");
    cls.method("disconnect", [](py::object self) { return disconnect(self); },
               "Coroutine: undoes connect (streams, bridge, batcher, socket, worker pool); may run more than once.");
    cls.method("run", [](py::object self) { return run(self); },
               "Coroutine: connects, listens until the connection ends, always disconnects.");
    cls.method("_spawn", [](py::object self, py::object coro) { return spawn(self, coro); }, py::arg("self"),
               py::arg("coro"), "Starts a task that the kernel keeps until it ends, logging its failure.");

    state().module.attr("main") = py::cpp_function(
        [](py::object workbook_id, py::object port, py::object connection_args) {
            return main_coro(pycore::arg_str(workbook_id, "workbook_id"), pycore::arg_str(port, "port"),
                             pycore::arg_opt_dict(connection_args, "connection_args"));
        },
        py::name("main"), py::arg("workbook_id"), py::arg("port"), py::arg("connection_args") = py::none(),
        "Coroutine, the process entry: builds the workbook's kernel and runs it until its connection ends.");
}

}  // namespace kernel
