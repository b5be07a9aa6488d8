// The server's process tree: whether the child has exited, its recorded
// process group, and its termination (taskkill on Windows, signals to the
// group elsewhere).
//
// The child is never collected behind the caller's back while it is held: on
// systems with waitid() its exit is looked at without reaping it, so its
// process id, and with it the id of its process group, stays reserved until
// the termination has signalled the group and waits for the child. Unless the
// caller collects the child itself, the recorded group id cannot come to name
// another program's processes.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "procwarden/procwarden.hpp"

namespace procwarden {

namespace {

// Sends `sig` to the recorded group; a group that is already gone is no error.
// Without a recorded group only the child itself is signalled (Popen does not
// signal a child it has already collected).
void signal_tree(py::handle process, py::handle group, py::handle sig) {
    if (group.is_none()) {
        process.attr("send_signal")(sig);
        return;
    }
    try {
        global("os").attr("killpg")(group, sig);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ProcessLookupError)) throw;
    }
}

}  // namespace

// Linux, from /proc. A zombie (ended, not yet collected by its new parent)
// does not run: a slow init may take seconds to collect it.
std::optional<std::vector<long>> group_members(long group, bool running_only) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists("/proc/self/stat", ec)) return std::nullopt;
    fs::directory_iterator it("/proc", ec);
    if (ec) return std::nullopt;
    std::vector<long> members;
    for (const fs::directory_entry &entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;  // gone while we looked
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0, pgrp = 0;
        if (!(fields >> state >> parent >> pgrp)) continue;
        if (pgrp != group || (running_only && (state == "Z" || state == "X"))) continue;
        members.push_back(std::stol(name));
    }
    return members;
}

namespace {

// Whether a process of the group still runs.
bool group_exists(py::handle group) {
    const long id = group.cast<long>();
    std::optional<std::vector<long>> running;
    {
        py::gil_scoped_release nogil;
        running = group_members(id, true);
    }
    if (running) return !running->empty();
    try {
        global("os").attr("killpg")(group, 0);
        return true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_PermissionError)) return true;  // there, but not ours to signal
        if (!e.matches(PyExc_ProcessLookupError)) throw;
        return false;
    }
}

}  // namespace

bool child_exited(py::handle process) {
    py::object os = global("os");
    py::object popen = global("subprocess").attr("Popen");
    if (py::isinstance(process, popen) && py::hasattr(os, "waitid")) {
        if (!process.attr("returncode").is_none()) return true;
        int flags = (os.attr("WEXITED") | os.attr("WNOHANG") | os.attr("WNOWAIT")).cast<int>();
        try {
            return !os.attr("waitid")(os.attr("P_PID"), process.attr("pid"), flags).is_none();
        } catch (py::error_already_set &e) {
            // Collected elsewhere: poll() records what can still be known.
            if (!e.matches(PyExc_ChildProcessError)) throw;
        }
    }
    return !process.attr("poll")().is_none();
}

// Right after creation the child cannot have been collected, so its id still
// names it: its group is looked up once, here. A child that shares the
// launcher's own group gets no group signals (they would reach the launcher).
py::object record_process_group(py::handle process) {
    py::object os = global("os");
    py::object group;
    try {
        group = os.attr("getpgid")(process.attr("pid"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::none();
    }
    if (group.equal(os.attr("getpgrp")())) return py::none();
    return group;
}

void terminate_process(py::object self) {
    py::object process = self.attr("_process");
    if (process.is_none()) return;
    py::object subprocess = global("subprocess");

    if (on_windows()) {
        // /T takes the whole tree, /F forces it; a failure (a child already
        // gone) is ignored, its output discarded.
        py::list command;
        for (const char *part : {"taskkill", "/F", "/T", "/PID"}) command.append(py::str(part));
        command.append(py::str(process.attr("pid")));
        subprocess.attr("run")(command, py::arg("capture_output") = true);
        return;
    }

    py::object signal = global("signal");
    py::object time = global("time");
    py::object group = self.attr("_process_group");
    const double deadline = time.attr("monotonic")().cast<double>() + STOP_GRACE;

    signal_tree(process, group, signal.attr("SIGTERM"));
    try {
        process.attr("wait")(py::arg("timeout") = STOP_GRACE);
    } catch (py::error_already_set &e) {
        if (!e.matches(subprocess.attr("TimeoutExpired"))) throw;
        signal_tree(process, group, signal.attr("SIGKILL"));
        // Collected here, so that no zombie stays behind and the handle
        // records how it ended; a child that outlives SIGKILL for this long
        // is an error of the termination.
        process.attr("wait")(py::arg("timeout") = KILL_REAP_TIMEOUT);
        return;
    }
    if (group.is_none()) return;
    // The server is gone; what it started gets the rest of the same grace,
    // so that nothing it leaves behind keeps the port.
    while (group_exists(group)) {
        if (time.attr("monotonic")().cast<double>() >= deadline) {
            signal_tree(process, group, signal.attr("SIGKILL"));
            return;
        }
        time.attr("sleep")(0.05);
    }
}

}  // namespace procwarden
