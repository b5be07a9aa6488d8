// Calling a user's function on a worker: a coroutine function's coroutine
// runs to its end there, so that an `async def` handler, worksheet function
// or callable does what its body says and its result is the call's result.
#include "kernel/worker_calls.hpp"

namespace kernel::worker {

namespace {

bool is_coroutine(const py::handle &value) {
    if (PyCoro_CheckExact(value.ptr())) return true;
    static auto *coroutine_abc = new py::object(py::module_::import("collections.abc").attr("Coroutine"));
    int is = PyObject_IsInstance(value.ptr(), coroutine_abc->ptr());
    if (is < 0) throw py::error_already_set();
    return is == 1;
}

}  // namespace

py::object call_user_function(const py::object &fn, const py::list &args) {
    py::object value = fn(*args);
    if (!is_coroutine(value)) return value;
    // A worker thread has no running loop: the coroutine gets a fresh loop of
    // its own, apart from the kernel's, closed again when it ends. Where a
    // loop already runs on this thread, nothing can run it to its end here.
    static auto *running_loop = new py::object(state().asyncio.attr("_get_running_loop"));
    static auto *run = new py::object(state().asyncio.attr("run"));
    if (!(*running_loop)().is_none()) {
        try {
            value.attr("close")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        pycore::raise(PyExc_RuntimeError,
                      pycore::format("Cannot run the coroutine of {!r}: an event loop is already running in this "
                                     "thread", fn));
    }
    return (*run)(value);
}

}  // namespace kernel::worker
