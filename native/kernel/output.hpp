// Capturing the standard streams of one call of user code.
//
// sys.stdout and sys.stderr are process-wide, and several calls of user code
// run at once on the kernel's worker threads. A plain save-and-restore of the
// two attributes mixes their output and can leave a capture installed after
// its call has ended, so every call that captures its output goes through
// output::Capture instead:
//
//   py::object out = output::new_stream_capture(stdout_callback);  // StreamCapture
//   py::object err = output::new_stream_capture(stderr_callback);
//   {
//       output::Capture capture(out, err);   // GIL held
//       ... run user code on this thread ...
//   }                                        // routing ends here, however the block is left
//   py::str text = out.attr("getvalue")();
//
// While at least one Capture is alive, sys.stdout and sys.stderr are one
// routing pair, installed when the first Capture begins:
//  - a write from a thread that owns a Capture goes to that thread's most
//    recent one (its `out` or `err`);
//  - a write from a thread whose context works for a call goes to that
//    call's Capture while it is alive, and to the saved streams once it has
//    ended, whichever call started the thread. A Capture marks its call's
//    context (a context variable) while it lives, and the mark travels with
//    the work the call hands over: where it runs in a copy of the call's
//    context (asyncio's tasks and callbacks, run_coroutine_threadsafe,
//    to_thread, a library's contextvars.copy_context().run), and where a
//    thread pool of the standard library runs it, whose hand-overs copy no
//    context and so mark each task's context while it runs
//    (ThreadPoolExecutor.submit, and so map and loop.run_in_executor, and
//    the done callbacks a call adds to a concurrent.futures.Future;
//    multiprocessing.pool.ThreadPool's apply_async, map_async, imap and their
//    result callbacks, and so multiprocessing.dummy.Pool and every pool built
//    on these; the result callbacks of a process pool, multiprocessing's
//    Pool);
//  - a write from a thread that a call started (threading.Thread.start is
//    wrapped to record the starting thread's Capture, passed on to the
//    threads such a thread starts) goes to that Capture while it is alive,
//    and to the saved streams once it has ended: a thread that outlives its
//    call never writes into another call's output;
//  - a write from any other thread (a library's thread started outside
//    calls) goes to the saved streams: output no call caused is the
//    console's, never another call's;
//  - a write from the kernel's event-loop thread (set_loop_thread) that owns
//    none goes to the saved streams: the loop runs the kernel's own work for
//    every call, and none of it belongs in one call's output;
//  - flush() reaches the same target.
// A write into a call's capture that another thread began while the call ran
// belongs to the call: the call's end waits for it (detached, and at most a
// bound: a writer may wait behind a peer that reads nothing) until its
// message is queued, so it goes out before the call's final message; a write
// the end stopped waiting for goes to the saved streams, never after the
// call's final message.
// When the last Capture ends, sys.stdout and sys.stderr get back the streams
// that were in place when the first one began (the kernel's stream hooks while
// it is connected, the process's own streams otherwise), as the end of a plain
// redirection would: an assignment to sys.stdout made by code while captures
// ran is undone. Once the kernel has installed its streams (set_standard_streams),
// those are what comes back, also when user code left another stream in
// sys.stdout while no call ran (a thread's redirect_stdout entered between
// two calls and left during the next). Code that installs the process's streams for good (the
// kernel's connect and disconnect) goes through set_standard_streams, which
// changes what comes back when captures are active. The routing pair itself
// is never what comes back: one of its streams found in sys.stdout or
// sys.stderr when the first Capture begins (put back by code that saved it
// earlier) leaves the streams saved before in place.
//
// `out` and `err` are any objects with write(text) and flush(); the routing
// pair passes each text on unchanged and returns what the target's write
// returns. Captures nest on one thread (the innermost wins) and may end in any
// order. Construction and destruction need the GIL and never hold a C++ lock
// while Python runs.
#pragma once

#include <memory>
#include <mutex>

#include "kernel/kernel.hpp"

namespace kernel::output {

struct Route;

class Capture {
public:
    Capture(py::object out, py::object err);
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // Ends the routing before the destructor would (idempotent).
    void end() noexcept;

private:
    std::shared_ptr<Route> route_;
};

// For a writer of output about to queue the message its write made: when the
// write goes into a call's capture through the routing pair, holds that
// call's end back while the message is queued (the returned lock; no Python
// may run while it is held). When the call has ended meanwhile (its end waits
// for such writes, but not forever), sets `ended`: the caller then queues
// nothing, as the call's final message may be out already, and the routing
// pair writes the text to the console instead.
std::unique_lock<std::mutex> hold_call(bool &ended);

// Marks the calling thread as the kernel's event-loop thread (at connect).
void set_loop_thread();

// Whether the calling thread may be the kernel's event-loop thread: it is the
// one marked at connect, or none has been marked yet.
bool maybe_loop_thread();

// Makes `out` and `err` the process's sys.stdout and sys.stderr: at once when
// no Capture is alive, otherwise when the last one ends. Makes `in` sys.stdin
// at once, and again whenever the first Capture begins and the last one
// ends, whatever code left there.
void set_standard_streams(py::object out, py::object err, py::object in);

// The stream that stands for sys.stdin while the kernel is connected: every
// read fails at once with EOFError, and close() leaves it as it is.
py::object no_input();

// What the standard streams that user code sees answer as text streams:
// encoding "utf-8", errors "strict", isatty() False; fileno() fails with
// io.UnsupportedOperation, as for any stream that is no file (io.IOBase).
void add_text_stream_answers(pycore::ClassBuilder &cls);

// `stream`, or the stream the routing pair stands in for when `stream` is one
// of the pair (what sys.stdout means once the captures end).
py::object unrouted(py::object stream);

// A new StreamCapture(on_write=on_write): buffers every write and hands each
// non-empty text to on_write (None for none).
py::object new_stream_capture(py::object on_write);

// A StreamCapture that keeps nothing: each write only goes to on_write, for
// calls that may run for long (streams, debug runs).
py::object new_callback_stream(py::object on_write);

}  // namespace kernel::output
