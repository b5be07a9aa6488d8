// The lifeline: the server's process tree ends when the launcher's process
// ends, however it ends (a signal's default action, SIGKILL, a crash), not
// only when the exit hook runs.
//
// Elsewhere than Windows: a pipe whose write end only the launcher holds
// (close-on-exec, so no program the launcher runs inherits it). Between fork
// and exec, once the server's process has become the leader of its own
// session and process group, it starts a watcher in that group, detached from
// the server (double fork, so the server never sees it as a child). The
// watcher reads the pipe; end of file comes when the launcher's process has
// ended, or when the warden lets the server go. Then it sends SIGTERM to the
// group, waits the stop grace and sends SIGKILL. Being a member of the group,
// the watcher keeps the group's id from being reused while it acts. A pipe,
// unlike a parent-death signal, follows the process, not the thread that
// started the server, and no launcher that ended before the watcher started
// can be missed: the pipe is already at its end. A process forked from the
// launcher without exec shares the write end, and the server then lives until
// that fork ends too.
//
// The watcher runs /bin/sh, so that it does not keep a copy of the launcher's
// memory; without a shell it does the same itself.
//
// Other children that must not outlive the process that started them (the
// package manager's pip) use the same lifeline (the module's `Lifeline`),
// with a folder of theirs to remove once they have gone: their watcher sends
// SIGTERM, waits for the child (at most the stop grace), removes the folder
// and sends SIGKILL to what is left of the group. Without a shell the folder
// stays (the package manager's next install sweeps it).
//
// Windows: a job object that kills its processes when its last handle
// closes; the launcher holds the only handle, and the processes the server
// starts join the job with it.
#include "procwarden/procwarden.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

#include <cstdint>
#include <memory>

namespace procwarden {

#ifndef _WIN32
namespace {

static_assert(STOP_GRACE == 5.0, "the watcher's script waits the stop grace");

// The watcher's program: wait for the end of its standard input, then end the
// group, itself last.
const char *const WATCHER_SCRIPT =
    "read -r line\n"
    "trap '' TERM\n"
    "kill -s TERM 0\n"
    "sleep 5\n"
    "kill -s KILL 0\n";

// The same with a folder to remove ($1) once the child ($2) has gone.
// The child counts as gone once it is a zombie: its new parent may be slow to
// reap it, or never do so.
const char *const REMOVING_WATCHER_SCRIPT =
    "folder=$1 child=$2\n"
    "alive() {\n"
    "  kill -0 \"$child\" 2>/dev/null || return 1\n"
    "  [ -r \"/proc/$child/stat\" ] || return 0\n"
    "  read -r stat < \"/proc/$child/stat\" 2>/dev/null || return 1\n"
    "  case $stat in *') Z '*|*') X '*) return 1;; esac\n"
    "}\n"
    "read -r line\n"
    "trap '' TERM\n"
    "kill -s TERM 0\n"
    "i=0\n"
    "while [ $i -lt 50 ] && alive; do sleep 0.1; i=$((i+1)); done\n"
    "rm -rf -- \"$folder\"\n"
    "kill -s KILL 0\n";

// The decimal digits of a process id, without allocating.
void format_pid(long pid, char (&out)[24]) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + pid % 10);
        pid /= 10;
    } while (pid > 0 && n < 23);
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
}

// Only async-signal-safe calls from here on: this is a copy of a process that
// may have had other threads.
[[noreturn]] void run_watcher(int lifeline, const char *remove, long child) {
    // Standard input: the lifeline; output: nowhere (the server's pipes must
    // reach their end when the server ends); nothing else open.
    if (dup2(lifeline, 0) < 0) _exit(1);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
    {
        struct rlimit limit;
        int top = (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536) ? int(limit.rlim_cur) : 65536;
        for (int fd = 3; fd < top; ++fd) close(fd);
    }
    // The launcher's signal mask and ignored signals are not the watcher's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGPIPE}) signal(sig, SIG_DFL);

    char name[] = "qelvora-addin-lifeline";
    char child_name[] = "qelvora-lifeline";
    char dash_c[] = "-c";
    char child_pid[24];
    format_pid(child, child_pid);
    char *argv[] = {name, dash_c, const_cast<char *>(WATCHER_SCRIPT), nullptr};
    char *removing_argv[] = {child_name, dash_c, const_cast<char *>(REMOVING_WATCHER_SCRIPT), child_name,
                             const_cast<char *>(remove), child_pid, nullptr};
    char path[] = "PATH=/usr/bin:/bin";
    char *envp[] = {path, nullptr};
    execve("/bin/sh", remove != nullptr ? removing_argv : argv, envp);

    // No shell: the same steps here.
    for (;;) {
        char byte;
        ssize_t got = read(0, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    signal(SIGTERM, SIG_IGN);
    kill(0, SIGTERM);
    struct timespec grace = {5, 0};
    while (nanosleep(&grace, &grace) != 0 && errno == EINTR) {
    }
    kill(0, SIGKILL);
    _exit(0);
}

// The server's process, between fork and exec (subprocess's preexec_fn):
// starts the watcher, detached. `self` is (the lifeline's read end, the
// folder to remove as bytes or None).
PyObject *start_watcher(PyObject *self, PyObject *) {
    const int lifeline = int(PyLong_AsLong(PyTuple_GET_ITEM(self, 0)));
    PyObject *folder = PyTuple_GET_ITEM(self, 1);
    const char *remove = PyBytes_Check(folder) ? PyBytes_AS_STRING(folder) : nullptr;
    const long child = long(getpid());
    pid_t middle = fork();
    if (middle < 0) return PyErr_SetFromErrno(PyExc_OSError);
    if (middle == 0) {
        pid_t watcher = fork();
        if (watcher == 0) run_watcher(lifeline, remove, child);
        _exit(watcher < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0) {
        if (errno != EINTR) return PyErr_SetFromErrno(PyExc_OSError);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = EAGAIN;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_NONE;
}

PyMethodDef start_watcher_def = {"start_watcher", start_watcher, METH_NOARGS,
                                 "Starts the lifeline's watcher in the server's process group."};

[[noreturn]] void raise_errno() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// A pipe whose ends are closed on exec.
int cloexec_pipe(int fds[2]) {
#ifdef __APPLE__
    if (pipe(fds) != 0) return -1;
    for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    return 0;
#else
    return pipe2(fds, O_CLOEXEC);
#endif
}

// A close-on-exec descriptor of 3 or more in place of `fd`: 0 to 2 become the
// child's standard streams before the watcher starts.
int above_standard_streams(int fd) {
    if (fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    close(fd);
    errno = error;
    return moved;
}

}  // namespace

Lifeline::~Lifeline() {
    if (keep >= 0) close(keep);
    if (give >= 0) close(give);
}

void Lifeline::prepare(py::dict &popen_kwargs) {
    int fds[2];
    if (cloexec_pipe(fds) != 0) raise_errno();
    give = above_standard_streams(fds[0]);
    keep = above_standard_streams(fds[1]);
    if (give < 0 || keep < 0) raise_errno();
    py::object folder = remove.empty() ? py::object(py::none()) : py::object(py::bytes(remove));
    py::tuple read_end = py::make_tuple(py::int_(give), folder);
    PyObject *function = PyCFunction_New(&start_watcher_def, read_end.ptr());
    if (function == nullptr) throw py::error_already_set();
    popen_kwargs["preexec_fn"] = py::reinterpret_steal<py::object>(function);
}

// A file object owns the launcher's end from here: closing it twice (a stop
// from two threads) closes the descriptor once.
py::object Lifeline::attach(py::handle) {
    close(give);
    give = -1;
    py::object held = py::module_::import("io").attr("FileIO")(keep, "wb");
    keep = -1;
    return held;
}

#else  // _WIN32

Lifeline::~Lifeline() {}

void Lifeline::prepare(py::dict &) {}

// The job is made after the process: a process the server starts before it
// is assigned stays outside the job.
py::object Lifeline::attach(py::handle process) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        PyErr_SetFromWindowsErr(0);
        throw py::error_already_set();
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    HANDLE handle = reinterpret_cast<HANDLE>(process.attr("_handle").cast<std::uintptr_t>());
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, handle)) {
        DWORD error = GetLastError();
        CloseHandle(job);
        PyErr_SetFromWindowsErr(int(error));
        throw py::error_already_set();
    }
    // subprocess's handle object closes it once, however often it is asked.
    return global("subprocess").attr("Handle")(reinterpret_cast<std::uintptr_t>(job));
}

#endif

namespace {

// A lifeline for another child than the add-in's server (the module's
// `Lifeline`): prepare() before the child is created, attach() once it is,
// close() when it has ended; an object dropped unclosed closes its handle
// when collected.
struct ChildLifeline {
    Lifeline line;
    py::object held = py::none();

    void close() {
#ifndef _WIN32
        // Never attached (the child was not created): its ends go now.
        for (int *fd : {&line.keep, &line.give}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
#endif
        py::object handle = held;
        held = py::none();
        if (handle.is_none()) return;
#ifdef _WIN32
        handle.attr("Close")();
#else
        handle.attr("close")();
#endif
    }
};

}  // namespace

void add_lifeline_class(py::module_ &m) {
    py::class_<ChildLifeline>(m, "Lifeline",
                              "Ends a child's process group (or, on Windows, its job) when this process ends, "
                              "however it ends, or when close() is called; `remove` names a folder that is "
                              "removed once the child has gone. The child must lead a session of its own "
                              "(start_new_session).")
        .def(py::init([](py::object remove) {
                 auto lifeline = std::make_unique<ChildLifeline>();
                 if (!remove.is_none()) {
                     py::bytes path = global("os").attr("fsencode")(remove);
                     lifeline->line.remove = std::string(path);
                     if (lifeline->line.remove.empty() || lifeline->line.remove.find('\0') != std::string::npos)
                         pycore::raise(PyExc_ValueError, "remove must name a folder");
                 }
                 return lifeline;
             }),
             py::arg("remove") = py::none(),
             "A lifeline for a child not yet created; `remove` (a path, or None) is removed once the child "
             "has gone.")
        .def(
            "prepare", [](ChildLifeline &self, py::dict popen_kwargs) { self.line.prepare(popen_kwargs); },
            py::arg("popen_kwargs"), "Adds what the child's creation needs (preexec_fn) to its keyword arguments.")
        .def(
            "attach", [](ChildLifeline &self, py::handle process) { self.held = self.line.attach(process); },
            py::arg("process"), "Ties the lifeline to the created child (its subprocess.Popen).")
        .def("close", &ChildLifeline::close, "Lets the child go: what is left of its group ends now.");
}

void release_lifeline(py::object self) {
    py::object held = self.attr("_lifeline");
    if (held.is_none()) return;
    self.attr("_lifeline") = py::none();
#ifdef _WIN32
    held.attr("Close")();
#else
    held.attr("close")();
#endif
}

}  // namespace procwarden
