// Workbook state for the event manager, timer manager, function publisher and
// object inspector, and the outcome of binding an event handler.
#include "idelink/idelink.hpp"

namespace idelink {

namespace {

// Looks the named component up on main_window on every call, so a component replaced on the window
// is picked up by the next message.
py::object component(const py::object &self, const char *name) { return self.attr("main_window").attr(name); }

void handle_event_manager_state(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    // A missing or falsy workbook_id drops the message without a log line.
    if (!truthy(workbook_id)) return;
    component(self, "event_manager").attr("update_state")(workbook_id, data);
    // The debug text is built inside the lambda passed to debug_lazy instead of being formatted
    // before the call.
    log().debug_lazy([&] { return pycore::format("[IDE] Updated event manager state for workbook: {}", workbook_id); });
}

void handle_ontime_event_manager_state(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    // An absent ontime_events field becomes an empty list. It is read before the id check but used
    // only once the id is present.
    py::object events = field(data, "ontime_events", py::list());
    if (!truthy(workbook_id)) return;
    component(self, "timer_manager").attr("update_ontime_config")(workbook_id, events);
    log().debug_lazy(
        [&] { return pycore::format("[IDE] Updated on-time event manager state for workbook: {}", workbook_id); });
}

void handle_published_functions_state(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    py::object functions = field(data, "functions", py::list());
    if (!truthy(workbook_id)) return;
    // The server's list is passed as sent. Without a functions field the publisher receives an
    // empty list for the workbook.
    component(self, "function_publisher").attr("update_publications_from_server")(workbook_id, functions);
    log().debug_lazy([&] { return pycore::format("[IDE] Updated published functions for workbook: {}", workbook_id); });
}

void handle_object_registry_update(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    py::object action = field(data, "action");
    // Both the workbook and the action must be truthy. The whole message is passed on so the
    // inspector can read the fields that belong to that action.
    if (!truthy(workbook_id) || !truthy(action)) return;
    component(self, "object_inspector").attr("handle_registry_update")(workbook_id, action, data);
    log().debug_lazy(
        [&] { return pycore::format("[IDE] Handled object_registry_update: {} for {}", action, workbook_id); });
}

void handle_object_registry_response(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    py::object objects = field(data, "objects", py::list());
    // An absent objects field is handed on as an empty list.
    if (!truthy(workbook_id)) return;
    component(self, "object_inspector").attr("handle_registry_response")(workbook_id, objects);
    log().debug_lazy([&] { return pycore::format("[IDE] Handled object_registry_response for {}", workbook_id); });
}

// Shared by the register and unregister results. A missing success field counts as failure. For
// example, object_id "Sheet1" and event_name "onChanged" with success true give "Handler
// registered: Sheet1.onChanged". A failure line also carries COLOR_ERROR, while a success line
// uses the overload without a colour.
void handler_result(const py::object &self, const py::dict &data, const char *success_text, const char *failure_text) {
    py::object object_id = field(data, "object_id");
    py::object event_name = field(data, "event_name");
    py::object success = field(data, "success", py::bool_(false));
    if (truthy(success))
        console_line(self, py::str(pycore::format(success_text, object_id, event_name)), state().SIMPLE);
    else
        console_line(self, py::str(pycore::format(failure_text, object_id, event_name)), py::str(COLOR_ERROR),
                     state().SIMPLE);
}

void handle_register_handler_result(py::object self, py::dict data) {
    handler_result(self, data, "Handler registered: {}.{}", "Failed to register handler: {}.{}");
}

void handle_unregister_handler_result(py::object self, py::dict data) {
    handler_result(self, data, "Handler unregistered: {}.{}", "Failed to unregister handler: {}.{}");
}

}  // namespace

// Each method name here must match an entry in dispatch.cpp's HANDLER_TABLE, because
// setup_message_handlers looks every table entry up by attribute and fails construction on a
// missing one.
void add_component_handlers(pycore::ClassBuilder &cls) {
    handler(cls, "_handle_event_manager_state", &handle_event_manager_state,
            "Hands a workbook's event handler state to the event manager.");
    handler(cls, "_handle_ontime_event_manager_state", &handle_ontime_event_manager_state,
            "Hands a workbook's on-time events to the timer manager.");
    handler(cls, "_handle_register_handler_result", &handle_register_handler_result,
            "Shows whether an event handler was registered.");
    handler(cls, "_handle_unregister_handler_result", &handle_unregister_handler_result,
            "Shows whether an event handler was unregistered.");
    handler(cls, "_handle_published_functions_state", &handle_published_functions_state,
            "Hands a workbook's published functions to the function publisher.");
    handler(cls, "_handle_object_registry_update", &handle_object_registry_update,
            "Hands one change of a kernel's kept objects to the object inspector.");
    handler(cls, "_handle_object_registry_response", &handle_object_registry_response,
            "Hands a kernel's list of kept objects to the object inspector.");
}

}  // namespace idelink
