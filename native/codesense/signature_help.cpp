// Signature help: the signature of the callable being called at a position,
// its parameters and the index of the parameter at the cursor.
#include "codesense/codesense.hpp"

namespace codesense {

namespace {

// Only AttributeError and TypeError are swallowed while reading a parameter's description or the
// docstring. Any other error propagates to the guard in get_signature_help.
bool absorbed(py::error_already_set &e) { return e.matches(PyExc_AttributeError) || e.matches(PyExc_TypeError); }

// Uses the same keys as a successful result, so callers read one shape. Error is None when no
// signature is found and the failure text when the query fails.
py::dict empty_result(py::object error) {
    return pycore::make_dict("signatures", py::list(), "activeSignature", py::int_(0), "activeParameter",
                             py::int_(0), "error", std::move(error));
}

// Only the first signature jedi reports is returned.
py::dict signature_help(py::object self, const Query &q) {
    py::list signatures;
    {
        // Holds the jedi lock from syncing modules through building the reply, and releases it on
        // either return when the block ends.
        JediLock lock;
        sync_query_modules(self, q);
        py::object script = make_script(self, q);
        signatures = script.attr("get_signatures")(py::arg("line") = q.line, py::arg("column") = q.column);
        // Finding no signature is not a failure: the result is empty and error is None.
        if (py::len(signatures) == 0) {
            log().debug("[LSP] No signatures found");
            return empty_result(py::none());
        }
        py::object signature = signatures[0];

        py::list parameters;
        for (py::handle param : signature.attr("params")) {
            py::dict entry;
            entry["label"] = param.attr("name");
            try {
                py::object description = param.attr("description");
                // An empty or false description is left out, so that entry carries only its label.
                if (py::bool_(description)) entry["documentation"] = description;
            } catch (py::error_already_set &e) {
                if (!absorbed(e)) throw;
            }
            parameters.append(entry);
        }
        py::object params_text = format_signature(signature);
        py::object documentation = py::str("");
        try {
            py::object doc = signature.attr("docstring")(py::arg("raw") = true);
            if (py::bool_(doc)) documentation = doc;
        } catch (py::error_already_set &e) {
            if (!absorbed(e)) throw;
        }
        py::object name = signature.attr("name");
        // An empty name falls back to "function". The label is the name followed by
        // format_signature's text for the same signature.
        py::object label_name = py::bool_(name) ? name : py::object(py::str("function"));
        py::object index = signature.attr("index");
        // When jedi gives no parameter index, activeParameter is 0. Otherwise jedi's index passes
        // through, for example 1 when the cursor is on the second argument.
        py::object active = index.is_none() ? py::object(py::int_(0)) : index;

        py::dict info = pycore::make_dict("label", label_name + params_text, "documentation", documentation,
                                          "parameters", parameters);
        py::list one;
        one.append(info);
        py::dict result = pycore::make_dict("signatures", one, "activeSignature", py::int_(0), "activeParameter",
                                            active, "error", py::none());
        log_args("debug", "[LSP] Signature help: %s, activeParam=%d", name, active);
        return result;
    }
}

py::dict get_signature_help(py::object self, py::object code, py::object line, py::object column, py::object path,
                            py::object modules, py::object dirty_files) {
    Query q = parse_query(code, line, column, path, modules, dirty_files);
    log_args("debug", "[LSP] Request: get_signature_help line=%d, column=%d, path=%s", q.line, q.column, q.path);
    py::dict result;
    // The range check runs inside the guard, so a bad line or column is caught by it, logged and
    // returned as an empty result carrying the error text.
    guarded(
        [&] {
            check_range(q);
            result = signature_help(self, q);
        },
        [&](py::object exc) {
            py::str error_msg = py::str(exc);
            log_args("error", "[LSP] Error in get_signature_help: %s", error_msg);
            result = empty_result(error_msg);
        });
    return result;
}

}  // namespace

// Registered through add_query, so it takes the same arguments and defaults as the other position
// queries.
void add_signature_help(pycore::ClassBuilder &cls) {
    add_query(cls, "get_signature_help", &get_signature_help,
              "The signature of the call at a position, with its parameters and the active one.");
}

}  // namespace codesense
