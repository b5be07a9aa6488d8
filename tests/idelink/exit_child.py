"""An IDE process that ends while its link runs, without stop(): run as
``python exit_child.py PORT HOW`` by test_exit.py. It connects, sends 50
requests, waits until their replies are arriving and ends while they still
arrive: HOW is "return" (the script's end), "raise" (an unhandled error) or
"exit" (sys.exit(3)). With PORT 0 it ends while the link waits to connect
again to a port where nothing listens."""

import logging
import os
import socket
import sys
import time

os.environ["QT_QPA_PLATFORM"] = "offscreen"
os.environ["QELVORA_SECURED"] = "0"

from PySide6.QtCore import QEventLoop  # noqa: E402
from PySide6.QtWidgets import QApplication, QWidget  # noqa: E402

from qelvora_master.ide.gui import idelink  # noqa: E402


class StatusBar:
    def showMessage(self, text):  # noqa: N802 - Qt's name
        pass


class Window(QWidget):
    """The surface the link's notices drive."""

    def __init__(self):
        super().__init__()
        self._bar = StatusBar()

    def statusBar(self):  # noqa: N802 - Qt's name
        return self._bar

    def log_to_console(self, text, level=None):
        pass


def wait(app, predicate, what, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        app.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 10)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main(port, how):
    # The link's lines about the many answers stay out of stderr, where the
    # test reads the traceback of the failing main.
    logging.getLogger(idelink.__name__).setLevel(logging.ERROR)
    app = QApplication([])
    window = Window()
    link = idelink.IdeLink(window, "127.0.0.1", port or free_port())
    link.start()
    if port:
        wait(app, lambda: link.connected, "the connection")
        replies = []
        for n in range(50):
            link.send_and_wait_response({"type": "ping", "n": n}, replies.append)
        wait(app, lambda: replies, "the first reply")
    else:
        wait(app, lambda: link._reconnect_attempts > 0, "the back-off")
    print("ending", flush=True)
    if how == "raise":
        raise RuntimeError("the IDE's main failed")
    if how == "exit":
        sys.exit(3)


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2])
