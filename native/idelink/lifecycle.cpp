// The link's life: construction, start and stop, the client thread with its
// event loop, the connection loop with its back-off, and the three notices.
#include <cmath>
#include <utility>
#include <vector>

#include "idelink/idelink.hpp"

namespace idelink {

namespace {

bool running(const py::object &self) { return truthy(self.attr("_running")); }

bool secured_from_environment() {
    py::object value = state().os_environ.attr("get")("QELVORA_SECURED", "1");
    return !py::str("0").equal(value);
}

// Every failure of a notice is logged; the connection loop goes on.
template <class... A>
void notice(const py::object &self, const char *method, A &&...args) {
    try {
        self.attr(method)(std::forward<A>(args)...);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log().error(pycore::format("[IdeLink] Notice {} failed: {}", method, e.value()), e.value());
    }
}

void init(py::object self, py::object main_window, py::object host, py::object port) {
    State &st = state();
    py::str h = pycore::arg_str(host, "host");
    py::int_ p = pycore::arg_int(port, "port");
    self.attr("main_window") = main_window;
    self.attr("host") = h;
    self.attr("port") = p;
    // Read once: the scheme and the TLS context both follow this reading.
    const bool secured = secured_from_environment();
    self.attr("url") = py::str("{}://{}:{}/ws/ide/main_ide").format(secured ? "wss" : "ws", h, p);
    self.attr("ws") = py::none();
    self.attr("_running") = false;
    self.attr("_thread") = py::none();
    self.attr("_loop") = py::none();
    self.attr("_pending_requests") = py::dict();
    self.attr("_reconnect_delay") = INITIAL_RECONNECT_DELAY;
    self.attr("_max_reconnect_delay") = MAX_RECONNECT_DELAY;
    self.attr("_reconnect_attempts") = 0;
    self.attr("_connected") = false;
    self.attr("_secured") = secured;
    // Trusted authorities for wss: QELVORA_CA_FILE, else the system's store.
    self.attr("_ca_file") = st.os_environ.attr("get")("QELVORA_CA_FILE");
    self.attr("_client_task") = py::none();
    self.attr("_stop_deadline") = py::none();  // when the close of the last stop() gives up (time.monotonic())
    self.attr("_setup_message_handlers")();
}

double monotonic() { return py::module_::import("time").attr("monotonic")().cast<double>(); }

// Clears `_running` and asks the client loop to cancel the connection task,
// which closes the socket (by the deadline set here) and ends the thread.
void request_end(const py::object &self) {
    self.attr("_running") = false;
    self.attr("_stop_deadline") = monotonic() + STOP_CLOSE_TIMEOUT;
    py::object task = self.attr("_client_task");
    if (task.is_none()) return;
    py::object loop = task.attr("get_loop")();
    if (truthy(loop.attr("is_closed")())) return;
    try {
        loop.attr("call_soon_threadsafe")(task.attr("cancel"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // the loop closed meanwhile
    }
}

// A process may end while a link runs (its main returns or raises without
// stop()). The client thread is a daemon: before 3.14 the finalising
// interpreter ends such a thread, the moment it asks for the interpreter
// lock, by unwinding its stack through the link's C++ frames, and the
// process aborts. threading's exit hooks run before finalisation, while the
// thread still runs normally: there every running link is ended as stop()
// ends it, and its thread is waited for, STOP_JOIN_TIMEOUT at most for all.
void end_links_at_exit() {
    State &st = state();
    if (!st.started_links) return;
    std::vector<std::pair<py::object, py::object>> ending;  // (link, its client thread)
    for (py::handle link : py::list(st.started_links)) {
        py::object self = py::reinterpret_borrow<py::object>(link);
        py::object thread = self.attr("_thread");
        if (thread.is_none() || !truthy(thread.attr("is_alive")()) || thread.is(st.current_thread())) continue;
        try {
            request_end(self);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            log().error(pycore::format("[IdeLink] Event loop error: {}", e.value()), e.value());
        }
        ending.emplace_back(std::move(self), std::move(thread));
    }
    const double deadline = monotonic() + STOP_JOIN_TIMEOUT;
    for (auto &[self, thread] : ending) {
        const double remaining = deadline - monotonic();
        if (remaining <= 0) break;
        thread.attr("join")(remaining);
    }
}

// Records a started link for the exit hook, which is registered once per
// process. An interpreter already shutting down takes no more hooks.
void end_at_exit(const py::object &self) {
    State &st = state();
    if (!st.started_links) {
        py::object links = py::module_::import("weakref").attr("WeakSet")();
        py::cpp_function hook(&end_links_at_exit, py::name("_end_links_at_exit"),
                              "Ends every running link and waits for its client thread (exit hook).");
        py::object threading = py::module_::import("threading");
        py::object register_at_exit = py::getattr(threading, "_register_atexit", py::none());
        try {
            if (register_at_exit.is_none())
                py::module_::import("atexit").attr("register")(hook);
            else
                register_at_exit(hook);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
            return;
        }
        st.started_links = links;
    }
    st.started_links.attr("add")(self);
}

void start(py::object self) {
    State &st = state();
    py::object thread = self.attr("_thread");
    // A client thread that ended on an error is replaced by a new one.
    if (running(self) && !thread.is_none() && truthy(thread.attr("is_alive")())) return;
    self.attr("_running") = true;
    // The client loop exists before start() returns, so that a request made
    // at once has its time-out scheduled on it; the loop runs once the client
    // thread has come up.
    py::object loop = st.new_event_loop();
    py::object t;
    try {
        t = st.Thread(py::arg("target") = self.attr("_run_event_loop"), py::arg("daemon") = true);
    } catch (...) {
        loop.attr("close")();
        throw;
    }
    // The thread first: a client thread that start() has replaced then never
    // takes the new run's loop for its own (run_event_loop reads both).
    self.attr("_thread") = t;
    self.attr("_loop") = loop;
    self.attr("_client_task") = py::none();
    try {
        t.attr("start")();
    } catch (...) {
        // No thread will run the loop: closed, it refuses what is handed to it.
        loop.attr("close")();
        throw;
    }
    end_at_exit(self);
    log().info(pycore::format("[IdeLink] Started, connecting to {}", self.attr("url")));
}

void stop(py::object self) {
    State &st = state();
    // Cancelling the connection task closes the socket with a close frame and
    // ends the client thread.
    request_end(self);
    py::object thread = self.attr("_thread");
    if (!thread.is_none() && !thread.is(st.current_thread())) thread.attr("join")(STOP_JOIN_TIMEOUT);
    // No time-out fires once the client loop has stopped: each request still
    // waiting gets its time-out reply now, and its id is free again.
    time_out_pending(self);
    log().info("[IdeLink] Stopped");
}

void finish_loop(py::object loop) {
    State &st = state();
    try {
        py::object pending = st.all_tasks(loop);
        if (py::len(pending) > 0) {
            for (auto t : pending) t.attr("cancel")();
            loop.attr("run_until_complete")(st.gather(*py::tuple(pending), py::arg("return_exceptions") = true));
        }
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log().error(pycore::format("[IdeLink] Event loop error: {}", e.value()), e.value());
    }
    loop.attr("close")();
    st.set_event_loop(py::none());
}

void run_event_loop(py::object self) {
    State &st = state();
    // The loop start() made for this thread; a new one when the body runs
    // without start(). A thread that a later start() has replaced gets a loop
    // of its own that is not the link's: its run ends at once.
    py::object me = st.current_thread();
    py::object thread = self.attr("_thread");
    py::object loop = thread.is(me) ? py::object(self.attr("_loop")) : py::object(py::none());
    if (loop.is_none() || truthy(loop.attr("is_closed")())) {
        loop = st.new_event_loop();
        if (thread.is(me) || thread.is_none()) self.attr("_loop") = loop;
    }
    st.set_event_loop(loop);
    try {
        py::object task = loop.attr("create_task")(self.attr("_connect_and_listen")());
        if (is_current_run(self, loop)) self.attr("_client_task") = task;
        loop.attr("run_until_complete")(task);
    } catch (py::error_already_set &e) {
        if (e.matches(st.CancelledError)) {
            // stop(): the connection task was cancelled and has closed its socket.
        } else if (e.matches(PyExc_Exception)) {
            log().error(pycore::format("[IdeLink] Event loop error: {}", e.value()), e.value());
        } else {
            finish_loop(loop);
            throw;
        }
    }
    finish_loop(loop);
}

py::object tls_context(const py::object &self) {
    if (!truthy(self.attr("_secured"))) return py::none();
    // Certificate chain and host name are always verified.
    py::object ca_file = self.attr("_ca_file");
    if (!ca_file.is_none() && py::len(ca_file) > 0)
        return state().ssl_create_default_context(py::arg("cafile") = ca_file);
    return state().ssl_create_default_context();
}

Task<void> receive(py::object self, py::object ws) {
    State &st = state();
    py::object recv = ws.attr("recv");
    py::object handle = self.attr("_handle_message");
    // The class's own dispatch is awaited without a Python call in between.
    const bool direct = is_own_method(self, "_handle_message", st.own_handle_message);
    const bool direct_matching = is_own_method(self, "_try_handle_response", st.own_try_handle_response);
    while (true) {
        py::object text;
        bool ended = false;
        try {
            text = co_await recv();
        } catch (py::error_already_set &e) {
            if (!e.matches(st.ConnectionClosedOK)) throw;
            ended = true;  // closed normally by the server
        }
        if (ended) co_return;
        if (direct)
            co_await dispatch_text(self, pycore::arg_str(text, "raw_message"), direct_matching);
        else
            co_await handle(text);
    }
}

// False when a new run began meanwhile (the notice runs Python code): the
// flag is then the new run's, and this connection is not used.
bool opened(const py::object &self, const py::object &ws, const py::object &run_loop) {
    self.attr("ws") = ws;
    self.attr("_reconnect_attempts") = 0;
    self.attr("_reconnect_delay") = INITIAL_RECONNECT_DELAY;
    log().info("[IdeLink] Connected to Business Layer");
    notice(self, "_on_connected");
    if (!is_current_run(self, run_loop)) return false;
    self.attr("_connected") = true;
    return true;
}

void abort_transport(const py::object &ws) {
    py::object transport = py::getattr(ws, "transport", py::none());
    if (!transport.is_none()) transport.attr("abort")();
}

// The size of ws's write buffer and whether it is over its high-water mark
// (the peer has not taken what was written); (-1, false) once the transport
// is gone or closing.
std::pair<long long, bool> write_buffer(const py::object &ws) {
    py::object transport = py::getattr(ws, "transport", py::none());
    if (transport.is_none() || truthy(transport.attr("is_closing")())) return {-1, false};
    const long long size = transport.attr("get_write_buffer_size")().cast<long long>();
    py::tuple limits = transport.attr("get_write_buffer_limits")();
    const long long high = limits[1].cast<long long>();
    return {size, size > high};
}

// Reads and drops what still arrives while a stop closes the connection:
// the WebSocket library stops reading the socket once its queue of unread
// messages is full, and the peer's close frame would then wait behind them
// until the stop's deadline. Ends with the connection (or any failure).
Task<void> drain(py::object ws) {
    py::object recv = ws.attr("recv");
    while (true) {
        std::exception_ptr failure;
        try {
            co_await recv();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (is_plain_exception(failure)) co_return;
            std::rethrow_exception(failure);
        }
    }
}

// The closing handshake of a stop: it ends by the stop's deadline at the
// latest, and at once when the peer has taken nothing for STOP_STALL_WINDOW
// while the write buffer holds more than its high-water mark (the close
// frame waits behind that data); the transport is then aborted.
Task<void> close_for_stop(py::object self, py::object ws) {
    State &st = state();
    py::object given = py::getattr(self, "_stop_deadline", py::none());
    const double deadline = given.is_none() ? monotonic() + STOP_CLOSE_TIMEOUT : given.cast<double>();
    ws.attr("close_timeout") = STOP_CLOSE_TIMEOUT;
    py::object closing = st.asyncio.attr("ensure_future")(ws.attr("close")(1000));
    py::object draining = st.asyncio.attr("ensure_future")(py::cast(drain(ws)));
    long long last = write_buffer(ws).first;
    while (!truthy(closing.attr("done")())) {
        const double remaining = deadline - monotonic();
        if (remaining <= 0) break;
        py::list waited;
        waited.append(closing);
        const double step = remaining < STOP_STALL_WINDOW ? remaining : STOP_STALL_WINDOW;
        co_await st.asyncio.attr("wait")(waited, py::arg("timeout") = step);
        if (truthy(closing.attr("done")())) break;
        const auto [size, held_back] = write_buffer(ws);
        if (held_back && size >= last) break;  // the peer took nothing meanwhile
        last = size;
    }
    if (!truthy(closing.attr("done")())) {
        abort_transport(ws);
        closing.attr("cancel")();
    }
    draining.attr("cancel")();
    // Their outcomes (a failure or a cancellation) are taken here: the
    // connection is closed either way.
    co_await st.gather(closing, draining, py::arg("return_exceptions") = true);
}

bool is_connection_closed(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set &e) {
        return e.matches(state().ConnectionClosed);
    } catch (...) {
        return false;
    }
}

Task<void> connect_and_listen(py::object self) {
    State &st = state();
    // The run this connection loop belongs to: once start() has begun a new
    // run, this one ends and leaves the link's state to it.
    py::object run_loop = st.get_running_loop();
    auto current = [&] { return is_current_run(self, run_loop); };
    py::object context = py::none();
    bool context_made = false;
    while (running(self) && current()) {
        std::exception_ptr failure;
        py::object ws;
        try {
            if (!context_made) {
                context = tls_context(self);
                context_made = true;
            }
            py::dict options;
            options["ping_interval"] = PING_INTERVAL;
            options["ping_timeout"] = PING_TIMEOUT;
            options["close_timeout"] = CLOSE_TIMEOUT;
            options["max_size"] = FRAME_LIMIT_BYTES;
            // Straight to the server, whatever web proxy the environment
            // names for the user's programs (the library would otherwise
            // send the connection through it).
            options["proxy"] = py::none();
            if (!context.is_none()) options["ssl"] = context;
            ws = co_await st.ws_connect(self.attr("url"), **options);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && !is_plain_exception(failure)) std::rethrow_exception(failure);

        if (!failure && (!current() || !opened(self, ws, run_loop))) {
            // Opened after a new run began: closed at once, nothing recorded.
            abort_transport(ws);
            co_return;
        }
        if (!failure) {
            try {
                co_await receive(self, ws);
            } catch (...) {
                failure = std::current_exception();
            }
            const bool stopping = failure && !is_plain_exception(failure);
            // Leave with a closing handshake; a stop bounds it so that the
            // client thread ends inside stop()'s wait.
            std::exception_ptr close_failure;
            const int close_code = failure && !stopping ? 1011 : 1000;
            try {
                if (stopping) {
                    co_await close_for_stop(self, ws);
                } else {
                    py::object closing = st.wait_for(ws.attr("close")(close_code), CLOSE_TIMEOUT);
                    co_await closing;
                }
            } catch (...) {
                close_failure = std::current_exception();  // a time-out included: aborted below
            }
            if (current()) self.attr("_connected") = false;
            if (close_failure) {
                abort_transport(ws);
                if (!is_plain_exception(close_failure)) std::rethrow_exception(close_failure);
            }
            if (stopping) std::rethrow_exception(failure);
        } else if (current()) {
            self.attr("_connected") = false;
        }
        if (!current()) co_return;  // stop() and start() came meanwhile: the new run reports

        if (failure) {
            if (is_connection_closed(failure))
                log().warning("[IdeLink] Connection closed: " + describe(failure));
            else
                log().error("[IdeLink] Connection error: " + describe(failure));
        }
        notice(self, "_on_disconnected");

        if (running(self) && current()) {
            std::exception_ptr backoff_failure;
            try {
                co_await self.attr("_reconnect")();
            } catch (...) {
                backoff_failure = std::current_exception();
            }
            if (backoff_failure) {
                if (!is_plain_exception(backoff_failure)) std::rethrow_exception(backoff_failure);
                py::object exc = exception_object(backoff_failure);
                log().error("[IdeLink] Back-off failed: " + describe(backoff_failure), exc);
                // Never a tight loop: wait the base delay before the next try.
                co_await py::module_::import("asyncio").attr("sleep")(INITIAL_RECONNECT_DELAY);
            }
        }
    }
}

Task<void> reconnect(py::object self) {
    py::object attempt = py::object(self.attr("_reconnect_attempts")) + py::int_(1);
    self.attr("_reconnect_attempts") = attempt;
    const long long n = attempt.cast<long long>();
    const double base = py::float_(self.attr("_reconnect_delay")).cast<double>();
    const double cap = py::float_(self.attr("_max_reconnect_delay")).cast<double>();
    // base * 2^(n-1), capped; huge attempt counts stay at the cap.
    double delay = n - 1 >= 1024 ? HUGE_VAL : base * std::ldexp(1.0, static_cast<int>(n - 1));
    if (std::isnan(delay) || delay > cap) delay = cap;
    py::float_ d(delay);
    log().info(pycore::format("[IdeLink] Reconnecting in {:.1f}s (attempt {})...", d, attempt));
    notice(self, "_on_reconnecting", attempt, d);
    // Looked up at every wait, so a test can shorten it.
    co_await py::module_::import("asyncio").attr("sleep")(d);
}

void status_message(const py::object &self, const char *text) {
    self.attr("main_window").attr("statusBar")().attr("showMessage")(text);
}

void on_connected_qt(py::object self) {
    console_line(self, py::str("Connected to Qelvora Server"), state().DETAILED);
    status_message(self, "Connected to Qelvora Server");
}

void on_disconnected_qt(py::object self) {
    console_line(self, py::str("Disconnected from Qelvora Server"), state().DETAILED);
    status_message(self, "Disconnected - Reconnecting...");
}

void on_reconnecting_qt(py::object self, py::object attempt, py::object delay) {
    py::int_ a = pycore::arg_int(attempt, "attempt");
    py::float_ d(pycore::arg_float(delay, "delay"));
    std::string text = pycore::format("Reconnecting... (attempt {}, next try in {:.0f}s)", a, d);
    self.attr("main_window").attr("statusBar")().attr("showMessage")(text);
}

}  // namespace

void add_lifecycle(pycore::ClassBuilder &cls) {
    cls.method("__init__", &init, py::arg("self"), py::arg("main_window"), py::arg("host") = "localhost",
               py::arg("port") = 8000, "Creates the link for main_window; nothing connects before start().");
    cls.method("start", &start, py::arg("self"),
               "Starts the client thread, which connects and reconnects until stop().");
    cls.method("stop", &stop, py::arg("self"),
               "Closes the connection and ends the client thread (waits up to 5.0 s); every request still "
               "waiting gets its time-out reply.");
    cls.attr("connected", py::module_::import("builtins")
                              .attr("property")(py::cpp_function([](py::object self) { return self.attr("_connected"); },
                                                                 py::name("connected"), py::arg("self"),
                                                                 "Whether the connection is open (read-only).")));
    cls.method("_run_event_loop", &run_event_loop, py::arg("self"),
               "Body of the client thread: runs the connection loop on a new event loop.");
    cls.method(
        "_connect_and_listen", [](py::object self) { return connect_and_listen(self); }, py::arg("self"),
        "Coroutine: connects, receives until the connection ends, backs off and connects again.");
    cls.method(
        "_reconnect", [](py::object self) { return reconnect(self); }, py::arg("self"),
        "Coroutine: one back-off wait of 1, 2, 4, ... up to 30 seconds.");
    cls.method(
        "_on_connected", [](py::object self) { self.attr("_on_connected_qt")(); }, py::arg("self"),
        "Hands the connected notice to the GUI thread.");
    cls.method(
        "_on_disconnected", [](py::object self) { self.attr("_on_disconnected_qt")(); }, py::arg("self"),
        "Hands the disconnected notice to the GUI thread.");
    cls.method(
        "_on_reconnecting",
        [](py::object self, py::object attempt, py::object delay) {
            py::int_ a = pycore::arg_int(attempt, "attempt");
            py::float_ d(pycore::arg_float(delay, "delay"));
            self.attr("_on_reconnecting_qt")(a, d);
        },
        py::arg("self"), py::arg("attempt"), py::arg("delay"), "Hands the reconnecting notice to the GUI thread.");
    gui_method(cls, "_on_connected_qt", &on_connected_qt, py::arg("self"),
               "Shows the open connection on the console and the status bar (GUI thread).");
    gui_method(cls, "_on_disconnected_qt", &on_disconnected_qt, py::arg("self"),
               "Shows the lost connection on the console and the status bar (GUI thread).");
    gui_method(cls, "_on_reconnecting_qt", &on_reconnecting_qt, py::arg("self"), py::arg("attempt"),
               py::arg("delay"), "Shows the next connection attempt on the status bar (GUI thread).");
}

}  // namespace idelink
