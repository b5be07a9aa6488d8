// Language-service requests: the editor's completion, signature-help, hover
// and diagnostic requests, answered from the kernel's CodeSense.
// Every request is answered once: a field of the wrong type gives the
// response with its result fields at their defaults and the failure's text
// as `error`, as the language services report their own failures.
//
// The language services work on a thread of their own: a completion of a
// large package takes seconds, and the loop keeps reading and answering the
// kernel's other requests meanwhile. Every call into the CodeSense (the
// queries and the upkeep: module files, import paths) goes to that one
// thread in the order the messages arrived, and one task on the loop awaits
// each in turn, so the editor's answers go out in the order it asked. What a
// query reads from the loop (the workbook modules' texts) is copied when its
// message arrives.
#include <utility>
#include <vector>

#include "kernel/kernel.hpp"

namespace kernel {

namespace {

// call() with the given keyword arguments, as one callable for the thread.
py::object bound_call(py::object method, py::dict kwargs) {
    return py::cpp_function([method, kwargs]() { return method(**kwargs); });
}

// While the language services work, the collector's full collections wait.
// A large package's first completion builds about a million objects that
// the language services keep (their caches), growing the heap by more than
// a quarter again and again: each growth started a full collection on the
// language thread that found nothing to free and, holding the interpreter
// lock for up to a second, held up every other thread (the loop's answers,
// the calls' output) a dozen times in a row. The young generations are still
// collected meanwhile, and the full collection the heap's growth asks for
// comes once the work is done.
//
// The collector's thresholds are process-wide, and user code runs on other
// threads meanwhile: gc.get_threshold and gc.set_threshold are wrapped so
// that it reads and sets the thresholds as it knows them (`wanted`), never
// the deferred one, which it would otherwise keep (read, then set back;
// gc.set_threshold(n) keeps the others as they are) and so turn full
// collections off for good. What it set meanwhile is in place after the
// work; a process forked meanwhile has no language work and collects with
// them at once. Thresholds set past the wrappers (gc's own functions, taken
// before) are left as they are.
struct Thresholds {
    py::object get, set;  // gc's own get_threshold and set_threshold
    int depth = 0;        // language calls deferring now (one per language thread)
    // While depth > 0: the thresholds as user code knows them, and those in
    // place (wanted's, the oldest deferred); None when not deferring.
    py::object wanted = py::none(), ours = py::none();
};
Thresholds *thresholds = nullptr;  // leaked: it outlives the interpreter's objects

// Young-generation collections between two full ones: never reached.
constexpr int DEFERRED = 1 << 30;

bool deferring() { return thresholds->depth > 0 && !thresholds->wanted.is_none(); }

void defer_with(py::tuple wanted) {
    Thresholds &t = *thresholds;
    py::tuple ours = py::make_tuple(wanted[0], wanted[1], DEFERRED);
    t.set(*ours);
    t.wanted = wanted;
    t.ours = ours;
}

// The thresholds put back in place, unless something set its own past the wrappers.
void put_back() {
    Thresholds &t = *thresholds;
    py::object wanted = std::exchange(t.wanted, py::none()), ours = std::exchange(t.ours, py::none());
    if (!wanted.is_none() && t.get().equal(ours)) t.set(*wanted);
}

py::object user_get_threshold() { return deferring() ? thresholds->wanted : thresholds->get(); }

py::object user_set_threshold(py::args args, py::kwargs kwargs) {
    Thresholds &t = *thresholds;
    py::object result = t.set(*args, **kwargs);  // gc's own checks of the arguments, and its failures
    if (deferring()) {
        py::tuple now = t.get(), before = t.wanted;
        defer_with(py::make_tuple(now[0], now[1], py::len(args) >= 3 ? now[2] : before[2]));
    }
    return result;
}

void after_fork_in_child() {
    if (thresholds->depth == 0) return;
    thresholds->depth = 0;
    put_back();
}

void wrap_collector_thresholds() {
    if (thresholds != nullptr) return;
    py::module_ gc = py::module_::import("gc");
    thresholds = new Thresholds();
    thresholds->get = gc.attr("get_threshold");
    thresholds->set = gc.attr("set_threshold");
    gc.attr("get_threshold") = py::cpp_function(&user_get_threshold, py::name("get_threshold"),
                                                "The collector's thresholds as (threshold0, threshold1, threshold2).");
    gc.attr("set_threshold") = py::cpp_function(&user_set_threshold, py::name("set_threshold"),
                                                "set_threshold(threshold0, [threshold1, [threshold2]]): sets the "
                                                "collector's thresholds.");
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function(&after_fork_in_child, py::name("after_fork_in_child")));
}

class FullCollectionsDeferred {
public:
    FullCollectionsDeferred() {
        Thresholds &t = *thresholds;
        if (t.depth == 0) {
            py::tuple now = t.get();
            if (py::len(now) >= 3) defer_with(now);
        }
        ++t.depth;
    }
    ~FullCollectionsDeferred() {
        Thresholds &t = *thresholds;
        if (t.depth == 0 || --t.depth > 0) return;  // none in a process forked meanwhile
        try {
            put_back();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("putting back the collector's thresholds");
        }
    }
    FullCollectionsDeferred(const FullCollectionsDeferred &) = delete;
    FullCollectionsDeferred &operator=(const FullCollectionsDeferred &) = delete;
};

// The loop's future of call() run on the language services' thread.
py::object on_language_thread(const py::object &self, const py::object &call) {
    py::object deferring = py::cpp_function([call]() {
        FullCollectionsDeferred deferred;
        return call();
    });
    return pycore::get_running_loop().attr("run_in_executor")(self.attr("_language_thread"), deferring);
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
    wrap_collector_thresholds();
    language_handler<&completion>(cls, "_handle_completion_request",
                                  "Queues the answer of a completion_request: a completion_response.");
    language_handler<&signature_help>(cls, "_handle_signature_help_request",
                                      "Queues the answer of a signature_help_request: a signature_help_response.");
    language_handler<&hover>(cls, "_handle_hover_request", "Queues the answer of a hover_request: a hover_response.");
    language_handler<&diagnostic>(cls, "_handle_diagnostic_request",
                                  "Queues the answer of a diagnostic_request: a diagnostic_response.");
}

}  // namespace kernel
