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

// Only async-signal-safe calls from here on: this is a copy of a process that
// may have had other threads.
[[noreturn]] void run_watcher(int lifeline) {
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
    char dash_c[] = "-c";
    char *argv[] = {name, dash_c, const_cast<char *>(WATCHER_SCRIPT), nullptr};
    char path[] = "PATH=/usr/bin:/bin";
    char *envp[] = {path, nullptr};
    execve("/bin/sh", argv, envp);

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
// starts the watcher, detached. `self` is the lifeline's read end.
PyObject *start_watcher(PyObject *self, PyObject *) {
    const int lifeline = int(PyLong_AsLong(self));
    pid_t middle = fork();
    if (middle < 0) return PyErr_SetFromErrno(PyExc_OSError);
    if (middle == 0) {
        pid_t watcher = fork();
        if (watcher == 0) run_watcher(lifeline);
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
    py::object read_end = py::int_(give);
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
