// Running a call on a worker of a thread pool with a short hand-off.
//
// `run_on_pool(pool, fn)` is what `loop.run_in_executor(pool, fn)` does: fn
// runs on one of the pool's own threads and its value (or exception) comes
// back to the awaiting coroutine. It differs in how long the two hand-offs
// take when the call is short:
//
//  - a worker that has just finished a call stays ready for the next one for
//    a short while, waiting without the interpreter lock, so a call that
//    arrives then starts at once instead of waking a sleeping thread;
//  - the loop thread, having handed the call over, waits briefly without the
//    interpreter lock for it to finish; a call that finishes in that time
//    continues in the same step, without a round through the event loop.
//    A longer call is awaited as usual and the loop goes on meanwhile.
//
// Both waits are bounded (well under a millisecond on the loop thread) and
// are skipped on a machine with a single processor. A pool that has been shut
// down refuses the call with the pool's own RuntimeError.
//
// A call that finds no idle worker waits in the pool's queue of calls, and
// the first worker to become idle takes it, whichever it is: no call waits
// while a worker sits idle.
//
// Calls that never overlap run on one thread, the home worker, so that they
// keep its per-thread settings. A long-lived call (a streaming function, a
// debug run), which may hold its thread for hours, never runs on the home
// worker: `long_lived` keeps it on the other workers. Long-lived calls hold
// at most all but one of the pool's workers; those beyond wait their turn.
// The tail of a call that has been answered (the release of its arguments)
// keeps off the home worker too, so that the next call, sent the moment that
// answer arrives, finds it idle; it runs there only when every other worker
// stays busy.
#pragma once

#include <string>

#include "kernel/kernel.hpp"

namespace kernel {

// What a call is to the pool's workers.
enum class CallKind {
    call,        // on the home worker when it is idle
    long_lived,  // a stream or a debug run: never on the home worker
    tail,        // after an answer: off the home worker while another can take it
};

// `tag` names a long-lived call (a stream's request id) for
// start_waiting_now; `beyond_limit` starts a long-lived call at once,
// whatever the others hold (one that ends at once: it was cancelled).
Task<py::object> run_on_pool(py::object pool, py::object fn, CallKind kind = CallKind::call, std::string tag = {},
                             bool beyond_limit = false);

// The long-lived call named `tag` that waits its turn starts at once, beyond
// the limit (it was cancelled: it ends as soon as it starts); nothing when no
// such call waits.
void start_waiting_now(const py::object &pool, const std::string &tag);

// The tag of a stream: "stream:" and its request id's UTF-8 bytes (lone
// surrogates passed through); empty for a request id that is no text.
std::string stream_tag(const py::handle &request_id);

// The tag of the debug run (there is one debug session at a time).
inline constexpr const char *DEBUG_RUN_TAG = "debug";

}  // namespace kernel
