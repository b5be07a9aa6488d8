"""The IDE's hop to the GUI thread, as the link relies on it: first in first
out from every thread, the caller never waits, and a failing body is logged
with its traceback but without its arguments."""

import logging
import threading

from qelvora_master.ide.gui.qt_thread import run_in_qt_thread

from .conftest import HOP_LOGGER_NAME, qt_wait


def test_calls_from_several_threads_run_on_the_gui_thread_in_call_order(qapp):
    ran: list = []
    lock = threading.Lock()
    order: list = []

    @run_in_qt_thread
    def body(worker, n):
        ran.append((worker, n, threading.get_ident()))

    def caller(worker):
        for n in range(200):
            with lock:  # the order in which the calls were made
                order.append((worker, n))
                body(worker, n)

    threads = [threading.Thread(target=caller, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    body("gui", 0)
    qt_wait(lambda: len(ran) == 801, what="every call")
    assert [(w, n) for w, n, _ in ran] == order + [("gui", 0)]
    assert {t for _, _, t in ran} == {threading.get_ident()}


def test_the_caller_does_not_wait_for_the_body(qapp):
    started = threading.Event()
    done = []

    @run_in_qt_thread
    def body():
        started.set()
        done.append(True)

    assert body() is None
    assert not started.is_set()  # queued, not run on the calling thread
    qt_wait(lambda: done, what="body")


def test_failing_body_is_logged_without_its_arguments(qapp, caplog):
    caplog.set_level(logging.ERROR, logger=HOP_LOGGER_NAME)
    after = []

    @run_in_qt_thread
    def failing(secret):
        raise ValueError("broken on purpose")

    @run_in_qt_thread
    def next_one():
        after.append(True)

    failing("s3cr3t-token")
    next_one()
    qt_wait(lambda: after, what="the next call")
    [record] = [r for r in caplog.records if r.name == HOP_LOGGER_NAME]
    text = record.getMessage() + logging.Formatter().formatException(record.exc_info)
    assert "failing" in text and "broken on purpose" in text and "Traceback" in text
    assert "s3cr3t-token" not in text
