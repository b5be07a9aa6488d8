// The error record of a failed call, shared by every writer of execution errors.
#pragma once

#include "kernel/kernel.hpp"

namespace kernel {

// The exception object of a caught Python error, traceback attached: the toolkit's.
using pycore::caught_exception;

// The traceback text of an exception: traceback.format_exception(type(e), e,
// e.__traceback__) joined without separator. An exception that was never
// raised gives only its exception line.
py::str traceback_string(py::handle exc);

// Whether an exception is the cancellation of the task running on this
// thread (the kernel's shutdown cancels its tasks): asyncio.CancelledError
// while that task has a cancel request pending. Never on a worker thread.
bool is_own_cancellation(const py::error_already_set &e);

// Whether an exception out of user code is the run's failure: every
// exception (BaseException included) except the own task's cancellation.
bool is_run_failure(const py::error_already_set &e);

// ErrorInfo {"type": type(e).__name__, "message": str(e), "traceback": ...},
// computed in that order (a failing str(e) raises from here).
py::dict error_info(py::handle exc);

}  // namespace kernel
