// Language-service requests: the editor's completion, signature-help, hover
// and diagnostic requests, answered on the loop from the kernel's CodeSense.
// Every request is answered once: a field of the wrong type gives the
// response with its result fields at their defaults and the failure's text
// as `error`, as the language services report their own failures.
#include <vector>

#include "kernel/kernel.hpp"

namespace kernel {

namespace {

// A result field of a response and its default.
struct Field {
    const char *name;
    py::object (*fallback)();
};

py::object empty_list() { return py::list(); }
py::object zero() { return py::int_(0); }
py::object none() { return py::none(); }

struct Query {
    const char *response;          // the response's type
    const char *method;            // the CodeSense query
    std::vector<Field> fields;     // result fields, in response order
    bool positional = true;        // reads line, column, path, dirty_files
};

const Query &completion() {
    static const Query q{"completion_response", "get_completions", {{"completions", &empty_list}}};
    return q;
}
const Query &signature_help() {
    static const Query q{"signature_help_response", "get_signature_help",
                         {{"signatures", &empty_list}, {"activeSignature", &zero}, {"activeParameter", &zero}}};
    return q;
}
const Query &hover() {
    static const Query q{"hover_response", "get_hover", {{"contents", &none}}};
    return q;
}
const Query &diagnostic() {
    static const Query q{"diagnostic_response", "get_diagnostics", {{"diagnostics", &empty_list}}, false};
    return q;
}

// The request line and the query; gives the result dict.
py::object ask(const py::object &self, const Query &q, const py::dict &message, const py::object &code,
               const py::object &module_name) {
    const pycore::Logger &logger = log();
    py::object codesense = self.attr("_codesense");
    if (!q.positional) {
        if (logger.debug_enabled())
            logger.debug("[LSP] Diagnostic request: code_length={}, module={}", py::len(code), module_name);
        return codesense.attr(q.method)(py::arg("code") = code, py::arg("module_name") = module_name);
    }
    py::object line = pycore::dict_get(message, "line", py::int_(1));
    py::object column = pycore::dict_get(message, "column", py::int_(0));
    py::object path = pycore::dict_get(message, "path", py::none());
    py::object dirty_files = pycore::dict_get(message, "dirty_files", py::none());
    if (logger.debug_enabled()) {
        if (q.method == completion().method) {
            size_t dirty = py::bool_(dirty_files) ? py::len(dirty_files) : 0;
            logger.debug("[LSP] Request received: line={}, column={}, path={}, code_length={}, dirty_files={}", line,
                         column, path, py::len(code), dirty);
        } else if (q.method == signature_help().method) {
            logger.debug("[LSP] Signature help request: line={}, column={}, path={}, code_length={}", line, column,
                         path, py::len(code));
        } else {
            logger.debug("[LSP] Hover request: line={}, column={}, path={}, code_length={}", line, column, path,
                         py::len(code));
        }
    }
    // A copy taken on the loop, where module updates are applied: one consistent set.
    PyObject *copied = PyDict_Copy(py::object(state().in_memory_loader.attr("source_cache")).ptr());
    if (copied == nullptr) throw py::error_already_set();
    py::object modules = py::reinterpret_steal<py::object>(copied);
    return codesense.attr(q.method)(py::arg("code") = code, py::arg("line") = line, py::arg("column") = column,
                                    py::arg("path") = path, py::arg("modules") = modules,
                                    py::arg("dirty_files") = dirty_files);
}

void log_answer(const Query &q, const py::dict &response) {
    const pycore::Logger &logger = log();
    if (!logger.debug_enabled()) return;
    py::object error = response["error"];
    if (q.method == completion().method)
        logger.debug("[LSP] Response: {} completions, error={}", py::len(response["completions"]), error);
    else if (q.method == signature_help().method)
        logger.debug("[LSP] Signature help response: {} signatures, error={}", py::len(response["signatures"]), error);
    else if (q.method == hover().method)
        logger.debug("[LSP] Hover response: has_contents={}, error={}", !response["contents"].is_none(), error);
    else
        logger.debug("[LSP] Diagnostic response: {} diagnostics, error={}", py::len(response["diagnostics"]), error);
}

// The response encoded; one that cannot be encoded (a result holding what
// JSON cannot carry) becomes the error-shaped response, so that the request
// is still answered once.
Encoded encoded_or_refusal(const Query &q, py::dict &response) {
    try {
        return encode_message(response);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        for (const Field &f : q.fields) response[f.name] = f.fallback();
        response["error"] = py::str("The response could not be encoded: {}").format(e.value());
    }
    return encode_message(response);
}

Task<void> answer(py::object self, py::dict message, const Query *q) {
    py::object request_id = pycore::dict_get(message, "request_id", py::none());
    py::object code = pycore::dict_get(message, "code", py::str(""));
    py::object workbook_id = pycore::dict_get(message, "workbook_id", py::none());
    py::object module_name = pycore::dict_get(message, "module_name", py::none());

    py::dict response;
    response["type"] = q->response;
    try {
        py::object result = ask(self, *q, message, code, module_name);
        py::dict values = pycore::arg_dict(result, "result");
        for (const Field &f : q->fields) response[f.name] = pycore::dict_get(values, f.name, f.fallback());
        response["error"] = pycore::dict_get(values, "error", py::none());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        for (const Field &f : q->fields) response[f.name] = f.fallback();
        response["error"] = py::str(e.value());
    }
    response["request_id"] = request_id;
    response["workbook_id"] = workbook_id;
    response["module_name"] = module_name;
    try {
        log_answer(*q, response);
    } catch (py::error_already_set &e) {  // a result field of an unexpected shape
        if (!e.matches(PyExc_Exception)) throw;
    }
    std::optional<Encoded> encoded = encoded_or_refusal(*q, response);
    co_await send_message_direct(self, response, std::move(encoded));
}

template <const Query &(*Q)()>
void language_handler(pycore::ClassBuilder &cls, const char *name, const char *doc) {
    cls.method(name, [](py::object self, py::object message) {
        return answer(self, pycore::arg_dict(message, "message"), &Q());
    }, py::arg("self"), py::arg("message"), doc);
}

}  // namespace

void add_language_requests(pycore::ClassBuilder &cls) {
    language_handler<&completion>(cls, "_handle_completion_request",
                                  "Coroutine: answers a completion_request with a completion_response.");
    language_handler<&signature_help>(cls, "_handle_signature_help_request",
                                      "Coroutine: answers a signature_help_request with a signature_help_response.");
    language_handler<&hover>(cls, "_handle_hover_request", "Coroutine: answers a hover_request with a hover_response.");
    language_handler<&diagnostic>(cls, "_handle_diagnostic_request",
                                  "Coroutine: answers a diagnostic_request with a diagnostic_response.");
}

}  // namespace kernel
