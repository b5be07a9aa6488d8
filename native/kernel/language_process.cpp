// The language services' own process, as the kernel sees it: an object with
// the CodeSense methods the kernel calls (the four queries and the upkeep),
// each of which sends one request to a child process running a real
// CodeSense (the codesense module's `_serve`) and gives back its answer. The
// parser's objects, caches and collections live there, out of this
// interpreter, and the operating system shares the cores between the two.
//
// The calls come one at a time from the kernel's language thread (see
// language_requests.cpp) and wait there for the answer with the interpreter
// lock released. The child is started with the kernel, so that its warm-up
// runs while the kernel starts; one that has died (killed, crashed) fails
// the request under way, which is then answered in the error shape, and the
// next request starts a new one. What a query needs of this process is sent
// along: the workbook modules' texts that changed since the last request,
// and for diagnostics this process's import path and the module names it
// resolves (imported, or loadable from the workbook). The child inherits the
// standard error, so its log lines reach the same place as the kernel's.
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "kernel/kernel.hpp"
#include "pycore/frames.hpp"

namespace kernel {

namespace language_process {

// An answer holds one query's result: a large package's completions are a
// few megabytes.
constexpr std::uint32_t MOST_ANSWER = 256u << 20;
// How long a child whose pipe is closed is given to end before it is killed
// (and then to be reaped), in seconds.
constexpr double ENDS_WITHIN = 1.0;

enum Phase : int { IDLE = 0, WRITING = 1, READING = 2 };

// RuntimeError with the text as it is (a NUL in it included).
[[noreturn]] void fail(const py::str &text) {
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw py::error_already_set();
}
[[noreturn]] void fail(const char *text) { fail(py::str(text)); }

py::object os_module() { return py::module_::import("os"); }

py::list child_command(const py::object &self) {
    py::object given = self.attr("_command");
    if (!given.is_none()) return py::list(given);
    State &st = state();
    py::object module_name = st.codesense_module;
    py::list path;
    for (py::handle p : py::list(st.sys.attr("path"))) {
        if (PyUnicode_CheckExact(p.ptr())) path.append(p);
    }
    py::str code = py::str("import importlib, sys\nsys.path[:] = {!r}\nimportlib.import_module({!r})._serve({})")
                       .format(path, module_name, os_module().attr("getpid")());
    py::list command;
    command.append(st.sys.attr("executable"));
    command.append(py::str("-c"));
    command.append(code);
    return command;
}

void forget_sent(const py::object &self) {
    self.attr("_sent_modules") = py::dict();
    self.attr("_sent_path") = py::none();
    self.attr("_sent_names") = py::set();
}

void start(const py::object &self) {
    py::module_ subprocess = py::module_::import("subprocess");
    py::object pipe = subprocess.attr("PIPE");
    self.attr("_process") = subprocess.attr("Popen")(child_command(self), py::arg("stdin") = pipe,
                                                     py::arg("stdout") = pipe, py::arg("bufsize") = 0,
                                                     py::arg("close_fds") = true,
                                                     py::arg("start_new_session") = true);
    self.attr("_owner") = os_module().attr("getpid")();
    self.attr("_phase") = py::int_(static_cast<int>(IDLE));
    forget_sent(self);
}

void quietly(const std::function<void()> &step) {
    try {
        step();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Ends the child's group (the child and whatever it started) and reaps it,
// each wait bounded.
void kill_group(const py::object &process) {
    quietly([&] { os_module().attr("killpg")(process.attr("pid"), py::int_(SIGKILL)); });
    quietly([&] { process.attr("wait")(py::arg("timeout") = ENDS_WITHIN); });
}

void close_files(const py::object &process) {
    quietly([&] { process.attr("stdin").attr("close")(); });
    quietly([&] { process.attr("stdout").attr("close")(); });
}

// The child that failed a request: killed, reaped, its pipes closed.
void drop(const py::object &self, const py::object &process) {
    kill_group(process);
    close_files(process);
    py::object current = self.attr("_process");
    if (current.is(process)) self.attr("_process") = py::none();
}

// The texts that changed since the last request (None: gone), as the child
// applies them; `sent` becomes what the child then holds.
py::dict modules_changed(const py::dict &sent, const py::dict &now) {
    py::dict changed;
    for (auto [name, text] : now) {
        py::object before = pycore::dict_get(sent, name, py::none());
        if (!before.is(text)) changed[name] = text;
    }
    for (auto [name, text] : sent) {
        if (!now.contains(name)) changed[name] = py::none();
    }
    return changed;
}

// The module names this process resolves: those imported and those the
// workbook's loader holds.
py::set resolved_names() {
    State &st = state();
    py::set names;
    py::list imported = pycore::steal(PyDict_Keys(py::object(st.sys.attr("modules")).ptr()));
    for (py::handle n : imported) {
        if (PyUnicode_CheckExact(n.ptr())) names.add(n);
    }
    py::list loadable = pycore::steal(PyDict_Keys(py::object(st.in_memory_loader.attr("source_cache")).ptr()));
    for (py::handle n : loadable) {
        if (PyUnicode_CheckExact(n.ptr())) names.add(n);
    }
    return names;
}

py::object answer_of(const std::string &frame) {
    py::object answer;
    try {
        answer = state().json_loads(py::bytes(frame));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        fail(py::str("The language services' answer could not be read: {}").format(e.value()));
    }
    if (PyDict_CheckExact(answer.ptr())) {
        py::dict a = answer;
        if (a.contains("error") && PyUnicode_CheckExact(py::object(a["error"]).ptr()))
            fail(py::str(a["error"]));
        if (a.contains("result")) return a["result"];
    }
    fail("The language services' answer could not be read: it is no result");
}

// One request to the child and its answer's result.
py::object exchange(py::object self, py::str method, py::list args, py::dict kwargs, bool with_names);

// One exchange at a time: the kernel asks from its language thread only, but
// a look at the child's state may come from elsewhere. Acquiring releases the
// interpreter lock while it waits.
py::object ask(py::object self, py::str method, py::list args, py::dict kwargs, bool with_names) {
    py::object lock = self.attr("_lock");
    lock.attr("acquire")();
    try {
        py::object result = exchange(self, method, args, kwargs, with_names);
        lock.attr("release")();
        return result;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

py::object exchange(py::object self, py::str method, py::list args, py::dict kwargs, bool with_names) {
    if (py::bool_(self.attr("_closed"))) fail("The language services have ended");
    py::object owner = self.attr("_owner");
    if (!owner.equal(os_module().attr("getpid")())) {
        // A process forked from the kernel: the child is the kernel's, not ours.
        self.attr("_process") = py::none();
    }
    py::object process = self.attr("_process");
    if (!process.is_none() && !process.attr("poll")().is_none()) {
        drop(self, process);
        process = py::none();
    }
    if (process.is_none()) {
        start(self);
        process = self.attr("_process");
    }
    py::dict request;
    request["method"] = method;
    request["args"] = args;
    py::dict sent_modules = self.attr("_sent_modules");
    py::object modules = pycore::dict_get(kwargs, "modules", py::none());
    if (PyDict_CheckExact(modules.ptr())) {
        request["modules"] = modules_changed(sent_modules, modules);
        kwargs["modules"] = py::bool_(true);
        sent_modules = py::dict(modules);
    }
    request["kwargs"] = kwargs;
    py::object sent_path = self.attr("_sent_path");
    py::set sent_names = self.attr("_sent_names");
    if (with_names) {
        py::list path;
        for (py::handle p : py::list(state().sys.attr("path"))) {
            if (PyUnicode_CheckExact(p.ptr())) path.append(p);
        }
        if (!path.equal(sent_path)) request["sys_path"] = path;
        sent_path = path;
        py::set names = resolved_names();
        py::dict delta;
        delta["added"] = py::list(names.attr("difference")(sent_names));
        delta["removed"] = py::list(sent_names.attr("difference")(names));
        request["names"] = delta;
        sent_names = names;
    }
    std::string body = py::str(state().json_dumps(request)).attr("encode")("utf-8").cast<std::string>();
    const int to_child = process.attr("stdin").attr("fileno")().cast<int>();
    const int from_child = process.attr("stdout").attr("fileno")().cast<int>();
    std::optional<std::string> frame;
    try {
        self.attr("_phase") = py::int_(static_cast<int>(WRITING));
        pycore::write_frame(to_child, body);
        self.attr("_phase") = py::int_(static_cast<int>(READING));
        frame = pycore::read_frame(from_child, MOST_ANSWER);
        self.attr("_phase") = py::int_(static_cast<int>(IDLE));
    } catch (const pycore::PipeEnded &) {
        self.attr("_phase") = py::int_(static_cast<int>(IDLE));
        drop(self, process);
        fail("The language services' process ended during the request");
    } catch (const pycore::BadFrame &bad) {
        self.attr("_phase") = py::int_(static_cast<int>(IDLE));
        drop(self, process);  // out of step with its answers
        fail(py::str("The language services' answer could not be read: " + bad.what));
    }
    if (py::bool_(self.attr("_closed"))) {
        drop(self, process);  // ended meanwhile: its pipes are ours to close
        fail("The language services have ended");
    }
    if (!frame) {
        drop(self, process);
        fail("The language services' process ended during the request");
    }
    self.attr("_sent_modules") = sent_modules;
    self.attr("_sent_path") = sent_path;
    self.attr("_sent_names") = sent_names;
    return answer_of(*frame);
}

void init(py::object self, py::object command) {
    if (!command.is_none()) pycore::arg_list(command, "command");
    self.attr("_command") = command;
    self.attr("_lock") = state().threading_Lock();
    self.attr("_closed") = false;
    self.attr("_process") = py::none();
    start(self);
}

// Closes the pipe of requests: the child removes its folder and ends (one at
// work ends within a moment); one that does not is killed. A request under
// way then fails, and its thread closes the pipes it reads.
void cleanup(py::object self) {
    if (py::bool_(self.attr("_closed"))) return;
    self.attr("_closed") = true;
    py::object process = self.attr("_process");
    if (process.is_none()) return;
    const int phase = self.attr("_phase").cast<int>();
    if (phase == WRITING) {
        kill_group(process);
        return;
    }
    quietly([&] { process.attr("stdin").attr("close")(); });
    try {
        process.attr("wait")(py::arg("timeout") = ENDS_WITHIN);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        kill_group(process);
    }
    if (phase == IDLE) {
        close_files(process);
        self.attr("_process") = py::none();
    }
}

template <const char *Method>
py::object query(py::object self, py::object code, py::object line, py::object column, py::object path,
                 py::object modules, py::object dirty_files) {
    py::dict kwargs = pycore::make_dict("code", code, "line", line, "column", column, "path", path, "modules",
                                        modules, "dirty_files", dirty_files);
    return ask(self, py::str(Method), py::list(), kwargs, false);
}

template <const char *Method>
py::object upkeep(py::object self, py::object argument) {
    py::list args;
    args.append(argument);
    return ask(self, py::str(Method), args, py::dict(), false);
}

constexpr char get_completions[] = "get_completions", get_signature_help[] = "get_signature_help",
               get_hover[] = "get_hover", update_sys_paths[] = "update_sys_paths",
               delete_module[] = "delete_module", set_hover_mode[] = "set_hover_mode";

template <const char *Method>
void add_query(pycore::ClassBuilder &cls, const char *doc) {
    cls.method(Method, &query<Method>, py::arg("self"), py::arg("code"), py::arg("line"), py::arg("column"),
               py::arg("path") = py::none(), py::arg("modules") = py::none(), py::arg("dirty_files") = py::none(),
               doc);
}

template <const char *Method>
void add_upkeep(pycore::ClassBuilder &cls, const char *parameter, const char *doc) {
    cls.method(Method, &upkeep<Method>, py::arg("self"), py::arg(parameter), doc);
}

}  // namespace language_process

py::object make_language_process_class(py::module_ &m) {
    using namespace language_process;
    pycore::ClassBuilder cls("LanguageProcess", py::tuple(), m.attr("__name__").cast<std::string>());
    cls.doc("The language services in a process of their own: the CodeSense methods the kernel calls, each "
            "answered by a child process that runs a CodeSense.");
    cls.method("__init__", &init, py::arg("self"), py::arg("command") = py::none(),
               "Starts the child (`command`: another program speaking the same frames, for tests).");
    add_query<get_completions>(cls, "Completions at a position, from the child.");
    add_query<get_signature_help>(cls, "Signature help at a position, from the child.");
    add_query<get_hover>(cls, "Hover text at a position, from the child.");
    cls.method("get_diagnostics", [](py::object self, py::object code, py::object module_name) {
        return ask(self, py::str("get_diagnostics"), py::list(),
                   pycore::make_dict("code", code, "module_name", module_name), true);
    }, py::arg("self"), py::arg("code"), py::arg("module_name") = py::none(),
               "Problem markers of a module's text, from the child, which resolves imports as this process does.");
    add_upkeep<update_sys_paths>(cls, "new_paths", "The child's jedi project gets the given import paths.");
    add_upkeep<delete_module>(cls, "module_name", "The child forgets a workbook module's file.");
    add_upkeep<set_hover_mode>(cls, "mode", "The child's hover mode.");
    cls.method("_state", [](py::object self) { return ask(self, py::str("_state"), py::list(), py::dict(), false); },
               py::arg("self"),
               "What the child holds: its folder (`temp_dir`), its jedi project's `added_sys_path` and its "
               "`hover_mode`.");
    cls.method("cleanup", &cleanup, py::arg("self"),
               "Ends the child, which removes its folder; bounded in time.");
    py::object built = cls.build();
    m.attr("LanguageProcess") = built;
    return built;
}

}  // namespace kernel
