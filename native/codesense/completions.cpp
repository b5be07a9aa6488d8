// Completions: jedi's completion items at a position, in the editor's field
// names, with the signature and docstring of each item.
#include "codesense/codesense.hpp"

namespace codesense {

namespace {

// Python's str.split("\n") result, line (1-based) picked; None when out of range.
py::object line_text(const py::str &code, const py::int_ &line) {
    py::list lines = code.attr("split")("\n");
    Py_ssize_t index = PyLong_AsSsize_t(line.ptr());
    if (index == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return py::none();
    }
    if (index < 1 || index > static_cast<Py_ssize_t>(py::len(lines))) return py::none();
    return lines[static_cast<size_t>(index - 1)];
}

// The text of a line up to the column (all of it when the column lies past its end).
py::str before_column(const py::object &text, const py::int_ &column) {
    return text[py::slice(py::none(), column, py::none())];
}

bool is_word_char(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The longest tail of the text before the cursor that starts with an ASCII
// letter or underscore and holds only ASCII letters, digits and underscores
// (what searching "[a-zA-Z_][a-zA-Z0-9_]*$" finds), by one backward scan: a
// regular-expression search would try every start position of a long word.
py::object word_prefix(const py::str &code, const py::int_ &line, const py::int_ &column) {
    py::object text = line_text(code, line);
    if (text.is_none()) return py::str("");
    py::str before = before_column(text, column);
    PyObject *s = before.ptr();
    const Py_ssize_t end = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t run = end;  // the run of word characters that ends the text starts here
    while (run > 0 && is_word_char(PyUnicode_READ(kind, data, run - 1))) --run;
    Py_ssize_t start = run;  // a word cannot start with a digit
    while (start < end) {
        Py_UCS4 c = PyUnicode_READ(kind, data, start);
        if (c < '0' || c > '9') break;
        ++start;
    }
    if (start == end) return py::str("");
    PyObject *word = PyUnicode_Substring(s, start, end);
    if (word == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(word);
}

bool starts_with_underscore(const py::object &text) {
    return PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == '_';
}

// Whether a function completion's docstring() can be rebuilt from its
// signatures and raw docstring: jedi makes it the signatures' texts, a blank
// line and the raw docstring, except for completions it serves from its
// completion cache and for import names it skips while the typed word is
// short (both left to jedi itself).
bool docstring_from_signatures(const py::object &completion) {
    const py::object &import_name = state().jedi_import_name;
    if (import_name.is_none()) return false;
    py::object cached = py::getattr(completion, "_cached_name", py::none());
    py::object name = py::getattr(completion, "_name", py::none());
    py::object like_length = py::getattr(completion, "_like_name_length", py::none());
    if (!cached.is_none() || name.is_none() || !PyLong_Check(like_length.ptr())) return false;
    int is_import = PyObject_IsInstance(name.ptr(), import_name.ptr());
    if (is_import < 0) throw py::error_already_set();
    return is_import == 0;
}

// The item of one completion. A function's signatures are inferred once:
// they give the item's detail and the head of its documentation, which
// jedi's docstring() would otherwise infer a second time.
py::dict completion_item(const py::object &completion, const py::object &kinds) {
    py::object name = completion.attr("name");
    py::object type = completion.attr("type");
    py::dict item;
    item["label"] = name;
    item["kind"] = pycore::dict_get(py::reinterpret_borrow<py::dict>(kinds), type, py::int_(4));
    item["insertText"] = name;
    py::object signatures = py::none();
    if (type.equal(py::str("function"))) {
        guarded(
            [&] {
                py::list found = completion.attr("get_signatures")();
                if (py::len(found) > 0) item["detail"] = format_signature(found[0]);
                signatures = found;
            },
            [](py::object) {});
    }
    guarded(
        [&] {
            py::object doc;
            if (!signatures.is_none() && docstring_from_signatures(completion)) {
                py::object raw = completion.attr("docstring")(py::arg("raw") = true);
                py::list texts;
                for (py::handle signature : signatures) texts.append(signature.attr("to_string")());
                py::object head = py::str("\n").attr("join")(texts);
                doc = (py::bool_(head) && py::bool_(raw)) ? py::object(head + py::str("\n\n") + raw)
                                                          : py::object(head + raw);
            } else {
                doc = completion.attr("docstring")();
            }
            if (py::bool_(doc)) item["documentation"] = doc;
        },
        [](py::object) {});
    return item;
}

py::dict get_completions(py::object self, py::object code_arg, py::object line_arg, py::object column_arg,
                         py::object path_arg, py::object modules_arg, py::object dirty_arg) {
    Query q = parse_query(code_arg, line_arg, column_arg, path_arg, modules_arg, dirty_arg);
    const pycore::Logger &logger = log();
    if (logger.debug_enabled()) {
        py::dict request_info;
        request_info["line"] = q.line;
        request_info["column"] = q.column;
        request_info["path"] = q.path;
        request_info["code_length"] = py::int_(pycore::text_length(q.code));
        request_info["code_preview"] = q.code[py::slice(py::none(), py::int_(100), py::none())];
        log_args("debug", "[LSP] Request: get_completions %s", request_info);
    }
    py::dict result;
    guarded(
        [&] {
            check_range(q);
            // After "import x as" nothing sensible can be offered: no sync, no jedi.
            py::object text = line_text(q.code, q.line);
            if (!text.is_none() && !global("IMPORT_ALIAS_PATTERN").attr("match")(before_column(text, q.column)).is_none()) {
                logger.debug("[LSP] In import alias context, returning empty completions");
                result["completions"] = py::list();
                result["error"] = py::none();
                return;
            }
            py::list items;
            {
                JediLock lock;
                sync_query_modules(self, q);
                const bool show_underscores = starts_with_underscore(word_prefix(q.code, q.line, q.column));
                py::object script = make_script(self, q);
                py::list completions =
                    script.attr("complete")(py::arg("line") = q.line, py::arg("column") = q.column);
                log_args("debug", "[LSP] Jedi returned %d completions", py::len(completions));
                py::object kinds = global("JEDI_TO_MONACO_KIND");
                for (py::handle completion : completions) {
                    py::object c = py::reinterpret_borrow<py::object>(completion);
                    if (!show_underscores && starts_with_underscore(c.attr("name"))) continue;
                    items.append(completion_item(c, kinds));
                }
            }
            result["completions"] = items;
            result["error"] = py::none();
            const size_t count = py::len(items);
            log_args("debug", "[LSP] Response: %d completions returned", count);
            if (count > 0 && logger.debug_enabled()) {
                py::list labels;
                for (size_t i = 0; i < count && i < 5; ++i) labels.append(items[i]["label"]);
                log_args("debug", "[LSP] Sample completions: %s%s", labels, count > 5 ? "..." : "");
            }
        },
        [&](py::object exc) {
            py::str error_msg = py::str(exc);
            log_args("error", "[LSP] Error in get_completions: %s", error_msg);
            result = py::dict();
            result["completions"] = py::list();
            result["error"] = error_msg;
        });
    return result;
}

py::object get_word_prefix(py::object /*self*/, py::object code, py::object line, py::object column) {
    py::str text = pycore::arg_str(code, "code");
    return word_prefix(text, arg_number(line, "line"), arg_number(column, "column"));
}

py::object format_signature_method(py::object /*self*/, py::object signature) { return format_signature(signature); }

}  // namespace

// The text from the first "(" of the signature's to_string() (the whole text
// without one); from its params when that fails; "" when both fail. Only
// AttributeError and TypeError are absorbed.
py::object format_signature(py::handle signature) {
    auto absorbed = [](py::error_already_set &e) {
        return e.matches(PyExc_AttributeError) || e.matches(PyExc_TypeError);
    };
    try {
        py::object text = signature.attr("to_string")();
        py::object index = text.attr("find")("(");
        if (index.cast<long long>() >= 0) return text[py::slice(index, py::none(), py::none())];
        return text;
    } catch (py::error_already_set &e) {
        if (!absorbed(e)) throw;
    }
    try {
        py::list parts;
        for (py::handle param : signature.attr("params")) parts.append(param.attr("to_string")());
        return py::str("(") + py::str(", ").attr("join")(parts) + py::str(")");
    } catch (py::error_already_set &e) {
        if (!absorbed(e)) throw;
    }
    return py::str("");
}

void add_completions(pycore::ClassBuilder &cls) {
    add_query(cls, "get_completions", &get_completions,
              "Completion items at a position (line 1-based, column 0-based) in the editor's field names.");
    cls.method("_get_word_prefix", &get_word_prefix, py::arg("self"), py::arg("code"), py::arg("line"),
               py::arg("column"), "The identifier being typed before the cursor.");
    cls.method("_format_signature", &format_signature_method, py::arg("self"), py::arg("signature"),
               "The parameter part of a jedi signature, from its opening parenthesis.");
}

}  // namespace codesense
