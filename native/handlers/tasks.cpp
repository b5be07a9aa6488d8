// Tasks the handlers start: kept until they end, their failures logged.
#include "handlers/handlers.hpp"

namespace handlers {

// Hands the coroutine to the state's create_task and keeps the task in the state's task set until
// it ends, so it stays referenced while running. A cancelled task is dropped silently. A failed
// one is logged with its text passed through shown_text.
py::object spawn(py::object coro) {
    State &st = state();
    py::object task = st.create_task(coro);
    py::object tasks = st.tasks;
    tasks.attr("add")(task);
    // The callback captures the set itself and not State, so it removes the task from the same set
    // it was added to.
    task.attr("add_done_callback")(py::cpp_function([tasks](py::object done) {
        tasks.attr("discard")(done);
        if (done.attr("cancelled")().cast<bool>()) return;
        // Checked after cancelled(), because asyncio's exception() raises on a cancelled task.
        py::object exc = done.attr("exception")();
        if (exc.is_none()) return;
        log().error(pycore::format("Package task failed: {!s}", shown_text(exc)));
    }));
    return task;
}

py::str shown_text(py::handle o) {
    py::str text = py::str(o);
    return py::str(state().redact_urls(text));
}

py::object shown_content(py::object content) {
    // Content that is not a str is returned unchanged; only text has its URLs redacted.
    if (!PyUnicode_Check(content.ptr())) return content;
    return state().redact_urls(content);
}

// Gives the Python exception object for a failure. Python errors that are not Exception
// subclasses, such as KeyboardInterrupt, are rethrown unchanged.
py::object ordinary_failure(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return e.value();
    } catch (std::exception &) {
        // A C++ failure becomes the Python exception pybind11 would raise for it.
        pycore::set_python_error(std::current_exception());
        return py::reinterpret_steal<py::object>(pycore::fetch_exception());
    }
}

void def_request_handler(py::module_ &m, const char *name, RequestBody body, const char *doc) {
    m.def(
        name,
        [body](py::object client_id, py::object message) {
            // Both arguments are checked before body runs and are then moved into it.
            py::str id = pycore::arg_str(client_id, "client_id");
            py::dict msg = pycore::arg_dict(message, "message");
            return body(std::move(id), std::move(msg));
        },
        py::arg("client_id"), py::arg("message"), doc);
}

}  // namespace handlers
