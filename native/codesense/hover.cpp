// Hover: a markdown text saying what the name under the cursor is, from
// jedi's inference (compact or detailed), or from its help lookup.
#include "codesense/codesense.hpp"

namespace codesense {

namespace {

// The markdown joint between hover parts: a horizontal rule with a blank line on each side.
const char *const SEPARATOR = "\n\n---\n\n";

py::str fenced(const py::object &text) { return py::str("```python\n") + text + py::str("\n```"); }

// Maps None and falsy values to "", so that concatenating a name with a str cannot fail on None.
py::object or_empty(const py::object &value) {
    return value.is_none() || !py::bool_(value) ? py::object(py::str("")) : value;
}

// Uses the definition's description when it exists and is non-empty. Otherwise it uses the
// fallback, which hover passes as the type word: an "instance" definition without a description
// shows "instance".
py::object type_description(py::handle definition, py::handle fallback_type) {
    if (py::hasattr(definition, "description") && py::bool_(definition.attr("description")))
        return definition.attr("description");
    return py::reinterpret_borrow<py::object>(fallback_type);
}

// The fenced compact text of one definition; None when formatting it failed.
py::object compact_hover(py::handle definition) {
    // Functions show "(function) name" followed by the first signature's parameter part. If the
    // signature lookup fails, the name stands alone. Classes and modules get their word in
    // parentheses. Any other type shows "(type) name: description".
    py::object text = py::none();
    guarded(
        [&] {
            py::object name = or_empty(definition.attr("name"));
            py::object type = definition.attr("type");
            if (type.equal(py::str("function"))) {
                py::object line = py::str("(function) ") + name;
                guarded(
                    [&] {
                        py::list signatures = definition.attr("get_signatures")();
                        if (py::len(signatures) > 0) line = line + format_signature(signatures[0]);
                    },
                    [](py::object) {});
                text = fenced(line);
            } else if (type.equal(py::str("class"))) {
                text = fenced(py::str("(class) ") + name);
            } else if (type.equal(py::str("module"))) {
                text = fenced(py::str("(module) ") + name);
            } else {
                text = fenced(py::str("(") + type + py::str(") ") + name + py::str(": ") +
                              type_description(definition, type));
            }
        },
        [&](py::object exc) {
            // A formatting error is logged at debug level, and the resulting None makes hover
            // leave this definition out.
            log().object().attr("debug")(py::str("[LSP] Error formatting compact hover: ") + py::str(exc));
            text = py::none();
        });
    return text;
}

// The detailed parts of one definition: the fenced full name (with the
// signature or the type), then its docstring.
void detailed_hover(py::handle definition, py::list &parts) {
    // The full name falls back to the short name when it is None or empty.
    py::object full_name = definition.attr("full_name");
    if (full_name.is_none() || !py::bool_(full_name)) full_name = definition.attr("name");
    py::object type = definition.attr("type");
    if (type.equal(py::str("function"))) {
        py::object text = fenced(full_name);
        guarded(
            [&] {
                py::list signatures = definition.attr("get_signatures")();
                // Full name "os.path.join" with a signature whose to_string() is "join(a, *p)"
                // gives the fenced text "os.path.join(a, *p)". A failed signature lookup keeps
                // just the fenced full name.
                if (py::len(signatures) > 0) text = fenced(full_name + format_signature(signatures[0]));
            },
            [](py::object) {});
        parts.append(text);
    } else if (type.equal(py::str("class"))) {
        parts.append(fenced(py::str("class ") + full_name));
    } else if (type.equal(py::str("module"))) {
        parts.append(fenced(py::str("module ") + full_name));
    } else {
        parts.append(fenced(full_name + py::str(": ") + type_description(definition, type)));
    }
    // Failures and empty docstrings add nothing, so a definition can contribute only its fenced
    // heading.
    guarded(
        [&] {
            py::object doc = definition.attr("docstring")();
            if (py::bool_(doc)) parts.append(doc);
        },
        [](py::object) {});
}

// Joins the parts with the separator into one markdown value, with error set to None.
py::dict contents_result(const py::list &parts) {
    py::dict contents = pycore::make_dict("kind", "markdown", "value", py::str(SEPARATOR).attr("join")(parts));
    return pycore::make_dict("contents", contents, "error", py::none());
}

// The "nothing to show" answer: contents and error both None, so the caller can tell it apart from
// a failure.
py::dict nothing() { return pycore::make_dict("contents", py::none(), "error", py::none()); }

// When inference finds nothing: jedi's help lookup, in one form whatever the mode.
py::dict help_fallback(const py::object &script, const Query &q) {
    // Each help result adds a fenced "(description) name", or just the name when there is no
    // description, and then its docstring. A result without a name adds only its docstring. When
    // nothing usable is found or help() raises, the answer is nothing().
    const pycore::Logger &logger = log();
    logger.debug("[LSP] infer() returned empty, trying help() as fallback");
    py::object found = py::none();
    guarded(
        [&] {
            py::list results = script.attr("help")(py::arg("line") = q.line, py::arg("column") = q.column);
            if (py::len(results) == 0) return;
            py::list parts;
            for (py::handle result : results) {
                py::object name = or_empty(result.attr("name"));
                py::object description =
                    py::hasattr(result, "description") ? result.attr("description") : py::object(py::str(""));
                if (py::bool_(name)) {
                    if (py::bool_(description)) {
                        parts.append(fenced(py::str("(") + description + py::str(") ") + name));
                    } else {
                        parts.append(fenced(name));
                    }
                }
                guarded(
                    [&] {
                        py::object doc = result.attr("docstring")();
                        if (py::bool_(doc)) parts.append(doc);
                    },
                    [](py::object) {});
            }
            if (py::len(parts) == 0) return;
            log_args("debug", "[LSP] Hover (from help()): found %d results", py::len(results));
            found = contents_result(parts);
        },
        [&](py::object exc) { log_args("debug", "[LSP] help() fallback failed: %s", exc); });
    if (!found.is_none()) return found;
    logger.debug("[LSP] No type information found for hover");
    return nothing();
}

// Holds the jedi lock from the module sync to the end of formatting. The sync comes before the
// Script is built, so jedi sees the request's modules already written to disk.
py::dict hover(py::object self, const Query &q) {
    JediLock lock;
    sync_query_modules(self, q);
    py::object script = make_script(self, q);
    py::list definitions = script.attr("infer")(py::arg("line") = q.line, py::arg("column") = q.column);
    if (py::len(definitions) == 0) return help_fallback(script, q);
    py::list parts;
    for (py::handle definition : definitions) {
        // _hover_mode is read again for each definition. Only "compact" picks the one-line form,
        // and any other value gives the detailed form.
        if (py::object(self.attr("_hover_mode")).equal(py::str("compact"))) {
            py::object text = compact_hover(definition);
            if (!text.is_none() && py::bool_(text)) parts.append(text);
        } else {
            detailed_hover(definition, parts);
        }
    }
    log_args("debug", "[LSP] Hover: found %d definitions", py::len(definitions));
    if (py::len(parts) == 0) return nothing();
    py::dict result = contents_result(parts);
    if (!py::bool_(result["contents"]["value"])) return nothing();
    return result;
}

py::dict get_hover(py::object self, py::object code, py::object line, py::object column, py::object path,
                   py::object modules, py::object dirty_files) {
    // parse_query runs before the guard, so its TypeError reaches the caller. check_range runs
    // inside the guard, so a ValueError becomes the "error" text of the result.
    Query q = parse_query(code, line, column, path, modules, dirty_files);
    log_args("debug", "[LSP] Request: get_hover line=%d, column=%d, path=%s", q.line, q.column, q.path);
    py::dict result;
    guarded(
        [&] {
            check_range(q);
            result = hover(self, q);
        },
        [&](py::object exc) {
            py::str error_msg = py::str(exc);
            log_args("error", "[LSP] Error in get_hover: %s", error_msg);
            result = pycore::make_dict("contents", py::none(), "error", error_msg);
        });
    return result;
}

// This wrapper and the next expose the formatters to Python. _get_type_description requires a str
// fallback.
py::object format_compact_hover(py::object /*self*/, py::object definition) { return compact_hover(definition); }

py::object get_type_description(py::object /*self*/, py::object definition, py::object fallback_type) {
    return type_description(definition, pycore::arg_str(fallback_type, "fallback_type"));
}

}  // namespace

// get_hover is registered through add_query, which gives it the shared position-query signature
// with optional path, modules and dirty_files.
void add_hover(pycore::ClassBuilder &cls) {
    add_query(cls, "get_hover", &get_hover,
              "Markdown hover text for the name at a position, in the current hover mode.");
    cls.method("_format_compact_hover", &format_compact_hover, py::arg("self"), py::arg("definition"),
               "The fenced one-line hover text of a jedi definition, or None when it cannot be formatted.");
    cls.method("_get_type_description", &get_type_description, py::arg("self"), py::arg("definition"),
               py::arg("fallback_type"), "A definition's description, or the fallback type word without one.");
}

}  // namespace codesense
