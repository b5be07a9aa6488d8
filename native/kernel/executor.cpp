// The code executor: runs a text of code in the kernel's one namespace and
// reports its output, its value or its error.
#include "kernel/executor.hpp"
#include "kernel/output.hpp"

namespace kernel {

namespace {

// The class of the object that stands for the module `__main__` while the
// kernel runs: its attributes are the names of the kernel's namespace (its
// instance dict is the namespace itself), so that what cells define is found
// by its module's name, as pickle and a fork pool's workers look it up. The
// class answers what a module of no file answers (`__spec__`, `__loader__`,
// `__package__`: None) without putting these names into the namespace.
// Made at import, leaked.
py::object *main_module_class = nullptr;

py::dict build_namespace() {
    State &st = state();
    py::dict ns;
    // Cells run as the program's main code does: `if __name__ == "__main__":`
    // runs, and functions and classes they define belong to `__main__`.
    ns["__name__"] = py::str("__main__");
    ns["__builtins__"] = state().builtins_module;
    ns["qelvora"] = st.qelvora;
    ns["excel"] = st.qelvora.attr("excel");
    ns["context"] = st.qelvora.attr("context");
    return ns;
}

// Globals and locals are one mapping: a function defined by one run sees the
// names that runs assign or import at top level.
//
// The executor's `_main_module` follows the namespace: a reset gives it the
// new one, so that the kernel's `__main__` (see install_main_module) always
// holds what runs define.
void set_namespace(py::object self) {
    py::dict ns = build_namespace();
    self.attr("globals") = ns;
    self.attr("locals") = ns;
    py::object main = py::getattr(self, "_main_module", py::none());
    if (main.is_none()) {
        main = (*main_module_class)();
        self.attr("_main_module") = main;
    }
    main.attr("__dict__") = ns;
}

bool is_syntax_error(const py::error_already_set &e) { return e.matches(PyExc_SyntaxError); }

}  // namespace

// Whether an exception is the cancellation of the task this thread is
// running: asyncio.CancelledError while that task has a cancel request
// pending. A worker thread runs no task, so there it never is.
bool is_own_cancellation(const py::error_already_set &e) {
    if (!e.matches(state().CancelledError)) return false;
    static auto *running_loop = new py::object(state().asyncio.attr("_get_running_loop"));
    static auto *current_task = new py::object(state().asyncio.attr("current_task"));
    py::object loop = (*running_loop)();
    if (loop.is_none()) return false;
    py::object task = (*current_task)(loop);
    return !task.is_none() && task.attr("cancelling")().cast<long>() > 0;
}

// Anything user code raises ends only its run, whatever its class: a stray
// exit(), quit() or sys.exit(), a KeyboardInterrupt, a library's panic raised
// as a BaseException, and a CancelledError or GeneratorExit of its own (an
// asyncio.run whose task was cancelled, a library's time-out) too. It is
// reported as the run's error, and the kernel goes on serving. Only the
// cancellation of the handler's own task passes through.
bool is_run_failure(const py::error_already_set &e) { return !is_own_cancellation(e); }

namespace {

// compile(text, file_name, mode), or an empty object when the text does not
// compile (SyntaxError and its subclasses only).
py::object compiled_or_none(const py::str &text, const char *file_name, const char *mode) {
    try {
        return state().compile(text, file_name, mode);
    } catch (py::error_already_set &e) {
        if (!is_syntax_error(e)) throw;
    }
    return py::object();
}

// The text compiled as an expression, or an empty object when it is none.
py::object compile_expression(const py::str &text) { return compiled_or_none(text, "<kernel>", "eval"); }

// The text compiled as statements, or an empty object when it does not compile.
py::object compile_statements(const py::str &text) { return compiled_or_none(text, "<string>", "exec"); }

// Each step reads the executor's current mappings, so a reset made while a
// run is under way applies to the run's later steps.
py::object evaluate(const py::object &self, const py::object &compiled) {
    return state().eval(compiled, self.attr("globals"), self.attr("locals"));
}

void run_statements(const py::object &self, const py::object &compiled) {
    state().exec(compiled, self.attr("globals"), self.attr("locals"));
}

// Where code splits into a head and a tail: the first ';' token followed by a
// space. Semicolons inside strings and comments are no tokens of their own,
// so they never split; nor does one on an indented line inside a block (a
// function body, a loop body written on its own lines): a split there would
// cut the compound statement apart. Tokens after a tokenizer error are not
// seen.
struct Separator {
    Py_ssize_t at;   // the semicolon's index in the code
    Py_ssize_t row;  // the line it is on, from 1
};

std::optional<Separator> separator_at(const py::str &code) {
    int found = PyUnicode_Contains(code.ptr(), py::str("; ").ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 0) return std::nullopt;

    const Py_ssize_t length = pycore::text_length(code);
    auto line_starts = std::make_shared<std::vector<Py_ssize_t>>();
    auto consumed = std::make_shared<Py_ssize_t>(0);
    py::object source_readline = state().StringIO(code, py::arg("newline") = "").attr("readline");
    py::cpp_function readline([source_readline, line_starts, consumed]() {
        py::str line = source_readline();
        line_starts->push_back(*consumed);
        *consumed += pycore::text_length(line);
        return line;
    });
    try {
        py::iterator tokens = py::iter(state().generate_tokens(readline));
        const py::str semicolon(";");
        long depth = 0;
        for (; tokens != py::iterator::sentinel(); ++tokens) {
            py::tuple token = py::reinterpret_borrow<py::tuple>(*tokens);
            py::object kind = token[0];
            if (kind.equal(state().token_INDENT)) {
                ++depth;
                continue;
            }
            if (kind.equal(state().token_DEDENT)) {
                --depth;
                continue;
            }
            if (depth > 0 || !kind.equal(state().token_OP) || !semicolon.equal(token[1])) continue;
            py::tuple start = token[2];
            const auto row = start[0].cast<Py_ssize_t>();
            const auto column = start[1].cast<Py_ssize_t>();
            if (row < 1 || static_cast<size_t>(row) > line_starts->size()) continue;
            const Py_ssize_t at = (*line_starts)[row - 1] + column;
            if (at + 1 < length && PyUnicode_ReadChar(code.ptr(), at + 1) == ' ') return Separator{at, row};
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return std::nullopt;
}

py::str substring(const py::str &text, Py_ssize_t start, Py_ssize_t end) {
    PyObject *part = PyUnicode_Substring(text.ptr(), start, end);
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(part);
}

bool is_blank(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\f'; }

// The run itself; stores the value of an evaluated expression in "result".
//
// Code that is no expression splits at its first separator (separator_at)
// into a head, run as statements, and a tail, evaluated when it is an
// expression and run as statements otherwise. The blanks that follow the
// separator are no part of the tail. Both parts are compiled before either
// runs, and the tail is compiled on the line it starts on in the code (blank
// lines stand in for the head's), so that its tracebacks and warnings name
// the lines as the user wrote them. Where a part does not compile (the
// separator cut a compound statement apart, say), the code runs whole: a
// split never turns code that runs into an error, and a syntax error is
// always the whole code's, as Python reports it.
void run_code(const py::object &self, const py::str &code, py::dict &outcome) {
    if (py::object compiled = compile_expression(code)) {
        outcome["result"] = evaluate(self, compiled);
        return;
    }
    if (std::optional<Separator> separator = separator_at(code)) {
        const Py_ssize_t length = pycore::text_length(code);
        Py_ssize_t start = separator->at + 2;
        while (start < length && is_blank(PyUnicode_ReadChar(code.ptr(), start))) ++start;
        if (start < length) {
            py::object head = compile_statements(substring(code, 0, separator->at));
            py::str lines_before(std::string(static_cast<size_t>(separator->row - 1), '\n'));
            PyObject *joined = PyUnicode_Concat(lines_before.ptr(), substring(code, start, length).ptr());
            if (joined == nullptr) throw py::error_already_set();
            py::str tail = py::reinterpret_steal<py::str>(joined);
            // Only a tail that does not compile as an expression runs as
            // statements; an error raised while evaluating it is the run's
            // error, and the tail never runs twice.
            py::object tail_expression = head ? compile_expression(tail) : py::object();
            py::object tail_statements = head && !tail_expression ? compile_statements(tail) : py::object();
            if (head && (tail_expression || tail_statements)) {
                run_statements(self, head);
                if (tail_expression)
                    outcome["result"] = evaluate(self, tail_expression);
                else
                    run_statements(self, tail_statements);
                return;
            }
        }
    }
    run_statements(self, state().compile(code, "<string>", "exec"));
}

py::dict execute(py::object self, py::str code, py::object stdout_callback, py::object stderr_callback) {
    State &st = state();
    py::object out = output::new_stream_capture(stdout_callback);
    py::object err = output::new_stream_capture(stderr_callback);
    py::dict outcome;
    outcome["success"] = true;
    outcome["stdout"] = py::str("");
    outcome["stderr"] = py::str("");
    outcome["error"] = py::none();
    outcome["result"] = py::none();

    py::object failure;
    try {
        output::Capture capture(out, err);
        run_code(self, code, outcome);
        st.sys.attr("stdout").attr("flush")();
        st.sys.attr("stderr").attr("flush")();
    } catch (py::error_already_set &e) {
        // The capture has ended here: the streams are restored.
        if (!is_run_failure(e)) throw;
        failure = caught_exception(e);
    }
    if (failure) {
        outcome["success"] = false;
        outcome["error"] = error_info(failure);
        for (const char *stream : {"stdout", "stderr"}) {
            try {
                st.sys.attr(stream).attr("flush")();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    outcome["stdout"] = out.attr("getvalue")();
    outcome["stderr"] = err.attr("getvalue")();
    return outcome;
}

}  // namespace

py::str traceback_string(py::handle exc) {
    py::object type = py::type::of(exc);
    py::object lines = state().format_exception(type, exc, exc.attr("__traceback__"));
    return py::str("").attr("join")(lines);
}

py::dict error_info(py::handle exc) {
    py::dict info;
    info["type"] = py::type::of(exc).attr("__name__");
    info["message"] = py::str(exc);
    info["traceback"] = traceback_string(exc);
    return info;
}

py::object make_code_executor_class(py::module_ &m) {
    {
        pycore::ClassBuilder main("KernelMain", py::tuple(), m.attr("__name__").cast<std::string>());
        main.doc("The kernel's namespace as the module __main__: its attributes are the namespace's names.");
        for (const char *name : {"__spec__", "__loader__", "__package__"}) main.attr(name, py::none());
        main.method("__repr__", [](py::object) { return py::str("<module '__main__' (kernel namespace)>"); },
                    "The module's repr.");
        main_module_class = new py::object(main.build());
    }
    pycore::ClassBuilder cls("CodeExecutor", py::tuple(), m.attr("__name__").cast<std::string>());
    cls.doc("Runs code texts in one persistent namespace and reports output, value and error.");
    cls.method("__init__", &set_namespace, "A fresh namespace.");
    cls.method("execute", [](py::object self, py::object code, py::object stdout_callback, py::object stderr_callback) {
        return execute(self, pycore::arg_str(code, "code"), stdout_callback, stderr_callback);
    }, py::arg("self"), py::arg("code"), py::arg("stdout_callback") = py::none(), py::arg("stderr_callback") = py::none(),
       "Runs a code text in the namespace; a dict with success, stdout, stderr, result and error.");
    cls.method("reset_namespace", &set_namespace, "Starts a fresh namespace, as a new executor has.");
    py::object built = cls.build();
    m.attr("CodeExecutor") = built;
    return built;
}

void add_executor_functions(py::module_ &m) {
    // The name is spelled as its callers (the request handlers, the debugger)
    // call it; it is not a typo to fix.
    m.def("extract_tracebak_string", [](py::object e) {
        if (PyObject_IsInstance(e.ptr(), PyExc_Exception) != 1) {
            if (PyErr_Occurred()) throw py::error_already_set();
            pycore::raise_arg_type("e", "Exception", e);
        }
        return traceback_string(e);
    }, py::arg("e"), "The traceback text of an exception, as the standard library formats it.");
}

}  // namespace kernel
