// Diagnostics: a syntax check with Python's parser, the pyflakes check when
// pyflakes is installed, and the unresolved-import check, errors first.
#include "codesense/codesense.hpp"

namespace codesense {

namespace {

// Marker severities. get_diagnostics sorts markers by severity in descending order, so markers
// with 8 (errors) end up before markers with 4 (warnings).
constexpr int SEVERITY_ERROR = 8;
constexpr int SEVERITY_WARNING = 4;

py::object int_or_one(const py::object &value) {
    if (value.is_none() || !py::bool_(value)) return py::int_(1);
    return value;
}

// Turns one stripped pyflakes report line into a marker dict. An empty line returns None without
// trying the pattern. Otherwise group 2 of PYFLAKES_MESSAGE_PATTERN gives the line, group 3 gives
// the column (1 when absent) and group 4 gives the message text.
py::object parse_pyflakes_message(const py::object &message, const py::object &severity) {
    if (pycore::text_length(message) == 0) return py::none();
    py::object marker = py::none();
    guarded(
        [&] {
            py::object match = global("PYFLAKES_MESSAGE_PATTERN").attr("match")(message);
            if (match.is_none()) return;
            py::object builtins_int = state().builtins.attr("int");
            py::object lineno = builtins_int(match.attr("group")(2));
            py::object col_text = match.attr("group")(3);
            py::object colno = col_text.is_none() ? py::object(py::int_(1)) : builtins_int(col_text);
            py::object text = match.attr("group")(4);
            // The marker spans one column by default. When the message text opens with a quoted
            // name, it spans that name instead: column 5 with a three-letter name gives endColumn
            // 8.
            py::object end_col = colno + py::int_(1);
            py::object quoted = state().quoted_name.attr("match")(text);
            if (!quoted.is_none()) end_col = colno + py::int_(py::len(quoted.attr("group")(1)));
            marker = pycore::make_dict("startLineNumber", lineno, "startColumn", colno, "endLineNumber", lineno,
                                       "endColumn", end_col, "message", text, "severity", severity);
        },
        [&](py::object exc) {
            // A failure here, such as int() refusing a group, is only logged. The line yields None
            // and is dropped by the caller.
            log_args("debug", "[LSP] Failed to parse pyflakes message '%s': %s", message, exc);
            marker = py::none();
        });
    return marker;
}

// Rewinds the stream first, because pyflakes leaves its position at the end. Each line is then
// stripped and parsed with the given severity, and lines that do not parse are skipped.
void read_stream(const py::object &stream, int severity, py::list &markers) {
    stream.attr("seek")(0);
    py::object level = py::int_(severity);
    for (py::handle line : stream) {
        py::object marker = parse_pyflakes_message(line.attr("strip")(), level);
        if (!marker.is_none()) markers.append(marker);
    }
}

// Runs pyflakes with a Reporter that writes into two in-memory streams. Warnings are read before
// errors. When anything fails, it logs a warning and returns whatever markers were appended before
// the failure.
py::list run_pyflakes(const py::object &code, const py::object &filename) {
    py::list markers;
    guarded(
        [&] {
            py::object string_io = py::module_::import("io").attr("StringIO");
            py::object warning_stream = string_io();
            py::object error_stream = string_io();
            py::object reporter = global("pyflakes_reporter").attr("Reporter")(warning_stream, error_stream);
            // filename is the angle-bracketed name built by get_diagnostics, so pyflakes reports
            // name the same source as the syntax check.
            global("pyflakes_api").attr("check")(code, filename, reporter);
            read_stream(warning_stream, SEVERITY_WARNING, markers);
            read_stream(error_stream, SEVERITY_ERROR, markers);
            log_args("debug", "[LSP] Pyflakes returned %d diagnostics", py::len(markers));
        },
        [&](py::object exc) { log_args("warning", "[LSP] Pyflakes check failed: %s", exc); });
    return markers;
}

py::dict get_diagnostics(py::object self, py::object code_arg, py::object module_name_arg) {
    // The argument checks sit outside the guard, so a wrong argument type raises to the caller
    // instead of becoming an "error" result.
    py::str code = pycore::arg_str(code_arg, "code");
    std::optional<py::str> module_name = pycore::arg_opt_str(module_name_arg, "module_name");
    log_args("debug", "[LSP] Request: get_diagnostics, code_length=%d", pycore::text_length(code));
    py::dict result;
    guarded(
        [&] {
            py::list markers;
            // A module name "utils" gives "<utils>". A missing or empty name gives "<editor>".
            py::str filename = (module_name && pycore::text_length(*module_name) > 0)
                                   ? py::str(py::str("<") + *module_name + py::str(">"))
                                   : py::str("<editor>");
            // The tree of the syntax check is the one the import check walks:
            // the text is parsed once here, then once more inside pyflakes.
            py::object tree = py::none();
            // Only SyntaxError is absorbed here, and it leaves tree as None. Any other exception
            // reaches the outer handler. The syntax error becomes one marker, one column wide, at
            // the reported position.
            try {
                tree = state().ast.attr("parse")(code, py::arg("filename") = filename);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_SyntaxError)) throw;
                py::object error = e.value();
                py::object lineno = int_or_one(py::getattr(error, "lineno", py::none()));
                py::object offset = int_or_one(py::getattr(error, "offset", py::none()));
                py::object msg = py::getattr(error, "msg", py::none());
                if (msg.is_none() || !py::bool_(msg)) msg = py::str("Syntax error");
                markers.append(pycore::make_dict("startLineNumber", lineno, "startColumn", offset, "endLineNumber",
                                                 lineno, "endColumn", offset + py::int_(1), "message", msg,
                                                 "severity", py::int_(SEVERITY_ERROR)));
                log_args("debug", "[LSP] Syntax error at line %d, col %d: %s", lineno, offset, msg);
            }
            // pyflakes and the import check run only on text that parsed, so a syntax error is
            // reported alone.
            if (!tree.is_none()) {
                if (py::bool_(global("PYFLAKES_AVAILABLE"))) {
                    for (py::handle marker : run_pyflakes(code, filename)) markers.append(marker);
                }
                for (py::handle marker : unresolved_imports(self, tree)) markers.append(marker);
            }
            // Stable: errors before warnings, each kept in the order gathered.
            markers.attr("sort")(py::arg("key") = state().severity_key, py::arg("reverse") = true);
            result = pycore::make_dict("diagnostics", markers, "error", py::none());
        },
        [&](py::object exc) {
            py::str error_msg = py::str(exc);
            log_args("error", "[LSP] Error in get_diagnostics: %s", error_msg);
            // On failure the result holds an empty diagnostics list and the exception's text.
            result = pycore::make_dict("diagnostics", py::list(), "error", error_msg);
        });
    return result;
}

// These Python-facing wrappers check the argument types first: str for texts, and a number for the
// severity.
py::list run_pyflakes_method(py::object /*self*/, py::object code, py::object filename) {
    return run_pyflakes(pycore::arg_str(code, "code"), pycore::arg_str(filename, "filename"));
}

py::object parse_pyflakes_message_method(py::object /*self*/, py::object message, py::object severity) {
    return parse_pyflakes_message(pycore::arg_str(message, "message"), arg_number(severity, "severity"));
}

}  // namespace

// module_name defaults to None, which gives the "<editor>" filename.
void add_diagnostics(pycore::ClassBuilder &cls) {
    cls.method("get_diagnostics", &get_diagnostics, py::arg("self"), py::arg("code"),
               py::arg("module_name") = py::none(),
               "Problem markers of a module's text: syntax, pyflakes and unresolved imports, errors first.");
    cls.method("_run_pyflakes", &run_pyflakes_method, py::arg("self"), py::arg("code"), py::arg("filename"),
               "The markers of pyflakes' warnings and errors for a text.");
    cls.method("_parse_pyflakes_message", &parse_pyflakes_message_method, py::arg("self"), py::arg("message"),
               py::arg("severity"), "One pyflakes report line as a marker, or None when it does not parse.");
}

}  // namespace codesense
