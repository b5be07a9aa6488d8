// Shared declarations of the add-in server launcher: module state, the
// helpers every concern uses, and the operations of AddinProcWarden by concern.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pycore/pycore.hpp"

namespace procwarden {

namespace py = pybind11;

// Fixed timings of the lifecycle, in seconds.
inline constexpr double READY_POLL_INTERVAL = 0.1;  // between two readiness probes
inline constexpr double PROBE_TIMEOUT = 1.0;        // one connection attempt
inline constexpr double STOP_GRACE = 5.0;           // SIGTERM to SIGKILL
inline constexpr double KILL_REAP_TIMEOUT = 5.0;    // SIGKILL to the child's collection

// The module's globals, looked up when used (as a Python function body would),
// so that a replaced `subprocess.Popen` or `sys.platform` is what runs.
struct State {
    py::object module_dict;
};

State &state();

// A module global: `subprocess`, `Config`, `ServerStartError`, ... NameError
// when it is not bound.
py::object global(const char *name);

// `raise obj`: an exception instance is raised as it is, an exception class is
// called first; anything else is a TypeError, as the statement gives it.
[[noreturn]] void raise_object(py::handle obj);

// raise <global error class>(message)
[[noreturn]] void raise_error(const char *class_name, const std::string &message);

// bool(value), as Python decides it.
bool truth_of(py::handle value);

// sys.platform == "win32", read when asked.
bool on_windows();

// Settings (settings.cpp).
void init(py::object self, py::object use_compiled, py::object port, py::object server_port,
          py::object watchdog_port, py::object docs_port, py::object auth_token, py::object addin_path,
          py::object timeout, py::object capture_output);
py::object url(py::object self);
py::object pid(py::object self);

// Command line (command.cpp).
py::list build_command(py::object self);
py::dict get_platform_popen_args(py::object self);

// Start, stop and the context manager (lifecycle.cpp).
bool is_running(py::object self);
void start(py::object self);
void stop(py::object self);
py::object enter_context(py::object self);
void exit_context(py::object self, py::object exc_type, py::object exc_val, py::object exc_tb);
// Whether a stop (from another thread) has begun to end `process`, the child
// a start waits for, or has ended or replaced it.
bool stopped_meanwhile(py::object self, py::handle process);

// Readiness (readiness.cpp).
bool wait_for_ready(py::object self);
bool is_port_in_use(py::object self);
// Whose is the listener that takes connections to 127.0.0.1 on the warden's
// port: the held child's process group's (or the child's, when no group is
// recorded), another program's, nobody's, or unknown where the system does
// not tell.
enum class Listener { ours, other, none, unknown };
Listener listener_of(py::object self, py::handle process);
// Whether this system tells whose a listener is.
bool listeners_are_known();

// The lifeline that ends the server's tree with the launcher's process
// (lifeline.cpp). A start prepares one before it creates the child, and
// attaches it to the child once created; until then it owns what it made.
struct Lifeline {
    int keep = -1;  // the launcher's end
    int give = -1;  // the child's end
    std::string remove;  // a folder the watcher removes once the child has gone (none: empty)
    Lifeline() = default;
    Lifeline(const Lifeline &) = delete;
    Lifeline &operator=(const Lifeline &) = delete;
    ~Lifeline();
    // Adds what the creation of the child needs to its keyword arguments.
    void prepare(py::dict &popen_kwargs);
    // The handle the warden keeps in `_lifeline` while it holds the child.
    py::object attach(py::handle process);
};
// Lets the held child's tree go: closing the lifeline ends what is left of it.
void release_lifeline(py::object self);
// The module's `Lifeline` class, for other children that must not outlive
// this process.
void add_lifeline_class(py::module_ &m);

// Process tree (termination.cpp).
bool child_exited(py::handle process);
// The ids of the processes of `group` (zombies too unless `running_only`);
// empty where there is no /proc. Called without the GIL.
std::optional<std::vector<long>> group_members(long group, bool running_only);
py::object record_process_group(py::handle process);
void terminate_process(py::object self);

}  // namespace procwarden
