// Dispatch of incoming messages: the handler table, _handle_message and the
// handlers that forward a message unchanged to the main window.
#include <array>

#include "idelink/idelink.hpp"

namespace idelink {

namespace {

// Message type and handler method, in table order.
constexpr std::array<std::pair<const char *, const char *>, 47> HANDLER_TABLE{{
    {"watchdog_info", "_handle_watchdog_info"},
    {"workbook_connected", "_handle_workbook_connected"},
    {"workbook_disconnected", "_handle_workbook_disconnected"},
    {"workbook_name_changed", "_handle_workbook_name_changed"},
    {"workbook_list", "_handle_workbook_list"},
    {"module_content", "_handle_module_content"},
    {"module_deleted", "_handle_module_deleted"},
    {"module_saved", "_handle_module_saved"},
    {"module_list", "_handle_module_list"},
    {"all_modules", "_handle_all_modules"},
    {"pip_output", "_handle_pip_output"},
    {"get_package_versions_response", "_handle_package_versions_response"},
    {"get_package_extras_response", "_handle_package_extras_response"},
    {"get_package_info_response", "_handle_package_info_response"},
    {"workbook_packages_update", "_handle_workbook_packages_update"},
    {"package_install_progress", "_handle_package_install_progress"},
    {"package_installation_complete", "_handle_package_installation_complete"},
    {"resolved_deps_response", "_handle_resolved_deps_response"},
    {"package_paths_updated", "_handle_package_paths_updated"},
    {"stdout", "_handle_stdout"},
    {"stderr", "_handle_stderr"},
    {"result_output", "_handle_result_output"},
    {"execution_result", "_handle_execution_result"},
    {"completion_response", "_handle_completion_response"},
    {"signature_help_response", "_handle_signature_help_response"},
    {"hover_response", "_handle_hover_response"},
    {"diagnostic_response", "_handle_diagnostic_response"},
    {"event_manager_state", "_handle_event_manager_state"},
    {"ontime_event_manager_state", "_handle_ontime_event_manager_state"},
    {"register_handler_result", "_handle_register_handler_result"},
    {"unregister_handler_result", "_handle_unregister_handler_result"},
    {"save_event_config_response", "_handle_save_event_config_response"},
    {"validate_handler_response", "_handle_validate_handler_response"},
    {"published_functions_state", "_handle_published_functions_state"},
    {"object_registry_update", "_handle_object_registry_update"},
    {"object_registry_response", "_handle_object_registry_response"},
    {"debug_paused", "_handle_debug_paused"},
    {"debug_exception", "_handle_debug_exception"},
    {"debug_resumed", "_handle_debug_resumed"},
    {"debug_terminated", "_handle_debug_terminated"},
    {"debug_evaluate_result", "_handle_debug_evaluate_result"},
    {"all_settings_response", "_handle_all_settings_response"},
    {"settings_response", "_handle_settings_response"},
    {"setting_saved", "_handle_setting_saved"},
    {"show_ide", "_handle_show_ide"},
    {"message_ide", "_handle_message_ide"},
    {"log_to_console", "_handle_log_to_console"},
}};

// Handlers that hand the message unchanged to the main window's method of
// the same name.
constexpr std::array<const char *, 17> FORWARDED{
    "_handle_pip_output",
    "_handle_package_versions_response",
    "_handle_package_extras_response",
    "_handle_package_info_response",
    "_handle_package_paths_updated",
    "_handle_completion_response",
    "_handle_signature_help_response",
    "_handle_hover_response",
    "_handle_diagnostic_response",
    "_handle_save_event_config_response",
    "_handle_validate_handler_response",
    "_handle_debug_exception",
    "_handle_debug_resumed",
    "_handle_debug_terminated",
    "_handle_debug_evaluate_result",
    "_handle_all_settings_response",
    "_handle_settings_response",
};

void setup_message_handlers(py::object self) {
    // Looked up on the object, so an overriding method is the one registered;
    // a missing one fails the construction.
    py::dict table;
    // Bound methods are captured once, here. A handler reassigned on the instance afterwards is
    // not used unless this runs again.
    for (const auto &[type, method] : HANDLER_TABLE) table[type] = self.attr(method);
    // Replaces any earlier table as a whole.
    self.attr("MESSAGE_HANDLERS") = table;
}

}  // namespace

// True only when no instance attribute of that name shadows the method and the class attribute is
// the very object `own`. A subclass override or an assignment on the instance makes it false.
bool is_own_method(const py::object &self, const char *name, const py::object &own) {
    py::object instance_dict = py::getattr(self, "__dict__", py::none());
    // The instance dict is checked first because an entry there would win attribute lookup over
    // the class's method.
    if (!instance_dict.is_none() && py::reinterpret_borrow<py::dict>(instance_dict).contains(name)) return false;
    return py::getattr(py::type::of(self), name, py::none()).is(own);
}

// With direct_matching, responses are matched by the native try_handle_response. Otherwise the
// Python-level _try_handle_response, which may be overridden, decides.
Task<void> dispatch_text(py::object self, py::str raw_message, bool direct_matching) {
    State &st = state();
    try {
        py::object data = st.json_loads(raw_message);
        py::object msg_type = data.attr("get")("type");
        const bool answered = direct_matching ? try_handle_response(self, data)
                                              : truthy(self.attr("_try_handle_response")(data));
        // A message taken as the answer to a pending request never reaches the type handlers.
        if (answered) co_return;
        py::dict table = self.attr("MESSAGE_HANDLERS");
        // A missing or unknown type yields None here and only logs a warning. A JSON value without
        // a get method raises instead and is logged by the Exception branch.
        py::object handler = pycore::dict_get(table, msg_type, py::none());
        if (!handler.is_none())
            handler(data);
        else
            st.logger.warning(pycore::format("[IdeLink] No handler for message type: {}", msg_type));
    } catch (py::error_already_set &e) {
        // JSONDecodeError is tested first because it is itself an Exception. Parse failures log
        // only the message, other Exceptions log it with the exception, and anything that is not
        // an Exception, such as KeyboardInterrupt, is re-raised.
        if (e.matches(st.JSONDecodeError)) {
            st.logger.error(pycore::format("[IdeLink] Failed to parse message: {}", e.value()));
        } else if (e.matches(PyExc_Exception)) {
            st.logger.error(pycore::format("[IdeLink] Error handling message: {}", e.value()), e.value());
        } else {
            throw;
        }
    }
}

namespace {

// Forwards the pause first. It then enters the debugging state only when none is active and the
// message names a workbook, so repeated pauses do not re-enter it.
void debug_paused(py::object self, py::dict data) {
    py::object window = self.attr("main_window");
    window.attr("_handle_debug_paused")(data);
    py::object workbook_id = field(data, "workbook_id");
    if (!truthy(window.attr("_debug_active")) && truthy(workbook_id))
        window.attr("_set_debug_state")(true, workbook_id);
}

}  // namespace

void add_dispatch(pycore::ClassBuilder &cls) {
    cls.method("_setup_message_handlers", &setup_message_handlers, py::arg("self"),
               "Builds MESSAGE_HANDLERS, the table from message type to bound handler.");
    cls.method(
        "_handle_message",
        [](py::object self, py::object raw_message) {
            py::str text = pycore::arg_str(raw_message, "raw_message");
            // Ownership is checked on every message, so overriding _try_handle_response later
            // switches to the Python path.
            return dispatch_text(self, text,
                                 is_own_method(self, "_try_handle_response", state().own_try_handle_response));
        },
        py::arg("self"), py::arg("raw_message"),
        "Coroutine: parses one received text and hands it to its request or to its type's handler.");
    for (const char *name : FORWARDED) {
        // Each lambda captures its own std::string copy of the name.
        std::string method = name;
        handler(
            cls, name, [method](py::object self, py::dict data) { self.attr("main_window").attr(method.c_str())(data); },
            "Forwards the message unchanged to the main window's method of the same name.");
    }
    // The pause is not in FORWARDED because, beyond forwarding, it also updates the debugging
    // state.
    handler(cls, "_handle_debug_paused", &debug_paused,
            "Forwards a debugger pause and enters the debugging state for its workbook.");
}

}  // namespace idelink
