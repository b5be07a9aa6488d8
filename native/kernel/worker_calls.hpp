// The worker call pattern shared by every handler that runs user code on the
// kernel's pool: per-call captured and streamed output, finding a workbook
// function by module and name, converting results to wire values, and the
// readable failure of a call.
//
// A worker is a py::cpp_function run with run_worker(); on its pool thread it
// typically does
//
//   CallOutput output(self, request_id, workbook_id, source);
//   py::object failure;
//   {
//       output::Capture capture(output.out, output.err);
//       try {
//           py::object fn = find_function(module_name, function_name, NOT_IN_MODULES_HINT);
//           ... call fn ...
//       } catch (...) {
//           failure = run_failure(std::current_exception());  // rethrows what is no failure
//           output.print_traceback(failure);                   // streamed as stderr, ends logs
//       }
//   }
//   py::str logs = output.logs();
//
// Each write made on the worker thread while the capture is in force becomes
// one stdout or stderr message, queued for the loop before the write returns
// (the kernel's outbox, which makes the writer wait while it is full), so a call's output reaches the socket in write order
// and ahead of anything the loop sends after the worker returns. Calls that
// overlap on several workers keep their output apart (output.hpp).
#pragma once

#include <exception>

#include "kernel/executor.hpp"
#include "kernel/handoff.hpp"
#include "kernel/output.hpp"

namespace kernel::worker {

// Appended to the import error of a module that is not in sys.modules after
// its import, for the calls that expect workbook modules synced beforehand.
inline constexpr const char *SYNC_HINT = ". Make sure the module has been synced via update_module.";

// stdout_callback / stderr_callback(text): posts one {type, content,
// request_id, workbook_id, source} message per write; a failure to post is
// logged at debug ("[Kernel] stdout streaming error: {e}") and swallowed.
py::cpp_function output_callback(py::object self, const char *stream, py::object request_id,
                                 py::object workbook_id, py::object source);

// The two StreamCaptures of one call, each streaming its writes.
struct CallOutput {
    py::object out, err;
    CallOutput(const py::object &self, const py::object &request_id, const py::object &workbook_id,
               const py::object &source);
    // Everything written to standard output, then everything written to standard error.
    py::str logs() const;
    // traceback.print_exception of a failure into the error capture (one write
    // per traceback line, as print_exc makes them); never raises an Exception.
    void print_traceback(const py::object &exc) const;
};

// Checks the names (module: identifiers joined by single dots; function: one
// identifier), imports the module as an import statement does and returns
// its attribute. Raises ValueError for a refused name, what the import
// raises, ImportError "Module '{m}' not found in sys.modules{hint}" and
// AttributeError "Function '{f}' not found in module '{m}'" ({hint} follows
// "sys.modules" directly; "" for none).
py::object find_function(const py::object &module_name, const py::object &function_name, const char *hint);

// The exception object of a failure of user code caught as `ep`: every
// exception, BaseException included (and C++ errors, as Python sees them).
// Only the own task's cancellation is rethrown.
py::object run_failure(std::exception_ptr ep);

// The step a worker is at: its name as a traceback shows it, the source it
// lives in and the line of the step. A worker sets `line` before each step
// that may fail (step.line = __LINE__).
struct Step {
    const char *worker;
    const char *source;
    int line = 0;
};

// run_failure(ep); a failure raised and caught in C++ (a name not found, a
// value that is not callable, a wrong argument count, an argument that cannot
// be converted) has no traceback of its own, and gets one entry for the step
// that raised it, so that its formatted traceback reads like any other:
// "Traceback (most recent call last):", the step's frame, the exception line.
py::object run_failure(std::exception_ptr ep, const Step &step);

// Awaits a handler's work: the exception object of a failure it raised (any
// exception, or a C++ error), or an empty object when it ended well. Only
// the cancellation of the handler's own task passes on.
Task<py::object> ordinary_failure(Task<void> work);

// repr(value), or "<{type name} object (repr failed: {e})>" when it raises.
py::str safe_repr(py::handle value);

// Serializer.to_wire(value).
py::object to_wire(py::handle value);
// to_wire, except that a generator is drained into a list of wire values.
py::object to_wire_drained(py::handle value);

// The list of positional arguments decoded from wire values.
py::list deserialize_args(const py::list &args);

// fn(*args); when that gives a coroutine (an `async def` function), the
// coroutine runs to its end on this thread, on a fresh event loop, and its
// value is the result. A coroutine that cannot run here (a loop already runs
// on this thread) is closed, and RuntimeError says why.
py::object call_user_function(const py::object &fn, const py::list &args);

// Sends a call's answer messages in order under one hold of the socket lock
// (after what workers have queued), each encoded before any is written. As
// send_message does, it logs and drops them when the kernel is not connected.
Task<void> send_all(py::object self, py::list messages);

// Runs a worker on the kernel's pool and gives back its value. A long-lived
// worker (a stream, a debug run) never runs on the pool's home worker, and a
// call's tail only when no other worker takes it.
Task<py::object> run_worker(py::object self, py::object fn, CallKind kind = CallKind::call);

// After a call's answer has gone out: drops the arguments it kept in `held`
// (cleared) on a worker, inside a capture of the call's output, so that
// releasing them (each workbook object proxy sends a DEL, which may wait for
// the add-in) never delays the answer. Never raises an Exception: a failure is logged.
Task<void> release_arguments(py::object self, py::list held, py::object request_id, py::object workbook_id,
                             py::object source);

// The thread name for the worker log lines (only built when debug is on).
py::object thread_name();

}  // namespace kernel::worker
