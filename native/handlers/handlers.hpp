// Shared pieces of the package request handlers: the module's globals, the
// logger, the started tasks and the small helpers every handler uses.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "pycore/pycore.hpp"

namespace handlers {

namespace py = pybind11;
using pycore::Task;

struct State {
    py::object module;           // the module itself: its globals are read at each use
    py::object create_task;      // asyncio.create_task
    py::object import_module;    // importlib.import_module
    py::object deepcopy;         // copy.deepcopy
    py::object aiter;            // builtins.aiter
    py::object Requirement;      // packaging.requirements.Requirement
    py::object InvalidRequirement;
    py::object redact_urls;      // the package side's redact_urls: masks the credentials of URLs in a text
    py::object tasks;            // set of started tasks, kept until they end
    std::string bl_master_name;  // the routing server's bl_master module, by full name
    pycore::Logger log;
};

State &state();
inline const pycore::Logger &log() { return state().log; }

// The collaborators handed over by init_handlers, looked up afresh at each use.
inline py::object manager() { return state().module.attr("_manager"); }
inline py::object package_manager() { return state().module.attr("_package_manager"); }

// message.get(field) and message.get(field, fallback).
inline py::object field(const py::dict &message, const char *name, py::object fallback = py::none()) {
    return pycore::dict_get(message, name, std::move(fallback));
}

// Python's truth value.
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The text of `o` (str(o)) with the password of every URL in it masked:
// what an error or a line of the installer's output may show in a log line
// or a reply.
py::str shown_text(py::handle o);

// `content` masked the same way when it is a text; anything else unchanged.
py::object shown_content(py::object content);

// Schedules a coroutine as a task and keeps it until it ends; a failure that
// escapes it is logged.
py::object spawn(py::object coro);

// The exception object of an ordinary failure (an Exception); anything else
// (cancellation, KeyboardInterrupt, ...) is rethrown.
py::object ordinary_failure(std::exception_ptr ep);

// Registration helpers: each checks its arguments exactly before a coroutine exists.
using RequestBody = Task<void> (*)(py::str client_id, py::dict message);
void def_request_handler(py::module_ &m, const char *name, RequestBody body, const char *doc);

// The functions of each concern, registered in the module's order.
void def_package_lists(py::module_ &m);
void def_python_paths(py::module_ &m);
void def_install(py::module_ &m);
void def_queries(py::module_ &m);

// Workers started by the request handlers (their arguments already checked).
Task<void> package_install(py::str ide_client_id, py::str workbook_id, py::str package_spec);

}  // namespace handlers
