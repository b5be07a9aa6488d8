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
//
// The language thread steps aside for nobody: while it works, the
// interpreter lock changes hands every 50 microseconds (see
// LanguageSettings), so a call that prints, its threads and the loop that
// sends their output each get it back at once, and a cell that logs its
// progress takes from a completion little more than the time it runs itself.
// (Making the language thread sleep after each write of user code, under a
// profile function, made completions three to nine times slower while a
// cell printed. With the lock changing hands every 0.2 ms instead, a cell
// beside a cold completion and threads that print was answered 45 ms late,
// and a call printing every 2 ms printed 40% fewer lines.)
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

// While the language services work, two of the interpreter's process-wide
// settings are theirs:
//
// - The collector's full collections wait. A large package's first
//   completion builds about a million objects that the language services
//   keep (their caches), growing the heap by more than a quarter again and
//   again: each growth started a full collection on the language thread that
//   found nothing to free and, holding the interpreter lock for up to a
//   second, held up every other thread (the loop's answers, the calls'
//   output) a dozen times in a row. The young generations are still
//   collected meanwhile, and the full collection the heap's growth asks for
//   runs once the work is done, on the language thread before its answer
//   goes out (see start_what_is_due): the collector starts one only at an
//   allocation, and in a session where only the editor works nearly every
//   allocation is the language services', so a collection left for later
//   never came, and their garbage (megabytes a completion) piled up for good.
// - The interpreter lock changes hands more often. Their work is pure Python
//   and bound by the CPU: it keeps the lock for a whole switch interval each
//   time it gets it, while a thread that waits on a system call (the loop
//   reading its socket, a thread that prints) gives it up at each one and
//   then waits up to a whole interval to get it back. An answer takes the
//   loop many such steps: with a cold completion running, a `1+1` was
//   answered tens of milliseconds late, and with threads printing beside it,
//   seconds. A shorter interval costs the completion nothing measurable
//   while nobody else waits for the lock, and little when somebody does.
//
// Both settings are process-wide, and user code runs on other threads
// meanwhile: their functions (gc.get_threshold and gc.set_threshold,
// sys.getswitchinterval and sys.setswitchinterval) are wrapped so that user
// code reads and sets them as it knows them (`wanted`), never the language
// services' own, which it would otherwise keep (read, then set back) and so
// leave in place for good. What it set meanwhile is in place after the work;
// a process forked meanwhile has no language work and gets them back at
// once. A setting changed past the wrappers (a module's own functions, taken
// before) is left as it is. The kernel's module runs with the interpreter
// lock, which guards this state.
struct Setting {
    const char *module, *getter, *setter;
    // The value in place while the language services work (None: the wanted one).
    py::object (*theirs)(const py::object &wanted);
    // What user code wants once its arguments are set: `before` is what it
    // wanted, `now` what is in place.
    py::object (*kept)(const py::object &before, const py::object &now, const py::args &args);
    py::object get, set;  // the module's own functions
    py::object wanted = py::none(), ours = py::none();  // while overridden
};

int depth = 0;  // language calls under way (one per language thread)

// Young-generation collections between two full ones: never reached.
constexpr int DEFERRED = 1 << 30;
// The switch interval while the language services work, in seconds.
constexpr double SHORT_SWITCH = 0.00005;

py::object deferred_thresholds(const py::object &wanted) {
    py::tuple w = wanted;
    return py::len(w) >= 3 ? py::object(py::make_tuple(w[0], w[1], DEFERRED)) : py::object(py::none());
}

// gc.set_threshold(n) keeps the other thresholds as they are.
py::object thresholds_kept(const py::object &before, const py::object &now, const py::args &args) {
    py::tuple b = before, n = now;
    return py::make_tuple(n[0], n[1], py::len(args) >= 3 ? n[2] : b[2]);
}

py::object short_switch(const py::object &wanted) {
    return wanted.cast<double>() > SHORT_SWITCH ? py::object(py::float_(SHORT_SWITCH)) : py::object(py::none());
}

py::object switch_kept(const py::object &, const py::object &now, const py::args &) { return now; }

// Leaked: they outlive the interpreter's objects.
std::vector<Setting> *settings = nullptr;

void put_in_place(const Setting &s, const py::object &value) {
    if (py::isinstance<py::tuple>(value))
        s.set(*value);
    else
        s.set(value);
}

bool overridden(const Setting &s) { return depth > 0 && !s.wanted.is_none(); }

void override_with(Setting &s, const py::object &wanted) {
    py::object ours = s.theirs(wanted);
    if (ours.is_none()) ours = wanted;
    put_in_place(s, ours);
    s.wanted = wanted;
    s.ours = s.get();  // as the interpreter keeps it (the switch interval in whole microseconds)
}

// The wanted value put back in place, unless something set its own past the wrappers.
void put_back(Setting &s) {
    py::object wanted = std::exchange(s.wanted, py::none()), ours = std::exchange(s.ours, py::none());
    if (!wanted.is_none() && s.get().equal(ours)) put_in_place(s, wanted);
}

void after_fork_in_child() {
    if (depth == 0) return;
    depth = 0;
    for (Setting &s : *settings) put_back(s);
}

// The wrappers are functions of the module itself (its own `__self__`,
// `__module__`, documentation and signature), as the functions they stand
// for: pickle finds them by name, and a pool of processes started by spawn
// gets them as an initializer or a task. The setting is the wrapper's index.
template <typename Body>
PyObject *answered(Body &&body) {
    try {
        return body().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

py::object called(const py::object &fn, PyObject *args, PyObject *kwargs) {
    return py::reinterpret_steal<py::object>(PyObject_Call(fn.ptr(), args, kwargs));
}

template <std::size_t I>
PyObject *user_get(PyObject *, PyObject *args, PyObject *kwargs) {
    return answered([&] {
        const Setting &s = (*settings)[I];
        // Arguments (the module's getter takes none) get the module's own refusal.
        if (PyTuple_GET_SIZE(args) > 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0)) {
            py::object refused = called(s.get, args, kwargs);
            if (!refused) throw py::error_already_set();
            return refused;
        }
        return overridden(s) ? s.wanted : s.get();
    });
}

template <std::size_t I>
PyObject *user_set(PyObject *, PyObject *args, PyObject *kwargs) {
    return answered([&] {
        Setting &s = (*settings)[I];
        py::object result = called(s.set, args, kwargs);  // the module's own checks and failures
        if (!result) throw py::error_already_set();
        if (overridden(s)) override_with(s, s.kept(s.wanted, s.get(), py::reinterpret_borrow<py::args>(args)));
        return result;
    });
}

template <PyObject *(*Wrapper)(PyObject *, PyObject *, PyObject *)>
constexpr PyMethodDef wrapper_def() {
    return {nullptr, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Wrapper)), METH_VARARGS | METH_KEYWORDS,
            nullptr};
}

// The wrappers' definitions, a getter and a setter for each setting (name
// and documentation filled in as they are made).
PyMethodDef wrapper_defs[2][2] = {{wrapper_def<&user_get<0>>(), wrapper_def<&user_set<0>>()},
                                  {wrapper_def<&user_get<1>>(), wrapper_def<&user_set<1>>()}};

// The module's function `name` replaced by one made of `def`, which takes
// the original's name and documentation (its signature with it).
py::object replaced(const py::module_ &module, const char *name, PyMethodDef &def) {
    py::object own = module.attr(name);
    def.ml_name = name;
    if (PyCFunction_Check(own.ptr())) def.ml_doc = reinterpret_cast<PyCFunctionObject *>(own.ptr())->m_ml->ml_doc;
    py::object module_name = module.attr("__name__");
    py::object wrapper =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def, module.ptr(), module_name.ptr()));
    if (!wrapper) throw py::error_already_set();
    module.attr(name) = wrapper;
    return own;
}

void wrap_settings() {
    if (settings != nullptr) return;
    settings = new std::vector<Setting>{
        {"gc", "get_threshold", "set_threshold", &deferred_thresholds, &thresholds_kept},
        {"sys", "getswitchinterval", "setswitchinterval", &short_switch, &switch_kept},
    };
    for (std::size_t i = 0; i < settings->size(); ++i) {
        Setting &s = (*settings)[i];
        py::module_ module = py::module_::import(s.module);
        s.get = replaced(module, s.getter, wrapper_defs[i][0]);
        s.set = replaced(module, s.setter, wrapper_defs[i][1]);
    }
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function(&after_fork_in_child, py::name("after_fork_in_child")));
}

// At most this many objects are made to start a collection that is due.
constexpr long long MOST_TO_START = 100000;

// The collection that the thresholds make due, if any, as the interpreter
// would have started it at an allocation during the work: with the
// thresholds user code knows back in place, as many objects are made (and
// kept until the last is made, since a release takes one off the count) as
// bring the youngest generation's count past its threshold, and the
// interpreter chooses the generation by its own rules (a full collection
// only once the objects that reached the oldest generation since the last
// one are a quarter of those it kept). The thresholds are never changed for
// it: user code running meanwhile (a collector callback among it) reads
// its own. Nothing when automatic collection is off, or when it would take
// more than MOST_TO_START objects (a first threshold set that high asks for
// rare collections).
void start_what_is_due() {
    static auto *gc = new py::object(py::module_::import("gc"));
    if (!py::bool_(gc->attr("isenabled")())) return;
    py::tuple thresholds = (*settings)[0].get();
    if (py::len(thresholds) < 3) return;
    const long long first = thresholds[0].cast<long long>();
    py::tuple count = gc->attr("get_count")();
    if (first <= 0 || count[2].cast<long long>() <= thresholds[2].cast<long long>()) return;
    const long long needed = first - count[0].cast<long long>() + 1;
    if (needed > MOST_TO_START) return;
    // Sets have no free list: each allocation passes the collector's count.
    std::vector<py::object> made;
    made.reserve(static_cast<std::size_t>(std::max(needed, 0LL)));
    for (long long i = 0; i < needed; ++i) {
        PyObject *set = PySet_New(nullptr);
        if (set == nullptr) throw py::error_already_set();
        made.push_back(py::reinterpret_steal<py::object>(set));
    }
}

// The wanted values put back in place, each whatever the others' failures.
void give_back() {
    for (Setting &s : *settings) {
        try {
            put_back(s);
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("putting back the interpreter's settings");
        }
    }
}

// For its scope, the settings are the language services'.
class LanguageSettings {
public:
    LanguageSettings() {
        if (depth++ > 0) return;
        try {
            for (Setting &s : *settings) {
                py::object now = s.get();
                if (!s.theirs(now).is_none()) override_with(s, now);
            }
        } catch (...) {
            // Not put in place: those already are go back, and the count is as before.
            --depth;
            give_back();
            throw;
        }
    }
    ~LanguageSettings() {
        if (depth == 0) return;  // none in a process forked meanwhile
        if (--depth > 0) return;
        give_back();
        try {
            start_what_is_due();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("collecting what the language services left");
        }
    }
    LanguageSettings(const LanguageSettings &) = delete;
    LanguageSettings &operator=(const LanguageSettings &) = delete;
};

// The loop's future of call() run on the language services' thread.
py::object on_language_thread(const py::object &self, const py::object &call) {
    py::object with_their_settings = py::cpp_function([call]() {
        LanguageSettings theirs;
        return call();
    });
    return pycore::get_running_loop().attr("run_in_executor")(self.attr("_language_thread"), with_their_settings);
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
    wrap_settings();
    language_handler<&completion>(cls, "_handle_completion_request",
                                  "Queues the answer of a completion_request: a completion_response.");
    language_handler<&signature_help>(cls, "_handle_signature_help_request",
                                      "Queues the answer of a signature_help_request: a signature_help_response.");
    language_handler<&hover>(cls, "_handle_hover_request", "Queues the answer of a hover_request: a hover_response.");
    language_handler<&diagnostic>(cls, "_handle_diagnostic_request",
                                  "Queues the answer of a diagnostic_request: a diagnostic_response.");
}

}  // namespace kernel
