// Language-service requests: the editor's completion, signature-help, hover
// and diagnostic requests, answered by the kernel's language services.
// Every request is answered once: a field of the wrong type gives the
// response with its result fields at their defaults and the failure's text
// as `error`, as the language services report their own failures.
//
// The language services work on a thread of their own: a completion of a
// large package takes seconds, and the loop keeps reading and answering the
// kernel's other requests meanwhile. Every call into the services (the
// queries and the upkeep: module files, import paths) goes to that one
// thread in the order the messages arrived, and one task on the loop awaits
// each in turn, so the editor's answers go out in the order it asked. What a
// query reads from the loop (the workbook modules' texts) is copied when its
// message arrives.
//
// The language services themselves run in a process of their own (see
// language_process.cpp): on the language thread, a call sends its request
// and waits for the answer with the interpreter lock released. Their
// parser's objects, caches and collections stay out of this interpreter, and
// the operating system shares the cores between their work and user code's,
// so no setting of this interpreter (the collector's thresholds, the switch
// interval) is theirs: a cell that logs its progress and a completion each
// run at their own pace, and full collections run as user code's thresholds
// say. (Sharing one interpreter, a completion took two to three times as
// long while a cell printed flat out, since two threads bound by the CPU
// share the interpreter lock about half and half; and holding back full
// collections during their work either let an editor-only session grow
// without bound or made the one collection then due pause the kernel for
// about a second after a cold completion.)
#include <algorithm>
#include <utility>
#include <vector>

#include "kernel/kernel.hpp"

namespace kernel {

namespace {

// call() with the given keyword arguments, as one callable for the thread.
py::object bound_call(py::object method, py::dict kwargs) {
    return py::cpp_function([method, kwargs]() { return method(**kwargs); });
}

// The loop's future of call() run on the language services' thread.
py::object on_language_thread(const py::object &self, const py::object &call) {
    return pycore::get_running_loop().attr("run_in_executor")(self.attr("_language_thread"), call);
}

// Runs the queued language work, oldest first, each to its end; ends when
// the queue is empty (the next queued work starts a new one).
Task<void> run_language_work(py::object self) {
    py::object queue = self.attr("_language_work");
    try {
        while (py::len(queue) > 0) {
            py::object work = queue.attr("popleft")();
            try {
                co_await work;
            } catch (py::error_already_set &e) {
                if (e.matches(state().CancelledError)) throw;
                log().error("[LSP] Language request failed: {}\n{}", e.value(), traceback_text(e.value()));
            }
        }
    } catch (...) {
        self.attr("_language_runner") = py::none();
        throw;
    }
    self.attr("_language_runner") = py::none();
}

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

// Logs the request line and gives the query's call, made with what the
// message holds now (the workbook modules as the loop has them).
py::object prepare(const py::object &self, const Query &q, const py::dict &message, const py::object &code,
                   const py::object &module_name) {
    const pycore::Logger &logger = log();
    py::object method = self.attr("_codesense").attr(q.method);
    py::dict kwargs;
    kwargs["code"] = code;
    if (!q.positional) {
        if (logger.debug_enabled())
            logger.debug("[LSP] Diagnostic request: code_length={}, module={}", py::len(code), module_name);
        kwargs["module_name"] = module_name;
        return bound_call(method, kwargs);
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
    kwargs["line"] = line;
    kwargs["column"] = column;
    kwargs["path"] = path;
    kwargs["modules"] = py::reinterpret_steal<py::object>(copied);
    kwargs["dirty_files"] = dirty_files;
    return bound_call(method, kwargs);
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

// The response to one request, once its call has run on the language
// services' thread. `call` is None when preparing it failed with `failure`.
Task<void> respond(py::object self, const Query *q, py::object call, py::object failure, py::object request_id,
                   py::object workbook_id, py::object module_name) {
    py::dict response;
    response["type"] = q->response;
    try {
        if (!call.is_none()) {
            py::object result = co_await on_language_thread(self, call);
            py::dict values = pycore::arg_dict(result, "result");
            for (const Field &f : q->fields) response[f.name] = pycore::dict_get(values, f.name, f.fallback());
            response["error"] = pycore::dict_get(values, "error", py::none());
        }
    } catch (py::error_already_set &e) {
        // Whatever the language services raise (a BaseException too) is the
        // request's answer; only the kernel's own cancellation passes.
        if (e.matches(state().CancelledError)) throw;
        failure = py::str(e.value());
    }
    if (!failure.is_none()) {
        for (const Field &f : q->fields) response[f.name] = f.fallback();
        response["error"] = failure;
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

// Queues the request's answer behind the language work already queued.
void answer(py::object self, py::dict message, const Query *q) {
    py::object request_id = pycore::dict_get(message, "request_id", py::none());
    py::object code = pycore::dict_get(message, "code", py::str(""));
    py::object workbook_id = pycore::dict_get(message, "workbook_id", py::none());
    py::object module_name = pycore::dict_get(message, "module_name", py::none());
    py::object call = py::none(), failure = py::none();
    try {
        call = prepare(self, *q, message, code, module_name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = py::str(e.value());
    }
    queue_language_work(self, respond(self, q, call, failure, request_id, workbook_id, module_name).to_python());
}

Task<void> upkeep(py::object self, py::object call) {
    try {
        co_await on_language_thread(self, call);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log().error("[LSP] Language services upkeep failed: {}", e.value());
    }
}

template <const Query &(*Q)()>
void language_handler(pycore::ClassBuilder &cls, const char *name, const char *doc) {
    cls.method(name, [](py::object self, py::object message) {
        answer(self, pycore::arg_dict(message, "message"), &Q());
    }, py::arg("self"), py::arg("message"), doc);
}

}  // namespace

void queue_language_work(const py::object &self, py::object work) {
    self.attr("_language_work").attr("append")(work);
    if (self.attr("_language_runner").is_none())
        self.attr("_language_runner") = spawn(self, run_language_work(self).to_python());
}

void language_upkeep(const py::object &self, const char *method, py::object argument) {
    py::object codesense = self.attr("_codesense");
    if (!py::bool_(codesense)) return;
    py::object bound = codesense.attr(method);
    py::object call = py::cpp_function([bound, argument]() { return bound(argument); });
    queue_language_work(self, upkeep(self, call).to_python());
}

void add_language_requests(pycore::ClassBuilder &cls) {
    language_handler<&completion>(cls, "_handle_completion_request",
                                  "Queues the answer of a completion_request: a completion_response.");
    language_handler<&signature_help>(cls, "_handle_signature_help_request",
                                      "Queues the answer of a signature_help_request: a signature_help_response.");
    language_handler<&hover>(cls, "_handle_hover_request", "Queues the answer of a hover_request: a hover_response.");
    language_handler<&diagnostic>(cls, "_handle_diagnostic_request",
                                  "Queues the answer of a diagnostic_request: a diagnostic_response.");
}

}  // namespace kernel
