// The language services in a process of their own, as a kernel starts them:
// `_serve(kernel_pid, answers, folder)` runs one CodeSense and answers the
// kernel's requests, read from the standard input, on the descriptor
// `answers`, one at a time, in the order they come. A request is a frame
// (see pycore/frames.hpp) holding a JSON object:
//
//   {"method": name, "args": [...], "kwargs": {...},   a CodeSense method, or _state
//    "sys_path": [...],                        the kernel's import path (absolute), when it changed
//    "modules": {name: text or null},          workbook module texts changed (null: gone)
//    "names": {"added": [...], "removed": [...]},  module names the kernel resolves
//    "locations": {name: [...]}}               the search locations of the packages added
//
// and kwargs["modules"] true stands for the whole set of workbook modules as
// they now stand here. The kernel's import path is used for diagnostics
// only, for as long as they run: this process's own imports keep the path
// it started with. The answer is {"result": ...} or {"error": text}, the
// text of whatever the call raised. A request that cannot be read is
// answered with an error too, and the process goes on.
//
// The process ends when the kernel closes the pipe of requests (between two
// requests it removes its folder and returns; in the middle of one, a
// watcher thread notices, removes the folder and ends the process), and
// when the kernel ends (a process the kernel forked may keep the pipe open).
// The folder is the kernel's, which removes it too however this process ends.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "codesense/codesense.hpp"
#include "pycore/frames.hpp"

namespace codesense {

namespace {

// A request holds the workbook's module texts the first time: generous.
constexpr std::uint32_t MOST_REQUEST = 1u << 30;
// How long the watcher leaves the main thread to end by itself.
constexpr auto GRACE = std::chrono::milliseconds(200);

const char *const METHODS[] = {"get_completions", "get_signature_help", "get_hover", "get_diagnostics",
                               "update_sys_paths", "delete_module", "set_hover_mode"};

bool is_method(const py::handle &name) {
    if (!PyUnicode_CheckExact(name.ptr())) return false;
    for (const char *m : METHODS) {
        if (py::str(name).equal(py::str(m))) return true;
    }
    return false;
}

// How often the watcher looks whether the kernel is still there.
constexpr int LOOK_EVERY_MS = 250;

// Waits, without Python, for the kernel's end of the pipe to close or the
// kernel to end (a process it forked may hold the pipe open); then removes
// the folder and ends the process, unless it ended by itself first.
void watch_requests(int fd, long kernel, std::string folder) {
    for (;;) {
        pollfd p{fd, 0, 0};
        int r = ::poll(&p, 1, LOOK_EVERY_MS);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
        if (static_cast<long>(::getppid()) != kernel) break;
    }
    std::this_thread::sleep_for(GRACE);
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    ::_exit(0);
}

struct Served {
    py::object services;    // the CodeSense
    py::dict modules;       // the workbook modules' texts as the kernel sent them
    py::set names;          // module names the kernel resolves
    py::dict locations;     // the search locations of the packages among them
    py::object kernel_path; // the kernel's import path (None: not sent yet)
    py::object loads, dumps;
};

py::list str_list(const py::object &value, const char *what) {
    if (!PyList_CheckExact(value.ptr())) throw py::value_error(std::string(what) + " is not a list");
    py::list items = value;
    for (py::handle item : items) {
        if (!PyUnicode_CheckExact(item.ptr())) throw py::value_error(std::string(what) + " holds a non-text");
    }
    return items;
}

// What the request brings along (import path, module texts, names), put in place.
void take_along(Served &s, const py::dict &request) {
    if (request.contains("sys_path")) s.kernel_path = str_list(request["sys_path"], "sys_path");
    if (request.contains("modules")) {
        py::object changed = request["modules"];
        if (!PyDict_CheckExact(changed.ptr())) throw py::value_error("modules is not an object");
        for (auto [name, text] : py::dict(changed)) {
            if (!PyUnicode_CheckExact(name.ptr()) || !(text.is_none() || PyUnicode_CheckExact(text.ptr())))
                throw py::value_error("modules maps names to texts or null");
        }
        for (auto [name, text] : py::dict(changed)) {
            if (text.is_none()) {
                if (s.modules.contains(name)) PyDict_DelItem(s.modules.ptr(), name.ptr());
            } else {
                s.modules[name] = text;
            }
        }
    }
    if (request.contains("names")) {
        py::object names = request["names"];
        if (!PyDict_CheckExact(names.ptr())) throw py::value_error("names is not an object");
        py::dict delta = names;
        for (auto [key, value] : delta) {
            if (!py::str("added").equal(key) && !py::str("removed").equal(key))
                throw py::value_error("names holds only added and removed");
        }
        if (delta.contains("removed"))
            for (py::handle n : str_list(delta["removed"], "names.removed")) {
                s.names.attr("discard")(n);
                s.locations.attr("pop")(n, py::none());
            }
        if (delta.contains("added"))
            for (py::handle n : str_list(delta["added"], "names.added")) s.names.add(n);
    }
    if (request.contains("locations")) {
        py::object located = request["locations"];
        if (!PyDict_CheckExact(located.ptr())) throw py::value_error("locations is not an object");
        for (auto [name, where] : py::dict(located)) {
            if (!PyUnicode_CheckExact(name.ptr())) throw py::value_error("locations maps names to lists");
            str_list(py::reinterpret_borrow<py::object>(where), "a package's locations");
        }
        for (auto [name, where] : py::dict(located)) s.locations[name] = where;
    }
}

// What the services hold, for a look from the kernel's side: their folder,
// their jedi project's search path and their hover mode.
py::dict state_of(const py::object &services) {
    py::object temp_dir = services.attr("_temp_dir");
    py::object project = services.attr("_jedi_project");
    return pycore::make_dict("temp_dir", temp_dir.is_none() ? py::object(py::none()) : temp_dir.attr("name"),
                             "added_sys_path", py::list(project.attr("added_sys_path")), "hover_mode",
                             services.attr("_hover_mode"));
}

py::object call(Served &s, const std::string &frame) {
    py::object request = s.loads(py::bytes(frame));
    if (!PyDict_CheckExact(request.ptr())) throw py::value_error("a request is an object");
    py::dict r = request;
    py::object method = r.contains("method") ? py::object(r["method"]) : py::object(py::none());
    if (!is_method(method) && !py::str("_state").equal(method)) throw py::value_error("unknown method: " + py::repr(method).cast<std::string>());
    py::object args = r.contains("args") ? py::object(r["args"]) : py::object(py::list());
    py::object kwargs = r.contains("kwargs") ? py::object(r["kwargs"]) : py::object(py::dict());
    if (!PyList_CheckExact(args.ptr()) || !PyDict_CheckExact(kwargs.ptr()))
        throw py::value_error("args is a list and kwargs an object");
    take_along(s, r);
    if (py::str("_state").equal(method)) return state_of(s.services);
    py::dict keywords = py::dict(kwargs);
    if (keywords.contains("modules") && py::object(keywords["modules"]).is(py::bool_(true)))
        keywords["modules"] = py::dict(s.modules);
    if (!py::str("get_diagnostics").equal(method) || s.kernel_path.is_none())
        return s.services.attr(method)(*py::tuple(args), **keywords);
    // Imports resolve on the kernel's path for as long as the check runs;
    // this process's own imports keep the path it started with.
    py::object path = state().sys.attr("path");
    py::list own = py::list(path);
    py::slice whole{py::none(), py::none(), py::none()};
    path.attr("__setitem__")(whole, s.kernel_path);
    try {
        py::object result = s.services.attr(method)(*py::tuple(args), **keywords);
        path.attr("__setitem__")(whole, own);
        return result;
    } catch (...) {
        path.attr("__setitem__")(whole, own);
        throw;
    }
}

// The answer to one frame; whatever the call raises (a BaseException too) is
// its error.
std::string answer(Served &s, const std::string &frame) {
    py::dict out;
    try {
        out["result"] = call(s, frame);
    } catch (py::error_already_set &e) {
        out = py::dict();
        out["error"] = py::str(e.value());
    } catch (const std::exception &e) {
        out = py::dict();
        out["error"] = py::str(e.what());
    }
    py::object text;
    try {
        text = s.dumps(out);
    } catch (py::error_already_set &e) {
        py::dict refused;
        refused["error"] = py::str("The answer could not be encoded: {}").format(e.value());
        text = s.dumps(refused);
    }
    return py::str(text).attr("encode")("utf-8").cast<std::string>();
}

void skip(int fd, std::uint32_t length) {
    std::string sink(std::min<std::uint32_t>(length, 1u << 16), '\0');
    while (length > 0) {
        std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(sink.size()));
        pycore::detail::read_exact(fd, sink.data(), n, false);
        length -= n;
    }
}

void serve(py::object kernel_pid, py::object answers_fd, py::object folder_given) {
    if (!PyLong_CheckExact(kernel_pid.ptr())) throw py::type_error("kernel_pid must be int");
    const long parent = kernel_pid.cast<long>();
    if (static_cast<long>(::getppid()) != parent) ::_exit(0);
    int answers;
    if (answers_fd.is_none()) {
        // Answers go to a copy of the standard output; anything printed goes
        // to the standard error, with the log.
        answers = ::dup(1);
        if (answers < 0 || ::dup2(2, 1) < 0) throw std::runtime_error("the standard output cannot be set aside");
    } else {
        // A descriptor of their own, which nothing printed reaches.
        if (!PyLong_CheckExact(answers_fd.ptr())) throw py::type_error("answers must be int");
        answers = answers_fd.cast<int>();
    }
    // The kernel's folder, when it gives one, holds every file of this
    // process's (the services' own folder inside it): the kernel removes it
    // however this process ends.
    std::string folder;
    if (!folder_given.is_none()) {
        folder = pycore::arg_str(folder_given, "folder").cast<std::string>();
        py::module_::import("tempfile").attr("tempdir") = folder_given;
    }
    // The log goes where the kernel's goes, as the kernel sets it up.
    py::module_::import("qelvora_master.logging_config").attr("setup_logging_subprocess")();
    py::module_ json = py::module_::import("json");
    Served s{global("CodeSense")(), py::dict(), py::set(), py::dict(), py::none(), json.attr("loads"),
             json.attr("dumps")};
    s.services.attr("_resolved_elsewhere") = s.names;
    s.services.attr("_locations_elsewhere") = s.locations;
    if (folder.empty()) {
        py::object temp_dir = s.services.attr("_temp_dir");
        if (!temp_dir.is_none()) folder = py::str(temp_dir.attr("name")).cast<std::string>();
    }
    std::thread(watch_requests, 0, parent, folder).detach();
    for (;;) {
        std::string reply;
        try {
            std::optional<std::string> frame = pycore::read_frame(0, MOST_REQUEST);
            if (!frame) break;
            reply = answer(s, *frame);
        } catch (const pycore::BadFrame &bad) {
            py::dict refused;
            refused["error"] = py::str("The request could not be read: " + bad.what);
            reply = py::str(s.dumps(refused)).attr("encode")("utf-8").cast<std::string>();
            try {
                skip(0, bad.length);
            } catch (const pycore::PipeEnded &) {
                break;
            }
        } catch (const pycore::PipeEnded &) {
            break;
        }
        try {
            pycore::write_frame(answers, reply);
        } catch (const pycore::PipeEnded &) {
            break;
        }
    }
    s.services.attr("cleanup")();
}

}  // namespace

void add_serve(py::module_ &m) {
    m.def("_serve", &serve, py::arg("kernel_pid"), py::arg("answers") = py::none(), py::arg("folder") = py::none(),
          "Answers a kernel's requests to the language services, read from standard input and written to "
          "`answers` (a descriptor; the standard output by default), until the kernel closes the pipe (the "
          "entry of the language services' own process). `folder`: where its files go.");
}

}  // namespace codesense
