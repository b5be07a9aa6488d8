// Shared declarations of the kernel module: module state and each concern's entry points.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "pycore/pycore.hpp"

namespace kernel {

namespace py = pybind11;
using pycore::Task;

inline constexpr long MAX_MESSAGE_SIZE = 1048576;  // characters of an incoming text
inline constexpr long CHUNK_SIZE = 65536;          // characters of an outgoing text
inline constexpr const char *CHUNK_HEADER_TYPE = "chunk";
inline constexpr double DEBUG_MESSAGE_SEND_TIMEOUT = 5.0;
inline constexpr long WORKER_POOL_SIZE = 10;
inline constexpr double FLUSH_INTERVAL = 0.01;

// The connection's keep-alive (keepalive.cpp): the WebSocket library's own
// defaults, read from the class attributes of the same names at connect.
inline constexpr double PING_INTERVAL = 20.0;
inline constexpr double PING_TIMEOUT = 20.0;

// The WebSocket library's own frame limit sits far above ours, so that an
// oversized text is answered by our "Message too large" instead of the library
// closing the connection.
inline constexpr long FRAME_LIMIT_BYTES = 16 * MAX_MESSAGE_SIZE;

// Reassembly bounds for incoming chunk series.
inline constexpr long MAX_TOTAL_CHUNKS = 1024;
inline constexpr long MAX_OPEN_SERIES = 64;
inline constexpr double SERIES_MAX_AGE = 120.0;
inline constexpr long MAX_CANCEL_ID = 256;      // characters of a cancelled request id
inline constexpr long MAX_CANCELED_IDS = 1000;  // ids kept in the cancelled set
inline constexpr long MAX_CHUNK_DATA = 1024 * 1024;                   // characters of one chunk's data
inline constexpr long long MAX_BUFFERED_BYTES = 256LL * 1024 * 1024;  // all open series together

// Python objects the module needs, looked up once at import. Leaked on
// purpose: static Python objects must not be destroyed after the interpreter.
struct State {
    py::object module;
    pycore::Logger logger;

    py::object encoder;  // orjson.dumps or json.dumps
    py::object json_dumps;  // json.dumps: what orjson refuses (lone surrogates, big integers)
    bool orjson = false;
    py::object json_loads, JSONDecodeError;

    py::object asyncio, create_task, sleep, Lock, Queue, QueueEmpty, CancelledError;
    py::object run_coroutine_threadsafe;
    py::object websockets_connect, ConnectionClosed;
    py::object uuid4, time_time, monotonic;
    py::object ssl_create_default_context;
    py::object os_environ, sys, threading_current_thread, threading_Lock, threading_Thread;
    py::object ThreadPoolExecutor;
    py::object deque;
    py::object format_exception;

    py::object qelvora;
    py::object codesense_module;  // the language services' module name
    py::object LanguageProcess, Agent, QelvoraDebugger;
    py::object get_win32_events_dictionary, Win32ComWatcher, Win32ComEventRegistrar;

    // The code executor's and the module loader's tools.
    py::object builtins_module, compile, eval, exec;
    py::object generate_tokens, StringIO, token_OP, token_INDENT, token_DEDENT;
    py::object ModuleSpec, linecache, re_findall, re_search, re_escape;
    // Bound once here, so that a workbook module named like one of their
    // modules (importlib, traceback, os) never replaces what the kernel calls.
    py::object import_module, print_exception, ModuleLockManager;
    py::object os_module, os_path;
    py::dict pending_unloads;  // workbook module name -> a module to drop once its import ends (modules.cpp)
    // workbook module name -> the object the module put in its own place in
    // sys.modules while it ran (modules.cpp)
    py::dict own_replacements;
    double timeout_max = 0.0;  // threading.TIMEOUT_MAX
    py::object post_send;      // posts a sys_request from a worker (request_bridge.cpp)

    // Interned texts: the keys and message types read from every message.
    struct Names {
        py::str type, request_id, chunk;
    } names;

    py::object in_memory_loader;
    py::object CodeExecutor, VirtualEnvironment, MessageBatcher, PythonKernel;
};

State &state();

inline const pycore::Logger &log() { return state().logger; }

// A message's "type" or "request_id" as a header text: a text as it is, null
// as the fallback, anything else by str().
py::str header_text(const py::object &value, const char *fallback);

// json_dumps(obj): the message encoder chosen at import.
py::str json_dumps(py::handle obj);

// A message encoded for the socket. Under orjson the payload is orjson's
// UTF-8 bytes, never decoded: one text frame, or sliced into chunk frames by
// code points. Under the standard json encoder it is the text json_dumps gives.
struct Encoded {
    py::object payload;        // bytes or str
    bool needs_chunks = false; // longer than CHUNK_SIZE characters
};
Encoded encode_message(py::handle obj);
// The same message always as a text (orjson's bytes decoded): for messages
// that worker threads post, see post_message.
Encoded encode_message_text(py::handle obj);

// Code points of UTF-8 text: every byte that does not continue a sequence.
Py_ssize_t utf8_code_points(const char *data, Py_ssize_t size);

// The awaitable send of one frame: bytes (UTF-8 JSON) as a text frame, a text as itself.
py::object send_frame(py::handle websocket, py::handle payload);

// Keeps a started task until it ends and logs an exception that escapes it.
py::object spawn(py::handle self, py::object coro);

// Whether the kernel is ending: its disconnect has begun. What the ending
// causes (a workbook read it released, a send on the closed connection, a
// task cut short) is part of an ordinary ending, not an error.
bool is_ending(py::handle self);

// Logs a failure of a call at error level, or at info level while the
// kernel ends (see is_ending).
void log_failure(py::handle self, const std::string &text);

// Whether `e` (a handler's failure) is the end of the connection, so that
// its answer has nowhere to go; if so, says once at info level that the
// request `kind` `request_id` is left unanswered. No error is sent then: it
// could not be sent either.
bool left_unanswered(const py::object &e, const char *kind, const py::object &request_id);

// Queues a coroutine of language-services work behind the work queued before
// it; one task runs the queue, each to its end (language_requests.cpp).
void queue_language_work(const py::object &self, py::object work);
// Queues codesense.<method>(argument) on the language services' thread, which
// sends it to their process (no language services: nothing). A failure is
// logged.
void language_upkeep(const py::object &self, const char *method, py::object argument);

// Pings the peer every `interval` seconds until the connection ends; fails the
// connection when no pong comes while the peer takes none of our waiting bytes
// for `timeout` seconds.
Task<void> keep_alive(py::object self, py::object websocket, double interval, double timeout);
// The pongs that have confirmed the outbox's output read so far (the flush's
// read receipts).
long long read_receipts(py::handle self);

// The traceback text of an exception object.
std::string traceback_text(py::handle exc);

// Imports a module by name and reads its sys.modules entry, both under the
// module's import lock, so that a save or a delete of the module lands before
// or after the two steps, never between them. A null object when the import
// left no entry.
py::object import_and_get_module(const py::object &module_name);

// Concern by concern: each adds its methods to the PythonKernel class.
void add_lifecycle(pycore::ClassBuilder &cls);
void add_sending(pycore::ClassBuilder &cls);
void add_chunks(pycore::ClassBuilder &cls);
void add_listener(pycore::ClassBuilder &cls);
void add_function_calls(pycore::ClassBuilder &cls);  // function_calls.cpp
void add_callable_calls(pycore::ClassBuilder &cls);  // callable_calls.cpp
void add_event_calls(pycore::ClassBuilder &cls);     // event_calls.cpp
void add_language_requests(pycore::ClassBuilder &cls);  // language_requests.cpp
py::object make_language_process_class(py::module_ &m);  // language_process.cpp
void add_object_keeper(pycore::ClassBuilder &cls);   // object_keeper.cpp
void add_debug_runs(pycore::ClassBuilder &cls);     // debug_runs.cpp
// Debug runs asked for on the connection and not yet started (debug_runs.cpp):
// the dispatcher notes each run_module debug request as it reads it, and a
// debug_stop read before such a run has started applies to it (it then ends
// without running). stop_asked_debug_runs returns whether there was one.
void note_asked_debug_run(const py::object &self, const py::dict &message);
bool stop_asked_debug_runs(const py::object &self);
void add_streaming(pycore::ClassBuilder &cls);      // streaming.cpp
// The coroutine that answers a stream refused on entry: its last message with `error`.
py::object refused_stream(py::object self, py::object request_id, py::object error);
void add_code_requests(pycore::ClassBuilder &cls);   // code_requests.cpp
void add_module_messages(pycore::ClassBuilder &cls); // modules.cpp
void add_path_messages(pycore::ClassBuilder &cls);   // paths.cpp
void add_request_bridge(pycore::ClassBuilder &cls);  // request_bridge.cpp
void add_stream_hooks(pycore::ClassBuilder &cls);    // stream_hooks.cpp

// Classes and functions made at import, in the module's order.
py::object make_in_memory_loader_class(py::module_ &m);
py::object make_virtual_environment_class(py::module_ &m);
py::object make_stream_capture_class(py::module_ &m);
py::object make_kernel_stream_hook_class(py::module_ &m);
void make_standard_input(py::module_ &m);
py::object make_code_executor_class(py::module_ &m);
py::object make_message_batcher_class(py::module_ &m);
py::object make_language_process_class(py::module_ &m);  // language_process.cpp
void add_module_functions(py::module_ &m);    // _parse_error_location (modules.cpp)
void add_executor_functions(py::module_ &m);  // extract_tracebak_string (executor.cpp)

// Coroutines other concerns call directly. `encoded`: the message already
// encoded by the caller (one encoding, not two).
Task<void> send_message_direct(py::object self, py::dict message, std::optional<Encoded> encoded = std::nullopt);
// `raw` is an encoded message: UTF-8 JSON bytes or a text (see Encoded).
Task<void> send_chunked_message(py::object self, py::object raw, py::str message_type, py::str request_id,
                                bool all_of_no_request = false);
// With the socket lock already held: one chunk series.
Task<void> send_chunks_locked(py::object self, py::object raw, py::str message_type, py::str request_id);

// The outbox (outbox.cpp): post_message() queues a message from any thread
// without waiting; the loop sends queued messages in order, and a request's
// queued messages before any later send of its own for that request (a
// message of no request: after the queued messages of no request that are not
// output; with `all_of_no_request`, the answer of a call asked for without a
// request id, whose output reads "N/A" too: everything queued before it).
// flush_outbox_locked() runs
// with the socket lock held.
//
// post_output() is the same for a call's output (its printed text, a stream's
// items): when the outbox already holds OUTBOX_BUDGET bytes, a writer on any
// thread but an event loop's first waits, with the interpreter lock released,
// until the socket has taken enough of it; writers wait their turn in order,
// and the room is checked and taken in one step, so many writers together
// hold at most the budget (a message larger than the budget passes alone,
// when nothing else is held), and the writer threads' small reserves a pool
// of their own (see outbox.cpp). The last messages of a call and the loop's
// own sends never wait.
inline constexpr long long OUTBOX_BUDGET = 2LL * 1024 * 1024;
void post_message(py::handle self, const py::dict &message);
void post_output(py::handle self, const py::dict &message);
// post_release() is the same for a proxy's release, from any thread at any
// moment: it never waits, and releases posted together are written together
// by one flush, after (never ahead of) the answers sent meanwhile.
void post_release(py::handle self, const py::dict &message);
// Sends a worker waits for: post_message() with a ticket of a tracker counts
// the message as pending until it has been written to the socket or dropped;
// wait_sent() waits (interpreter lock released) until at most `at_most_pending`
// of the tracker's messages are still pending, false after `timeout` seconds.
struct SendTracker;
class SendTicket {
public:
    SendTicket() = default;
    // Counts `weight` as pending with the tracker until released.
    explicit SendTicket(std::shared_ptr<SendTracker> tracker, long long weight = 1);
    // Takes over `weight` that the caller has already counted as pending
    // (under the tracker's lock, in the step that checked for room).
    // With `writer`, the weight also counts in that writer's own share
    // until released; `reserved`: it was taken out of the writers' reserves.
    struct Counted {};
    SendTicket(std::shared_ptr<SendTracker> tracker, long long weight, Counted,
               std::shared_ptr<std::atomic<long long>> writer = {}, bool reserved = false)
        : tracker_(std::move(tracker)), writer_(std::move(writer)), weight_(weight), reserved_(reserved) {}
    SendTicket(SendTicket &&other) noexcept
        : tracker_(std::move(other.tracker_)), writer_(std::move(other.writer_)), weight_(other.weight_),
          reserved_(other.reserved_) {}
    SendTicket &operator=(SendTicket &&other) noexcept;
    SendTicket(const SendTicket &) = delete;
    SendTicket &operator=(const SendTicket &) = delete;
    ~SendTicket() { release(); }

private:
    void release() noexcept;
    std::shared_ptr<SendTracker> tracker_;
    std::shared_ptr<std::atomic<long long>> writer_;
    long long weight_ = 0;
    bool reserved_ = false;
};
std::shared_ptr<SendTracker> make_send_tracker();
void post_message(py::handle self, const py::dict &message, SendTicket ticket);
void post_output(py::handle self, const py::dict &message, SendTicket ticket);
bool wait_sent(SendTracker &tracker, long at_most_pending, double timeout);
// Sends the queued messages of `request_id` ("N/A": all queued messages).
Task<void> flush_outbox_locked(py::object self, py::str request_id, bool all_of_no_request = false);
py::object make_outbox();
void add_outbox_class(py::module_ &m);
// The chunk assembler (chunks.cpp) held by the kernel's `_chunk_buffers`.
py::object make_chunk_assembler();
void add_chunk_assembler_class(py::module_ &m);
// The trace function of debug runs (debug_tracer.cpp), used by the debugger.
void add_debug_tracer(py::module_ &m);
Task<py::object> handle_chunk_message(py::object self, py::dict message);
Task<void> handle_message(py::object self, py::dict message);
Task<void> disconnect(py::object self);
Task<void> batcher_start(py::object self);
Task<void> batcher_stop(py::object self);

}  // namespace kernel
