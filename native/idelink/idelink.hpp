// The IDE's link to the routing server: shared declarations of the module.
#pragma once

#include <exception>
#include <string>

#include "pycore/pycore.hpp"

namespace idelink {

namespace py = pybind11;
using pycore::Task;

// Incoming frames up to this size arrive whole; a big workbook list or module
// map is far above the websockets default of 1 MiB.
inline constexpr long FRAME_LIMIT_BYTES = 16L * 1024 * 1024;

// Keepalive and closing handshake of the connection.
inline constexpr double PING_INTERVAL = 20.0;
inline constexpr double PING_TIMEOUT = 60.0;
inline constexpr double CLOSE_TIMEOUT = 10.0;
// stop() waits this long for the client thread; the closing handshake of a
// stop ends at most STOP_CLOSE_TIMEOUT after stop() was called (sends handed
// over before it go first), so that the thread ends inside the wait. Each
// bound covers the whole close: the WebSocket library's own close_timeout
// only starts once its write buffer has drained, which never happens while
// the peer does not read, so the transport is aborted when a bound passes.
inline constexpr double STOP_JOIN_TIMEOUT = 5.0;
inline constexpr double STOP_CLOSE_TIMEOUT = 4.0;
// A stop's close waits only while the peer takes data: once the write buffer
// has stayed over its high-water mark without shrinking for this long, the
// close frame queued behind it cannot reach the peer, and the transport is
// aborted at once.
inline constexpr double STOP_STALL_WINDOW = 0.5;

inline constexpr double INITIAL_RECONNECT_DELAY = 1.0;
inline constexpr double MAX_RECONNECT_DELAY = 30.0;
inline constexpr double DEFAULT_REQUEST_TIMEOUT = 30.0;

// Console colours and the main window's error colour.
inline constexpr const char *COLOR_STDOUT = "#4daafc";
inline constexpr const char *COLOR_ERROR = "#ff6b6b";
inline constexpr const char *COLOR_SUCCESS = "#4caf50";
inline constexpr const char *COLOR_INSTALL_DONE = "#2ECC71";

// Python objects the module uses, looked up once at import.
struct State {
    py::object module;
    pycore::Logger logger;

    py::object asyncio;
    py::object new_event_loop;
    py::object set_event_loop;
    py::object all_tasks;
    py::object gather;
    py::object run_coroutine_threadsafe;
    py::object get_running_loop;
    py::object wait_for;
    py::object CancelledError;
    py::object json_loads;
    py::object json_dumps;
    py::object JSONDecodeError;
    py::object os_environ;
    py::object ssl_create_default_context;
    py::object Thread;
    py::object current_thread;
    py::object uuid4;

    py::object ws_connect;
    py::object ConnectionClosed;
    py::object ConnectionClosedOK;

    py::object QTimer;
    py::object QMessageBox;
    py::object PlainText;
    py::object run_in_qt_thread;
    std::string gui_package;  // the IDE package the link lives in
    py::object OutputLevel;
    // The class's own _handle_message and _try_handle_response: while an
    // object keeps them, the receive path calls them without Python between.
    py::object own_handle_message;
    py::object own_try_handle_response;
    py::object SIMPLE;
    py::object DETAILED;
    // Links whose client thread may still run when the interpreter exits
    // (a weakref.WeakSet, made at the first start()).
    py::object started_links;
};

State &state();
inline const pycore::Logger &log() { return state().logger; }

// The class is assembled from one part per concern.
void add_lifecycle(pycore::ClassBuilder &cls);
void add_sending(pycore::ClassBuilder &cls);
void add_dispatch(pycore::ClassBuilder &cls);
void add_workbook_handlers(pycore::ClassBuilder &cls);
void add_console_handlers(pycore::ClassBuilder &cls);
void add_package_handlers(pycore::ClassBuilder &cls);
void add_component_handlers(pycore::ClassBuilder &cls);
void add_window_handlers(pycore::ClassBuilder &cls);

// Binds fn as a method whose body runs on the GUI thread (wrapped with the
// IDE's run_in_qt_thread).
template <class F, class... Extra>
void gui_method(pycore::ClassBuilder &cls, const char *name, F &&fn, const Extra &...extra) {
    py::cpp_function body(std::forward<F>(fn), py::name(name), extra...);
    py::object wrapped = state().run_in_qt_thread(body);
    wrapped.attr("__qualname__") = std::string("IdeLink.") + name;
    wrapped.attr("__module__") = state().module.attr("__name__");
    cls.attr(name, wrapped);
}

// A message handler: `data` must be exactly a dict; the body runs on the GUI
// thread.
template <class F>
void handler(pycore::ClassBuilder &cls, const char *name, F fn, const char *doc) {
    gui_method(
        cls, name,
        [fn](py::object self, py::object data) { fn(self, pycore::arg_dict(data, "data")); },
        py::arg("self"), py::arg("data"), doc);
}

// data.get(key, fallback) with a strong reference.
inline py::object field(const py::dict &data, const char *key, py::object fallback = py::none()) {
    return pycore::dict_get(data, key, std::move(fallback));
}

// Python truth of a value.
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Whether the client loop `loop` belongs to the link's current run: a run
// that stop() ended and start() replaced writes none of the link's state.
inline bool is_current_run(const py::object &self, const py::object &loop) {
    return py::object(self.attr("_loop")).is(loop);
}

// A console line without a colour argument: log_to_console(text, level=level).
void console_line(const py::object &self, py::object text, py::object level);
// A console line in a colour (None for the console's default colour).
void console_line(const py::object &self, py::object text, py::object colour, py::object level);

// Whether self's method `name` is still the class's own one (not replaced on
// the object or in a subclass).
bool is_own_method(const py::object &self, const char *name, const py::object &own);

// Parses one received text and dispatches it; direct_matching calls the
// response matching below without a Python call in between.
Task<void> dispatch_text(py::object self, py::str raw_message, bool direct_matching);
bool try_handle_response(py::object self, py::object message);
// Gives every pending request its TimeoutReply and empties the table.
void time_out_pending(py::object self);

// A kept failure's text, kind and exception object (the toolkit's).
using pycore::exception_object;
inline std::string describe(std::exception_ptr ep) { return pycore::exception_text(ep); }
inline bool is_plain_exception(std::exception_ptr ep) { return pycore::is_ordinary_exception(ep); }

}  // namespace idelink
