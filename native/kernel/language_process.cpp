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
// next request starts a new one; so does one that leaves a request without
// an answer for ANSWER_WITHIN (stopped, looping), which is killed. What a
// query needs of this process is sent along: the workbook modules' texts
// that changed since the last request, and for diagnostics this process's
// import path (relative entries made absolute), the module names it resolves
// (imported, or loadable from the workbook) and its packages' search
// locations. The child's standard output and error are this process's
// standard error, so its log lines (and whatever it prints) reach the same
// place as the kernel's; its answers come on a pipe of their own.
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
// How long one request waits for its answer before the child is taken for
// stopped or looping, killed, and the request refused: long enough for a cold
// completion of a large package (the parser's first pass over numpy or
// pandas) on a loaded two-core machine, which takes several seconds.
constexpr double ANSWER_WITHIN = 60.0;

enum Phase : int { IDLE = 0, WRITING = 1, READING = 2 };

// RuntimeError with the text as it is (a NUL in it included).
[[noreturn]] void fail(const py::str &text) {
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw py::error_already_set();
}
[[noreturn]] void fail(const char *text) { fail(py::str(text)); }

py::object os_module() { return py::module_::import("os"); }

// The child's first lines: they read the start frame (the module to serve
// from, the kernel's pid, the descriptor for answers, the folder, then the
// import path the package was found on when the kernel started, each
// NUL-ended) before anything is imported from a path, so that nothing a cell
// did (a folder put first on the path, a module file named like one of the
// standard library's) decides what the child runs, and nothing of the user's
// shows on its command line.
constexpr const char *BOOT = R"(import os, sys
def read(n):
    got = b""
    while len(got) < n:
        more = os.read(0, n - len(got))
        if not more:
            raise SystemExit(0)
        got += more
    return got
module, kernel, answers, folder, *path = [os.fsdecode(p) for p in read(int.from_bytes(read(4), "big")).split(b"\0")]
sys.path[:] = path
__import__(module, fromlist=["_serve"])._serve(int(kernel), int(answers), folder)
)";

std::string start_frame(const py::object &self, int answers, const py::object &folder) {
    State &st = state();
    py::object fsencode = os_module().attr("fsencode");
    std::string frame = py::str(st.codesense_module).attr("encode")("utf-8").cast<std::string>();
    frame += '\0' + py::str(os_module().attr("getpid")()).cast<std::string>();
    frame += '\0' + std::to_string(answers);
    frame += '\0' + fsencode(folder).cast<std::string>();
    for (py::handle p : py::list(self.attr("_start_path"))) {
        if (!PyUnicode_CheckExact(p.ptr())) continue;
        std::string entry;
        try {
            entry = fsencode(p).cast<std::string>();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;
        }
        if (entry.find('\0') == std::string::npos) frame += '\0' + entry;
    }
    return frame;
}

void forget_sent(const py::object &self) {
    self.attr("_sent_modules") = py::dict();
    self.attr("_sent_path") = py::none();
    self.attr("_sent_names") = py::set();
}

pycore::Deadline deadline_of(const py::object &self) {
    const double seconds = self.attr("_answer_within").cast<double>();
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// A child gets: requests on its standard input; a pipe of its own for answers
// (the descriptor's number is in the start frame, or for a given command its
// last argument); its standard output and error on the kernel's standard
// error, with the log; the environment the kernel started with. Its folder is made here and removed here, however the
// child ends.
void start(const py::object &self) {
    py::module_ subprocess = py::module_::import("subprocess");
    py::object os = os_module();
    py::object folder = py::module_::import("tempfile").attr("mkdtemp")(py::arg("prefix") = "qelvora-language-");
    py::tuple ends = os.attr("pipe")();
    const int answers = ends[1].cast<int>();
    py::object process;
    try {
        py::object given = self.attr("_command");
        py::list command;
        if (given.is_none()) {
            command.append(state().sys.attr("executable"));
            command.append(py::str("-c"));
            command.append(py::str(BOOT));
        } else {
            command = py::list(given);
            command.append(py::str(std::to_string(answers)));
        }
        py::tuple pass(1);
        pass[0] = ends[1];
        process = subprocess.attr("Popen")(command, py::arg("stdin") = subprocess.attr("PIPE"),
                                           py::arg("stdout") = py::int_(2), py::arg("bufsize") = 0,
                                           py::arg("close_fds") = true, py::arg("pass_fds") = pass,
                                           py::arg("env") = self.attr("_start_environ"),
                                           py::arg("start_new_session") = true);
    } catch (...) {
        os.attr("close")(ends[0]);
        os.attr("close")(ends[1]);
        py::module_::import("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true);
        throw;
    }
    os.attr("close")(ends[1]);
    process.attr("_answers") = py::module_::import("io").attr("FileIO")(ends[0], "rb");
    process.attr("_folder") = folder;
    const int to_child = process.attr("stdin").attr("fileno")().cast<int>();
    os.attr("set_blocking")(to_child, false);
    // A waiter reaps the child as soon as it ends (killed, crashed), not at
    // the next request, which may be long in coming.
    py::module_::import("threading").attr("Thread")(py::arg("target") = process.attr("wait"),
                                                    py::arg("name") = "language-services-reaper",
                                                    py::arg("daemon") = true).attr("start")();
    self.attr("_process") = process;
    self.attr("_owner") = os.attr("getpid")();
    self.attr("_phase") = py::int_(static_cast<int>(IDLE));
    forget_sent(self);
    if (self.attr("_command").is_none()) {
        try {
            pycore::write_frame(to_child, start_frame(self, answers, folder), deadline_of(self));
        } catch (const pycore::PipeEnded &) {
            // ended at once: the request finds it so
        } catch (const pycore::TimedOut &) {
        }
    }
}

void quietly(const std::function<void()> &step) {
    try {
        step();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void remove_folder(const py::object &process) {
    quietly([&] {
        py::module_::import("shutil").attr("rmtree")(process.attr("_folder"), py::arg("ignore_errors") = true);
    });
}

// Ends the child's group (the child and whatever it started), reaps it, each
// wait bounded, and removes its folder.
void kill_group(const py::object &process) {
    quietly([&] { os_module().attr("killpg")(process.attr("pid"), py::int_(SIGKILL)); });
    quietly([&] { process.attr("wait")(py::arg("timeout") = ENDS_WITHIN); });
    remove_folder(process);
}

void close_files(const py::object &process) {
    quietly([&] { process.attr("stdin").attr("close")(); });
    quietly([&] { process.attr("_answers").attr("close")(); });
}

// The child that failed a request: killed, reaped, its folder removed, its
// pipes closed.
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

// This process's import path, each relative entry ('' and '.' included) read
// against the working folder as it is now, as this process's imports read it.
py::list import_path() {
    py::object os = os_module();
    py::object isabs = os.attr("path").attr("isabs"), join = os.attr("path").attr("join");
    py::object cwd = py::none();
    py::list path;
    for (py::handle p : py::list(state().sys.attr("path"))) {
        if (!PyUnicode_CheckExact(p.ptr())) continue;
        if (isabs(p).cast<bool>()) {
            path.append(p);
            continue;
        }
        try {
            if (cwd.is_none()) cwd = os.attr("getcwd")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;  // the working folder is gone: the entry finds nothing
        }
        path.append(py::str(os.attr("path").attr("normpath")(join(cwd, p))));
    }
    return path;
}

// The search locations of the packages among `names` as imported here (a
// package's folder may since have left the path): their texts only.
py::dict locations_of(const py::list &names) {
    py::dict modules = state().sys.attr("modules");
    py::dict located;
    for (py::handle name : names) {
        py::object module = pycore::dict_get(modules, name, py::none());
        if (module.is_none()) continue;
        try {
            py::object where = py::getattr(module, "__path__", py::none());
            if (where.is_none()) continue;
            py::list texts;
            for (py::handle p : py::iter(where)) {
                if (PyUnicode_CheckExact(p.ptr())) texts.append(p);
            }
            located[name] = texts;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;  // a module that breaks on the question: left out
        }
    }
    return located;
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
std::optional<py::object> exchange_once(py::object self, py::str method, py::list args, py::dict kwargs,
                                        bool with_names, bool may_retry);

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

// One request and its answer. A child that is gone before the request
// reaches it (it died between requests, and its waiter has not reaped it
// yet, so it still looks alive) never saw the request: a new child is
// started and the request sent to it, once. A child that dies after taking
// the request fails it.
py::object exchange(py::object self, py::str method, py::list args, py::dict kwargs, bool with_names) {
    if (py::bool_(self.attr("_closed"))) fail("The language services have ended");
    py::object owner = self.attr("_owner");
    if (!owner.equal(os_module().attr("getpid")())) {
        // A process forked from the kernel: the child is the kernel's, not ours.
        self.attr("_process") = py::none();
    }
    for (int attempt = 0;; ++attempt) {
        std::optional<py::object> answer = exchange_once(self, method, args, kwargs, with_names, attempt == 0);
        if (answer) return *answer;
    }
}

// The exchange with the child in place (or a new one); nothing when the
// request could not be delivered and `may_retry`.
std::optional<py::object> exchange_once(py::object self, py::str method, py::list args, py::dict given_kwargs,
                                        bool with_names, bool may_retry) {
    py::dict kwargs = pycore::steal(PyDict_Copy(given_kwargs.ptr()));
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
        py::list path = import_path();
        if (!path.equal(sent_path)) request["sys_path"] = path;
        sent_path = path;
        py::set names = resolved_names();
        py::dict delta;
        py::list added = py::list(names.attr("difference")(sent_names));
        delta["added"] = added;
        delta["removed"] = py::list(sent_names.attr("difference")(names));
        request["names"] = delta;
        request["locations"] = locations_of(added);
        sent_names = names;
    }
    std::string body = py::str(state().json_dumps(request)).attr("encode")("utf-8").cast<std::string>();
    const int to_child = process.attr("stdin").attr("fileno")().cast<int>();
    const int from_child = process.attr("_answers").attr("fileno")().cast<int>();
    std::optional<std::string> frame;
    const pycore::Deadline deadline = deadline_of(self);
    try {
        self.attr("_phase") = py::int_(static_cast<int>(WRITING));
        try {
            pycore::write_frame(to_child, body, deadline);
        } catch (const pycore::PipeEnded &) {
            if (!may_retry || py::bool_(self.attr("_closed"))) throw;
            self.attr("_phase") = py::int_(static_cast<int>(IDLE));
            drop(self, process);
            return std::nullopt;
        }
        self.attr("_phase") = py::int_(static_cast<int>(READING));
        frame = pycore::read_frame(from_child, MOST_ANSWER, deadline);
        self.attr("_phase") = py::int_(static_cast<int>(IDLE));
    } catch (const pycore::TimedOut &) {
        // Stopped, or looping: the next request starts a new one.
        self.attr("_phase") = py::int_(static_cast<int>(IDLE));
        drop(self, process);
        fail(py::str("The language services did not answer within {} s").format(self.attr("_answer_within")));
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

void init(py::object self, py::object command, py::object answer_within) {
    if (!command.is_none()) pycore::arg_list(command, "command");
    self.attr("_command") = command;
    self.attr("_answer_within") = py::float_(answer_within);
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
        remove_folder(process);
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
               py::arg("answer_within") = ANSWER_WITHIN,
               "Starts the child (`command`: another program speaking the same frames, for tests, given the "
               "descriptor for its answers as its last argument; `answer_within`: the bound in seconds on one "
               "request's wait).");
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
    // The import path this package was found on, as the kernel started: the
    // child's, whatever cells later put on the kernel's.
    py::list start_path;
    py::object abspath = os_module().attr("path").attr("abspath");
    for (py::handle p : py::list(state().sys.attr("path"))) {
        if (PyUnicode_CheckExact(p.ptr())) start_path.append(abspath(p));
    }
    built.attr("_start_path") = start_path;
    // Likewise its environment: a variable a cell set (PYTHONPATH to a folder
    // whose sitecustomize prints, say) reaches neither the child nor the
    // helper processes its parser starts.
    built.attr("_start_environ") = py::dict(os_module().attr("environ"));
    m.attr("LanguageProcess") = built;
    return built;
}

}  // namespace kernel
