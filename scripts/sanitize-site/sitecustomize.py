"""Run by every Python process of a scripts/sanitize run (the script puts this
folder on PYTHONPATH): sends UndefinedBehaviorSanitizer's reports to its log
file, and starts pip again without the sanitizers (see the end).

With both GCC runtimes in one process, libubsan sets its report path (at its
first report) through the exported __sanitizer_set_report_path, which
resolves to libasan's copy: UBSan's own reports would go to standard error,
where the tests capture and hide them. Its own copy of that function, looked
up through its own handle, sets its path. (Both runtimes are given the same
log_path, told apart by log_suffix, so that the call that lands in libasan
changes nothing.)"""
import ctypes
import os


def _send_ubsan_reports_to_its_log():
    library = os.environ.get("QELVORA_LIBUBSAN")
    for option in os.environ.get("UBSAN_OPTIONS", "").split(":"):
        name, _, value = option.partition("=")
        if library and name == "log_path" and value:
            ctypes.CDLL(library).__sanitizer_set_report_path(value.encode())


_send_ubsan_reports_to_its_log()


def _run_pip_without_the_sanitizers():
    """pip (which the package handlers start as `python -m pip`) runs none of
    our code: it starts again at once, the same process, without the
    sanitizers' runtime and allocator, which only slow it down."""
    import sys

    if sys.orig_argv[1:3] != ["-m", "pip"] or "libasan" not in os.environ.get("LD_PRELOAD", ""):
        return
    env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "PYTHONMALLOC")}
    os.execve(sys.executable, [sys.executable, *sys.orig_argv[1:]], env)


_run_pip_without_the_sanitizers()
