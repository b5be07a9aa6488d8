// The main window itself: saved settings, bringing the IDE to the front, the
// watchdog's port and access token, and messages from the add-in.
#include <algorithm>
#include <vector>

#include "idelink/idelink.hpp"

namespace idelink {

namespace {

void handle_setting_saved(py::object, py::dict) { log().debug("[IDE] Setting saved successfully"); }

void handle_show_ide(py::object self, py::dict) {
    log().info("[IDE] Received show_ide message");
    self.attr("main_window").attr("show_and_focus")();
}

// The forms in which a failure's text may show the token: as it is, as repr()
// and ascii() write it between their quotes, and, for a token with line
// breaks, each of its lines. Longest first, so that a line never cuts a longer
// form apart before that form is replaced. Empty for an empty token.
std::vector<py::str> token_forms(const py::object &token) {
    std::vector<py::str> forms;
    if (token.is_none()) return forms;
    py::str text(token);
    if (py::len(text) == 0) return forms;
    auto add = [&](py::str form) {
        if (py::len(form) == 0) return;
        for (const py::str &known : forms)
            if (known.equal(form)) return;
        forms.push_back(std::move(form));
    };
    add(text);
    add(py::repr(token));
    for (py::str quoted : {py::str(py::repr(text)), py::str(py::module_::import("builtins").attr("ascii")(text))})
        add(quoted[py::slice(1, -1, 1)]);
    py::list lines = text.attr("splitlines")();
    if (py::len(lines) > 1)
        for (auto line : lines) add(py::str(line));
    std::stable_sort(forms.begin(), forms.end(),
                     [](const py::str &a, const py::str &b) { return py::len(a) > py::len(b); });
    return forms;
}

bool shows_any(const py::str &text, const std::vector<py::str> &forms) {
    for (const py::str &form : forms) {
        int found = PyUnicode_Contains(text.ptr(), form.ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 1) return true;
    }
    return false;
}

py::str without_token(py::str text, const std::vector<py::str> &forms) {
    for (const py::str &form : forms) text = text.attr("replace")(form, "***");
    return text;
}

// str(exc), or "" when its __str__ fails.
py::str text_of(const py::object &exc) {
    try {
        return py::str(exc);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("");
    }
}

// A failure while the token was being stored leaves as a fresh exception of
// the same class, built from the failure's text without the token, with no
// cause, no context and no traceback of its own: the GUI-thread hop logs what
// it catches with its whole chain, and the token may sit anywhere in that
// chain (a cause's text, an argument, an attribute). A class that cannot be
// built from one text gives way to a RuntimeError naming it.
[[noreturn]] void raise_without_token(const py::object &exc, const std::vector<py::str> &forms) {
    py::object cls = py::type::of(exc);
    py::str text = without_token(text_of(exc), forms);
    py::object fresh;
    try {
        py::object built = cls(text);
        if (PyExceptionInstance_Check(built.ptr()) && !shows_any(text_of(built), forms) &&
            !shows_any(py::repr(built.attr("args")), forms))
            fresh = built;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!fresh)
        fresh = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
            pycore::format("{}: {}", cls.attr("__name__"), text));
    PyException_SetCause(fresh.ptr(), nullptr);  // also sets __suppress_context__
    PyException_SetContext(fresh.ptr(), nullptr);
    PyException_SetTraceback(fresh.ptr(), Py_None);
    // Set as it is: raising anew would chain the exception being handled.
    pycore::restore_exception(fresh.release().ptr());
    throw py::error_already_set();
}

void handle_watchdog_info(py::object self, py::dict data) {
    py::object port = field(data, "watchdog_port", py::int_(0));
    py::object token = field(data, "auth_token", py::str(""));
    py::object window = self.attr("main_window");
    try {
        window.attr("watchdog_port") = port;
        window.attr("auth_token") = token;
    } catch (py::error_already_set &e) {
        // The token never reaches a log line, also through a failure.
        std::vector<py::str> forms = token_forms(token);
        if (forms.empty()) throw;
        raise_without_token(e.value(), forms);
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
