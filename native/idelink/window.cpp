// The main window itself: saved settings, bringing the IDE to the front, the
// watchdog's port and access token, and messages from the add-in.
#include "idelink/idelink.hpp"

namespace idelink {

namespace {

void handle_setting_saved(py::object, py::dict) { log().debug("[IDE] Setting saved successfully"); }

void handle_show_ide(py::object self, py::dict) {
    log().info("[IDE] Received show_ide message");
    self.attr("main_window").attr("show_and_focus")();
}

// Whether text shows the token (an empty token shows nowhere).
bool shows(const std::string &text, const std::string &token) {
    return !token.empty() && text.find(token) != std::string::npos;
}

void handle_watchdog_info(py::object self, py::dict data) {
    py::object port = field(data, "watchdog_port", py::int_(0));
    py::object token = field(data, "auth_token", py::str(""));
    py::object window = self.attr("main_window");
    try {
        window.attr("watchdog_port") = port;
        window.attr("auth_token") = token;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The token never reaches a log line, also through a failure's text.
        const std::string secret = token.is_none() ? std::string() : pycore::str(token);
        if (shows(pycore::str(e.value()), secret) || shows(pycore::repr(e.value().attr("args")), secret))
            pycore::raise(PyExc_RuntimeError,
                          pycore::format("[IDE] Could not store the watchdog info ({})",
                                         py::type::of(e.value()).attr("__name__")));
        throw;
    }
    log().info(pycore::format("[IDE] Received watchdog info: port={}", port));
}

void handle_message_ide(py::object self, py::dict data) {
    State &st = state();
    py::object message = field(data, "message", py::str(""));
    py::object from_client = field(data, "from_client", py::str("Unknown"));
    py::str text = message.is_none() ? py::str("") : py::str(message);
    py::object head = text[py::slice(0, 50, 1)];
    log().info(pycore::format("[IDE] Received message_ide from {}: {}...", from_client, head));
    py::object box = st.QMessageBox(self.attr("main_window"));
    box.attr("setWindowTitle")("Message from Addin");
    // The add-in's text is shown as it is: markup in it is never rendered.
    box.attr("setTextFormat")(st.PlainText);
    box.attr("setText")(text);
    box.attr("setIcon")(st.QMessageBox.attr("Icon").attr("Information"));
    box.attr("setStandardButtons")(st.QMessageBox.attr("StandardButton").attr("Ok"));
    box.attr("exec")();
}

}  // namespace

void add_window_handlers(pycore::ClassBuilder &cls) {
    handler(cls, "_handle_setting_saved", &handle_setting_saved, "Logs that a setting was saved.");
    handler(cls, "_handle_show_ide", &handle_show_ide, "Brings the IDE's main window to the front.");
    handler(cls, "_handle_watchdog_info", &handle_watchdog_info,
            "Stores the watchdog's port and access token on the main window.");
    handler(cls, "_handle_message_ide", &handle_message_ide, "Shows a message from the add-in in a message box.");
}

}  // namespace idelink
