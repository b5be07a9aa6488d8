// Console lines: program output, results and the routing server's lines.
#include "idelink/idelink.hpp"

namespace idelink {

// The overload without a colour passes only the text and the level to log_to_console.
void console_line(const py::object &self, py::object text, py::object level) {
    self.attr("main_window").attr("log_to_console")(text, py::arg("level") = level);
}

// The colour is passed positionally as log_to_console's second argument.
void console_line(const py::object &self, py::object text, py::object colour, py::object level) {
    self.attr("main_window").attr("log_to_console")(text, colour, py::arg("level") = level);
}

namespace {

// Output of runs that the IDE did not ask for is hidden when the console
// shows IDE output only.
bool filtered_out(const py::object &self, const py::dict &data) {
    // Source defaults to "ide", so a message with no source is never hidden.
    py::object source = field(data, "source", py::str("ide"));
    py::object filter = self.attr("main_window").attr("_console_source_filter");
    // Hidden only when the filter equals "ide_only" and the source is anything but "ide". For
    // example, filter "ide_only" with source "workbook" hides the message; any other filter value
    // shows it.
    return py::str("ide_only").equal(filter) && !py::str("ide").equal(source);
}

// A stream write, as written (a null content counts as empty).
bool stream_line(const py::object &self, const py::dict &data, const char *colour) {
    // Returns whether a line was written, so the stderr handler can light the error light only for
    // output that was actually shown.
    if (filtered_out(self, data)) return false;
    py::object content = field(data, "content", py::str(""));
    // Empty or null content writes nothing and reports false.
    if (!truthy(content)) return false;
    // from_std=true marks the line as stream output, not as a message built here.
    self.attr("main_window").attr("log_to_console")(content, colour, py::arg("level") = state().SIMPLE,
                                                    py::arg("from_std") = true);
    return true;
}

// strip("\n") removes leading and trailing newlines only. "\nabc\n" becomes "abc", but surrounding
// spaces stay.
py::object strip_newlines(py::object text) { return text.attr("strip")("\n"); }

void handle_stdout(py::object self, py::dict data) { stream_line(self, data, COLOR_STDOUT); }

void handle_stderr(py::object self, py::dict data) {
    // The error light is lit only when the stderr write was shown, not when it was filtered out or
    // empty.
    if (stream_line(self, data, COLOR_ERROR)) self.attr("main_window").attr("_show_error_light")();
}

void handle_result_output(py::object self, py::dict data) {
    if (filtered_out(self, data)) return;
    py::object content = strip_newlines(field(data, "content", py::str("")));
    // There is no emptiness check, so a result that strips to "" still adds a line.
    console_line(self, content, py::str(COLOR_SUCCESS), state().SIMPLE);
}

void handle_execution_result(py::object self, py::dict data) {
    if (filtered_out(self, data)) return;
    py::object success = field(data, "success", py::bool_(false));
    py::object function_name = field(data, "function_name", py::str(""));
    // For example, function_name "main", success false and error "boom" produce "Execution failed
    // for main(): boom". An empty name drops the "for main()" part.
    const bool named = truthy(function_name);
    std::string text;
    const char *colour;
    if (truthy(success)) {
        text = named ? pycore::format("Execution completed successfully for {}()", function_name)
                     : std::string("Execution completed successfully");
        colour = COLOR_SUCCESS;
    } else {
        // The error field is read only on failure and defaults to "Unknown error".
        py::object error = field(data, "error", py::str("Unknown error"));
        text = named ? pycore::format("Execution failed for {}(): {}", function_name, error)
                     : pycore::format("Execution failed: {}", error);
        colour = COLOR_ERROR;
    }
    console_line(self, py::str(text), py::str(colour), state().SIMPLE);
}

void handle_log_to_console(py::object self, py::dict data) {
    // These lines are not filtered by source, take their colour as sent, and use the DETAILED
    // level rather than SIMPLE.
    py::object content = strip_newlines(field(data, "content", py::str("")));
    py::object colour = field(data, "color");
    // Checked after stripping, so content made only of newlines shows nothing.
    if (!truthy(content)) return;
    console_line(self, content, colour, state().DETAILED);
}

}  // namespace

void add_console_handlers(pycore::ClassBuilder &cls) {
    handler(cls, "_handle_stdout", &handle_stdout, "Shows one write to a kernel's standard output.");
    handler(cls, "_handle_stderr", &handle_stderr,
            "Shows one write to a kernel's standard error and lights the error light.");
    handler(cls, "_handle_result_output", &handle_result_output, "Shows the printed result of a run.");
    handler(cls, "_handle_execution_result", &handle_execution_result, "Shows how a run ended.");
    handler(cls, "_handle_log_to_console", &handle_log_to_console, "Shows a ready line from the routing server.");
}

}  // namespace idelink
