"""Run by every Python process of a scripts/sanitize run (the script puts this
folder on PYTHONPATH): sends UndefinedBehaviorSanitizer's reports to its log
file.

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
