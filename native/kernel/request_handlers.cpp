// Request handlers: the worksheet-function, module-run, event, callable,
// streaming and language-service entry points, with their argument checks.
#include "kernel/kernel.hpp"

namespace kernel {

namespace {

// The handler bodies are not part of this build yet: a call is logged and
// answered by nothing.
Task<void> not_built(std::string name) {
    // A coroutine that only logs: awaiting it ends after the one warning, and no response message
    // is sent for the request.
    log().warning("[Kernel] {} is not available in this build; the request was not handled", name);
    co_return;
}

// Name and Doc are template arguments, so they must be char arrays with static storage, such as
// the namespace-scope constexpr arrays below; a string literal could not be passed here.
template <const char *Name, const char *Doc>
void message_handler(pycore::ClassBuilder &cls) {
    cls.method(Name, [](py::object, py::object message) {
        // The argument check comes before the warning, so a message that is not a dict is dealt
        // with by pycore::arg_dict before anything is logged.
        pycore::arg_dict(message, "message");
        // not_built takes a std::string by value, so the coroutine holds its own copy of the
        // handler's name.
        return not_built(Name);
    }, py::arg("self"), py::arg("message"), Doc);
}

constexpr char completion[] = "_handle_completion_request";
constexpr char signature_help[] = "_handle_signature_help_request";
constexpr char hover[] = "_handle_hover_request";
constexpr char diagnostic[] = "_handle_diagnostic_request";
constexpr char event_execution[] = "_handle_event_execution";
constexpr char python_function[] = "_handle_python_function_call";

constexpr char completion_doc[] = "Coroutine: answers a completion_request with a completion_response.";
constexpr char signature_help_doc[] = "Coroutine: answers a signature_help_request with a signature_help_response.";
constexpr char hover_doc[] = "Coroutine: answers a hover_request with a hover_response.";
constexpr char diagnostic_doc[] = "Coroutine: answers a diagnostic_request with a diagnostic_response.";
constexpr char event_execution_doc[] = "Coroutine: runs a workbook event's handler and sends event_execution_result.";
constexpr char python_function_doc[] = "Coroutine: calls a registered Python callable and sends its result.";

// Builds a snapshot of _object_keeper while holding _object_keeper_lock, so that no other holder
// of the lock can change the dict while it is being iterated.
py::list get_object_registry(py::object self) {
    py::object lock = self.attr("_object_keeper_lock");
    py::list entries;
    lock.attr("acquire")();
    try {
        py::dict keeper = self.attr("_object_keeper");
        for (auto item : keeper) {
            py::dict entry;
            entry["key"] = item.first;
            // The name of the value's class; a kept value of 3, for example, gives "int".
            entry["type"] = py::type::of(item.second).attr("__name__");
            // The repr of each value is taken inside the locked region, so a repr that raises also
            // passes through the release below.
            entry["repr"] = py::repr(item.second);
            entries.append(entry);
        }
    } catch (...) {
        // The lock is released by hand on every failure before the exception is rethrown;
        // otherwise a bad attribute or a failing repr would leave it held.
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return entries;
}

// The synchronous counterpart of not_built, for the methods below that are plain calls rather than
// coroutines.
void not_built_sync(const char *name) {
    log().warning("[Kernel] {} is not available in this build", name);
}

}  // namespace

void add_request_handlers(pycore::ClassBuilder &cls) {
    message_handler<completion, completion_doc>(cls);
    message_handler<signature_help, signature_help_doc>(cls);
    message_handler<hover, hover_doc>(cls);
    message_handler<diagnostic, diagnostic_doc>(cls);
    message_handler<event_execution, event_execution_doc>(cls);
    message_handler<python_function, python_function_doc>(cls);
    // The value argument is accepted but never used; only the key is checked.
    cls.method("save_object", [](py::object, py::object key, py::object) {
        pycore::arg_str(key, "key");
        not_built_sync("save_object");
    }, py::arg("self"), py::arg("key"), py::arg("value"), "Keeps a value under a key between calls.");
    cls.method("get_object", [](py::object, py::object key) {
        pycore::arg_str(key, "key");
        not_built_sync("get_object");
        // Always None, whatever was passed to save_object.
        return py::none();
    }, py::arg("self"), py::arg("key"), "The value kept under a key, or None.");
    cls.method("clear_object", [](py::object, py::object key) {
        pycore::arg_str(key, "key");
        not_built_sync("clear_object");
    }, py::arg("self"), py::arg("key"), "Forgets the value kept under a key.");
    cls.method("clear_all_objects", [](py::object) { not_built_sync("clear_all_objects"); }, "Forgets every kept value.");
    cls.method("set_enable_events", [](py::object, py::object) { not_built_sync("set_enable_events"); },
               py::arg("self"), py::arg("enable"), "Asks the add-in to switch the workbook's events on or off.");
    // All three texts are checked before the warning; title and type fall back to the defaults
    // given below.
    cls.method("show_message_box", [](py::object, py::object message, py::object title, py::object type) {
        pycore::arg_str(message, "message");
        pycore::arg_str(title, "title");
        pycore::arg_str(type, "type");
        not_built_sync("show_message_box");
    }, py::arg("self"), py::arg("message"), py::arg("title") = "Qelvora", py::arg("type") = "Info",
       "Asks the add-in to show a message box.");
    // The only method here that does real work; it reads the same _object_keeper and
    // _object_keeper_lock that the kernel object must already have.
    cls.method("get_object_registry", [](py::object self) { return get_object_registry(self); },
               "One {key, type, repr} entry per kept value.");
}

}  // namespace kernel
