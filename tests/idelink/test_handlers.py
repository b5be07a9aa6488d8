"""The message handlers on the main window: each message goes through
_handle_message and its handler's body runs on the GUI thread."""

import json
import logging
import threading

import pytest
from PySide6.QtCore import Qt

from qelvora_master.ide.gui.monaco_editor import MonacoEditor
from qelvora_master.ide.gui.output_level import OutputLevel

from .conftest import HOP_LOGGER_NAME, LOGGER_NAME, qt_run, qt_wait

SIMPLE, DETAILED = OutputLevel.SIMPLE, OutputLevel.DETAILED
RED, GREEN, BLUE = "#ff6b6b", "#4caf50", "#4daafc"


@pytest.fixture
def handled(make_link, window):
    """``handled(*messages)``: each message through _handle_message, in
    order, then waits until the GUI thread has run every handler."""
    link = make_link(port=1)

    def deliver(*messages) -> list[tuple]:
        marker = {"type": "hover_response", "marker": len(window.calls)}
        for message in (*messages, marker):
            coro = link._handle_message(message if isinstance(message, str) else json.dumps(message))
            with pytest.raises(StopIteration):
                coro.send(None)
        qt_wait(lambda: any(c[1] == (marker,) for c in window.calls.named("_handle_hover_response")),
                what="handlers")
        window.calls[:] = [c for c in window.calls if c[1] != (marker,)]
        assert {c[3] for c in window.calls} <= {threading.get_ident()}
        return calls(window)

    deliver.link = link
    return deliver


def calls(window) -> list[tuple]:
    """Calls other than console lines, as (path, args)."""
    return [(path, args) for path, args, _, _ in window.calls if path != "log_to_console"]


# --------------------------------------------------------------------------
# Workbooks and modules

WORKBOOK_CASES = [
    ("connected with name and modules",
     {"type": "workbook_connected", "workbook_id": "wb", "name": "Book", "modules": {"a": "1", "b": "2"}},
     [("project_explorer.add_workbook", ("wb", "Book")), ("project_explorer.set_modules", ("wb", ["a", "b"])),
      ("event_manager.set_module_cache", ("wb", {"a": "1", "b": "2"})),
      ("timer_manager.add_workbook", ("wb", "Book"))],
     [("Workbook connected: Book", "<none>", DETAILED, None)]),
    ("connected without name or modules",
     {"type": "workbook_connected", "workbook_id": "wb"},
     [("project_explorer.add_workbook", ("wb", None)), ("event_manager.set_module_cache", ("wb", {})),
      ("timer_manager.add_workbook", ("wb", None))],
     [("Workbook connected: wb", "<none>", DETAILED, None)]),
    ("connected without id", {"type": "workbook_connected", "name": "Book", "modules": {"a": ""}}, [], []),
    ("disconnected, never cached",
     {"type": "workbook_disconnected", "workbook_id": "wb"},
     [("project_explorer.remove_workbook", ("wb",)), ("timer_manager.remove_workbook", ("wb",)),
      ("_close_tabs_for_workbook", ("wb",))],
     [("Workbook disconnected: wb", "<none>", DETAILED, None)]),
    ("disconnected without id", {"type": "workbook_disconnected"}, [], []),
    ("renamed",
     {"type": "workbook_name_changed", "workbook_id": "wb", "new_name": "New"},
     [("_update_workbook_name", ("wb", "New")), ("event_manager.update_workbook_name", ("wb", "New")),
      ("function_publisher.update_workbook_name", ("wb", "New")),
      ("object_inspector.update_workbook_name", ("wb", "New")),
      ("package_manager.update_workbook_name", ("wb", "New")),
      ("timer_manager.update_workbook_name", ("wb", "New"))],
     [("Workbook renamed: None -> New", "<none>", DETAILED, None)]),
    ("renamed without new name", {"type": "workbook_name_changed", "workbook_id": "wb", "old_name": "O"}, [], []),
    ("module content",
     {"type": "module_content", "workbook_id": "wb", "module_name": "m", "code": "x = 1"},
     [("event_manager.set_module_cache", ("wb", {"m": "x = 1"})), ("add_editor_tab", ("m", "x = 1", "wb"))],
     [("Opened module: m", "<none>", DETAILED, None)]),
    ("module not found",
     {"type": "module_content", "workbook_id": "wb", "module_name": "m", "code": None},
     [], [("Module not found: m", RED, DETAILED, None)]),
    ("module content without workbook", {"type": "module_content", "module_name": "m", "code": "x"}, [], []),
    ("module list", {"type": "module_list", "workbook_id": "wb", "modules": ["a"]},
     [("project_explorer.set_modules", ("wb", ["a"]))], []),
    ("empty module list", {"type": "module_list", "workbook_id": "wb"},
     [("project_explorer.set_modules", ("wb", []))], []),
    ("all modules", {"type": "all_modules", "workbook_id": "wb", "modules": {"a": "1"}},
     [("event_manager.set_module_cache", ("wb", {"a": "1"})), ("project_explorer.set_modules", ("wb", ["a"]))],
     []),
    ("all modules, empty map", {"type": "all_modules", "workbook_id": "wb", "modules": {}}, [], []),
    ("all modules without id", {"type": "all_modules", "modules": {"a": "1"}}, [], []),
]


@pytest.mark.parametrize("message, expected_calls, console", [c[1:] for c in WORKBOOK_CASES],
                         ids=[c[0] for c in WORKBOOK_CASES])
def test_workbook_and_module_messages(handled, window, message, expected_calls, console):
    assert handled(message) == expected_calls
    assert window.console() == console


def test_module_sources_are_cached_per_workbook(handled, window):
    handled({"type": "workbook_connected", "workbook_id": "a", "modules": {"m": "a1"}},
            {"type": "workbook_connected", "workbook_id": "b", "modules": {"m": "b1"}},
            {"type": "module_content", "workbook_id": "a", "module_name": "n", "code": "a2"},
            {"type": "module_content", "workbook_id": "c", "module_name": "m", "code": "c1"},
            {"type": "all_modules", "workbook_id": "b", "modules": {"z": "b9"}})
    assert window._module_cache == {"a": {"m": "a1", "n": "a2"}, "b": {"z": "b9"}, "c": {"m": "c1"}}
    assert window.event_manager._module_cache == window._module_cache
    window._synced_module_hashes.update(a=1, b=2)
    handled({"type": "workbook_disconnected", "workbook_id": "a"})
    assert set(window._module_cache) == set(window.event_manager._module_cache) == {"b", "c"}
    assert window._synced_module_hashes == {"b": 2}


@pytest.mark.parametrize("debugging, expect_stop", [("wb", True), ("other", False), (None, False)])
def test_disconnect_stops_only_its_own_debugger_first(handled, window, link_log, debugging, expect_stop):
    window._debug_active = debugging is not None
    window._current_debug_workbook = debugging
    got = handled({"type": "workbook_disconnected", "workbook_id": "wb"})
    assert (got[0] == ("_debug_stop", ())) is expect_stop
    assert ("_close_tabs_for_workbook", ("wb",)) in got
    infos = [r.getMessage() for r in link_log(logging.INFO)]
    assert ("[IDE] Stopping debugger - workbook wb disconnected" in infos) is expect_stop


def test_workbook_list_adds_and_removes_in_one_update(handled, window):
    window.project_explorer._workbook_items.update(B="Old B", C="C")
    window._module_cache.update(B={"k": "1"}, C={"c": "2"})
    window._synced_module_hashes.update(C="h")
    got = handled({"type": "workbook_list", "workbooks": [
        {"id": "A", "name": "Book A", "modules": {"x": "1", "y": "2"}},
        {"id": "B", "name": "Renamed B", "modules": {"other": ""}},  # shown: left as it is
        "D",
        {"id": None, "name": "skipped"},
        {"name": "no id"},
    ]})
    added = [c for c in got if c[1][0] in ("A", "D")]
    assert added == [
        ("set_workbook_name", ("A", "Book A")), ("project_explorer.add_workbook", ("A", "Book A")),
        ("timer_manager.add_workbook", ("A", "Book A")), ("project_explorer.set_modules", ("A", ["x", "y"])),
        ("set_workbook_name", ("D", None)), ("project_explorer.add_workbook", ("D", None)),
        ("timer_manager.add_workbook", ("D", None)),
    ]
    assert [c for c in got if c[1][0] == "C"] == [("project_explorer.remove_workbook", ("C",)),
                                                  ("timer_manager.remove_workbook", ("C",))]
    assert [c for c in got if c[1][0] == "B"] == []
    assert window._module_cache == {"A": {"x": "1", "y": "2"}, "B": {"k": "1"}, "D": {}}
    assert window._synced_module_hashes == {}
    assert window.console() == [("Received workbook list: 5 workbooks", "<none>", DETAILED, None)]
    assert not [c for c in got if c[0].startswith("event_manager") or c[0] == "_close_tabs_for_workbook"]


@pytest.mark.parametrize("workbooks", [None, "AB", {"id": "A"}])
def test_workbook_list_that_is_not_a_list_changes_nothing(handled, window, link_log, workbooks):
    window.project_explorer._workbook_items.update(C="C")
    assert handled({"type": "workbook_list", "workbooks": workbooks}) == []
    [failure] = link_log(logging.ERROR, logger=HOP_LOGGER_NAME)
    assert "_handle_workbook_list" in failure.getMessage() and "must be a list" in failure.getMessage()


def test_pending_debug_line_is_highlighted_when_its_tab_opens(handled, window, qapp):
    window.editor_tabs.addTab(MonacoEditor("other"), "m.py")  # same title, other workbook
    window._pending_debug_line = {"workbook_id": "wb", "module_name": "n", "line": 7}
    handled({"type": "module_content", "workbook_id": "wb", "module_name": "m", "code": "a"})
    assert window._pending_debug_line is not None  # waits for its own module
    handled({"type": "module_content", "workbook_id": "wb", "module_name": "n", "code": "b"})
    assert window._pending_debug_line is None
    tab = window.editor_tabs.widget(window.editor_tabs.count() - 1)
    assert window._current_debug_editor is tab and tab.debug_line is None  # not before the delay
    qt_wait(lambda: tab.debug_line == 7, what="highlight after the delay")
    others = [window.editor_tabs.widget(i) for i in range(window.editor_tabs.count() - 1)]
    assert all(t.debug_line is None for t in others)


def test_pending_debug_line_without_a_matching_tab_is_cleared(handled, window):
    window._pending_debug_line = {"workbook_id": "wb", "module_name": "n", "line": 3}
    window.add_editor_tab = lambda *args: None  # the window opens no tab this time
    handled({"type": "module_content", "workbook_id": "wb", "module_name": "n", "code": "b"})
    assert window._pending_debug_line is None and window._current_debug_editor is None


@pytest.mark.parametrize("message, level, text", [
    ({"type": "module_deleted", "module_name": "m", "success": True}, logging.DEBUG,
     "Module 'm' deleted from Business Layer"),
    ({"type": "module_deleted", "module_name": "m"}, logging.WARNING,
     "Failed to delete module 'm' from Business Layer"),
    ({"type": "module_saved", "module_name": "m"}, logging.DEBUG, "Module 'm' saved to Business Layer"),
])
def test_module_acknowledgements_are_logged(handled, window, link_log, message, level, text):
    assert handled(message) == []
    assert [(r.levelno, r.getMessage()) for r in link_log()] == [(level, text)]


# --------------------------------------------------------------------------
# Console

CONSOLE_CASES = [
    ("stdout", {"type": "stdout", "content": "hi\n"}, [("hi\n", BLUE, SIMPLE, True)]),
    ("stdout newline only", {"type": "stdout", "content": "\n"}, [("\n", BLUE, SIMPLE, True)]),
    ("stdout empty", {"type": "stdout", "content": ""}, []),
    ("stdout null", {"type": "stdout", "content": None}, []),
    ("stderr", {"type": "stderr", "content": "bad"}, [("bad", RED, SIMPLE, True)]),
    ("stderr empty", {"type": "stderr"}, []),
    ("result", {"type": "result_output", "content": "\nOut: 3\n\n"}, [("Out: 3", GREEN, SIMPLE, None)]),
    ("result empty", {"type": "result_output"}, [("", GREEN, SIMPLE, None)]),
    ("success with name", {"type": "execution_result", "success": True, "function_name": "f"},
     [("Execution completed successfully for f()", GREEN, SIMPLE, None)]),
    ("success", {"type": "execution_result", "success": True},
     [("Execution completed successfully", GREEN, SIMPLE, None)]),
    ("no fields", {"type": "execution_result"}, [("Execution failed: Unknown error", RED, SIMPLE, None)]),
    ("failure with name and error",
     {"type": "execution_result", "success": False, "function_name": "f", "error": {"type": "E"}},
     [("Execution failed for f(): {'type': 'E'}", RED, SIMPLE, None)]),
    ("routing server line", {"type": "log_to_console", "content": "\nnote\n", "color": "#123456"},
     [("note", "#123456", DETAILED, None)]),
    ("routing server line, no colour", {"type": "log_to_console", "content": "note"},
     [("note", None, DETAILED, None)]),
    ("routing server newlines only", {"type": "log_to_console", "content": "\n\n"}, []),
]


@pytest.mark.parametrize("message, lines", [c[1:] for c in CONSOLE_CASES], ids=[c[0] for c in CONSOLE_CASES])
def test_console_lines(handled, window, message, lines):
    got = handled(message)
    assert window.console() == lines
    assert got == ([("_show_error_light", ())] if message["type"] == "stderr" and lines else [])


@pytest.mark.parametrize("console_filter, shown", [("ide_only", False), ("all", True), (None, True)])
def test_source_filter(handled, window, console_filter, shown):
    window._console_source_filter = console_filter
    kernel_output = [{"type": "stdout", "content": "o", "source": "addin"},
                     {"type": "stderr", "content": "e", "source": "addin"},
                     {"type": "result_output", "content": "r", "source": "addin"},
                     {"type": "execution_result", "success": True, "source": "addin"}]
    handled(*kernel_output, {"type": "stdout", "content": "mine"},
            {"type": "log_to_console", "content": "always"})
    texts = [line[0] for line in window.console()]
    assert texts == (["o", "e", "r", "Execution completed successfully"] if shown else []) + ["mine", "always"]


def test_console_lines_keep_arrival_order(handled, window):
    handled(*[{"type": t, "content": f"{t}{n}"} for n in range(20) for t in ("stdout", "stderr", "result_output")])
    assert [line[0] for line in window.console()] == [f"{t}{n}" for n in range(20)
                                                      for t in ("stdout", "stderr", "result_output")]


def test_console_content_that_is_not_a_text_raises_inside_the_hop(handled, window, link_log):
    handled({"type": "result_output", "content": None}, {"type": "stdout", "content": "next"})
    assert [line[0] for line in window.console()] == ["next"]
    [failure] = link_log(logging.ERROR, logger=HOP_LOGGER_NAME)
    assert "_handle_result_output" in failure.getMessage()


# --------------------------------------------------------------------------
# Package view

PACKAGE_CASES = [
    ("list form", {"type": "workbook_packages_update", "workbook_id": "wb", "packages": []},
     [("package_manager.update_caches.emit", ("wb", [], {}, None))]),
    ("no packages", {"type": "workbook_packages_update", "workbook_id": "wb"},
     [("package_manager.update_caches.emit", ("wb", None, None, None))]),
    ("full form, other workbook",
     {"type": "workbook_packages_update", "workbook_id": "other", "packages": [{"name": "p"}],
      "package_errors": {"p": "bad"}, "python_paths": ["/x"]},
     [("package_manager.update_caches.emit", ("other", [{"name": "p"}], {"p": "bad"}, ["/x"]))]),
    ("errors null", {"type": "workbook_packages_update", "workbook_id": "wb", "packages": [], "package_errors": None},
     [("package_manager.update_caches.emit", ("wb", [], None, None))]),
    ("no workbook", {"type": "workbook_packages_update"},
     [("package_manager.update_caches.emit", (None, None, None, None))]),
    ("installing, shown",
     {"type": "package_install_progress", "workbook_id": "wb", "package_name": "p", "status": "installing"},
     [("package_manager.get_current_workbook", ()), ("package_manager.update_package_status", ("p", "installing", "")),
      ("package_manager.log_pip_output", ("Installing p...",))]),
    ("installed, not shown",
     {"type": "package_install_progress", "workbook_id": "other", "package_name": "p", "status": "installed"},
     [("package_manager.get_current_workbook", ()), ("package_manager.log_pip_output", ("Successfully installed p",))]),
    ("error without text",
     {"type": "package_install_progress", "workbook_id": "wb", "package_name": "p", "status": "error"},
     [("package_manager.get_current_workbook", ()), ("package_manager.update_package_status", ("p", "error", "")),
      ("package_manager.log_pip_output", ("Error installing p: ",))]),
    ("other status",
     {"type": "package_install_progress", "workbook_id": "wb", "package_name": "p", "status": "Installing"},
     [("package_manager.get_current_workbook", ()),
      ("package_manager.update_package_status", ("p", "Installing", ""))]),
    ("empty workbook id",
     {"type": "package_install_progress", "workbook_id": "", "package_name": "p", "status": "installed"}, []),
    ("complete", {"type": "package_installation_complete", "workbook_id": "wb"},
     [("package_manager.get_current_workbook", ()),
      ("package_manager.log_pip_output_colored", ("Installation complete.", "#2ECC71"))]),
    ("complete, not shown", {"type": "package_installation_complete", "workbook_id": "other", "message": "m"},
     [("package_manager.get_current_workbook", ())]),
    ("deps", {"type": "resolved_deps_response", "workbook_id": "wb"},
     [("package_manager.get_current_workbook", ()), ("package_manager.show_resolved_deps_popup", ([],))]),
    ("deps, not shown", {"type": "resolved_deps_response", "workbook_id": "other", "deps": [1]},
     [("package_manager.get_current_workbook", ())]),
    ("deps without workbook", {"type": "resolved_deps_response", "deps": [1]}, []),
]


@pytest.mark.parametrize("message, expected", [c[1:] for c in PACKAGE_CASES], ids=[c[0] for c in PACKAGE_CASES])
def test_package_view_messages(handled, window, message, expected):
    window.current_workbook = "wb"
    assert handled(message) == expected


def test_package_update_logs_its_paths(handled, window, link_log):
    handled({"type": "workbook_packages_update", "python_paths": ["/a"]})
    assert [r.getMessage() for r in link_log(logging.INFO)] == [
        "[PYTHON_PATH] Received workbook_packages_update for None", "[PYTHON_PATH] python_paths in message: ['/a']"]


# --------------------------------------------------------------------------
# Events, functions and objects

COMPONENT_CASES = [
    ("event manager", {"type": "event_manager_state", "workbook_id": "wb", "handlers": [1]},
     [("event_manager.update_state", ("wb", {"type": "event_manager_state", "workbook_id": "wb",
                                             "handlers": [1]}))],
     "[IDE] Updated event manager state for workbook: wb"),
    ("event manager, empty id", {"type": "event_manager_state", "workbook_id": ""}, [], None),
    ("on-time events", {"type": "ontime_event_manager_state", "workbook_id": "wb"},
     [("timer_manager.update_ontime_config", ("wb", []))],
     "[IDE] Updated on-time event manager state for workbook: wb"),
    ("published functions", {"type": "published_functions_state", "workbook_id": "wb", "functions": [{"n": 1}]},
     [("function_publisher.update_publications_from_server", ("wb", [{"n": 1}]))],
     "[IDE] Updated published functions for workbook: wb"),
    ("object update", {"type": "object_registry_update", "workbook_id": "wb", "action": "clear_all"},
     [("object_inspector.handle_registry_update",
       ("wb", "clear_all", {"type": "object_registry_update", "workbook_id": "wb", "action": "clear_all"}))],
     "[IDE] Handled object_registry_update: clear_all for wb"),
    ("object update without action", {"type": "object_registry_update", "workbook_id": "wb", "action": ""},
     [], None),
    ("object list", {"type": "object_registry_response", "workbook_id": "wb"},
     [("object_inspector.handle_registry_response", ("wb", []))],
     "[IDE] Handled object_registry_response for wb"),
]


@pytest.mark.parametrize("message, expected, debug_line", [c[1:] for c in COMPONENT_CASES],
                         ids=[c[0] for c in COMPONENT_CASES])
def test_component_messages(handled, window, link_log, message, expected, debug_line):
    assert handled(message) == expected
    assert [r.getMessage() for r in link_log()] == ([debug_line] if debug_line else [])


@pytest.mark.parametrize("message, line", [
    ({"type": "register_handler_result", "object_id": "Sheet1", "event_name": "onChanged", "success": True},
     ("Handler registered: Sheet1.onChanged", "<none>", SIMPLE, None)),
    ({"type": "register_handler_result", "success": True}, ("Handler registered: None.None", "<none>", SIMPLE, None)),
    ({"type": "register_handler_result", "object_id": "S", "event_name": "e"},
     ("Failed to register handler: S.e", RED, SIMPLE, None)),
    ({"type": "unregister_handler_result", "object_id": "S", "event_name": "e", "success": 1},
     ("Handler unregistered: S.e", "<none>", SIMPLE, None)),
    ({"type": "unregister_handler_result", "object_id": "S", "event_name": "e", "success": False},
     ("Failed to unregister handler: S.e", RED, SIMPLE, None)),
])
def test_handler_results_on_the_console(handled, window, link_log, message, line):
    assert handled(message) == []
    assert window.console() == [line]
    assert link_log() == []


# --------------------------------------------------------------------------
# Window and settings

def test_window_messages(handled, window, link_log):
    got = handled({"type": "setting_saved", "key": "x"}, {"type": "show_ide"}, {"type": "show_ide"},
                  {"type": "watchdog_info"})
    assert got == [("show_and_focus", ()), ("show_and_focus", ())]
    assert (window.watchdog_port, window.auth_token) == (0, "")
    assert [(r.levelno, r.getMessage()) for r in link_log()] == [
        (logging.DEBUG, "[IDE] Setting saved successfully"), (logging.INFO, "[IDE] Received show_ide message"),
        (logging.INFO, "[IDE] Received show_ide message"), (logging.INFO, "[IDE] Received watchdog info: port=0")]


@pytest.mark.parametrize("message, shown, logged", [
    ("x" * 120, "x" * 120, "[IDE] Received message_ide from addin: " + "x" * 50 + "..."),
    ("short", "short", "[IDE] Received message_ide from addin: short..."),
    (None, "", "[IDE] Received message_ide from addin: ..."),
    (42, "42", "[IDE] Received message_ide from addin: 42..."),
    ("<b>bold</b> <a href='x'>link</a>", "<b>bold</b> <a href='x'>link</a>",
     "[IDE] Received message_ide from addin: <b>bold</b> <a href='x'>link</a>..."),
])
def test_message_from_the_addin_is_shown_as_plain_text(handled, window, link_log, message, shown, logged):
    handled({"type": "message_ide", "message": message, "from_client": "addin"})
    qt_wait(lambda: window.calls.named("QMessageBox"), what="message box")
    [(_, (title, text, text_format), _, _)] = window.calls.named("QMessageBox")
    assert (title, text, text_format) == ("Message from Addin", shown, Qt.TextFormat.PlainText)
    assert [r.getMessage() for r in link_log()] == [logged]


def test_message_without_sender_names_unknown(handled, window, link_log):
    handled({"type": "message_ide", "message": "m"})
    qt_wait(lambda: window.calls.named("QMessageBox"), what="message box")
    assert link_log()[0].getMessage() == "[IDE] Received message_ide from Unknown: m..."


class StoreError(Exception):
    """An error class that cannot be built from one text."""

    def __init__(self, what, value):
        super().__init__(f"{what}: {value}")
        self.value = value


def parse_hex(value):
    return int(value, 16)  # "invalid literal for int() with base 16: '<the token>'"


def raise_from(value):
    raise RuntimeError("cannot store the token") from KeyError(value)


def raise_in_except(value):
    try:
        parse_hex(value)
    except ValueError:
        raise LookupError("no store for the token")


def two_argument_class(value):
    raise StoreError("bad token", value)


def token_in_an_attribute(value):
    error = OSError("store refused")
    error.filename = value
    raise error


class Failing:
    """A window attribute whose setter fails with ``how(value)``."""

    def __init__(self, how) -> None:
        self.how = how

    def __set__(self, obj, value):
        self.how(value)


@pytest.fixture
def token_records(caplog):
    """Every log record of the root logger and of the package's loggers, at
    every level, whether or not they propagate."""
    caplog.set_level(logging.DEBUG)
    records: list[logging.LogRecord] = []

    class Keep(logging.Handler):
        def emit(self, record):
            if not any(r is record for r in records):
                records.append(record)

    keep = Keep(logging.DEBUG)
    loggers = [logging.getLogger(name) for name in ("", "qelvora_master", LOGGER_NAME, HOP_LOGGER_NAME)]
    for logger in loggers:
        logger.addHandler(keep)
    yield lambda: records + [r for r in caplog.records if not any(r is k for k in records)]
    for logger in loggers:
        logger.removeHandler(keep)


def texts_of(exc: BaseException) -> list[str]:
    """What an exception can show: its text, arguments, attributes and its
    formatted traceback with the whole chain, for it and every exception it
    chains to."""
    import traceback
    out = ["".join(traceback.format_exception(exc))]
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        out += [str(exc), repr(exc.args), repr(vars(exc)), repr(getattr(exc, "filename", None))]
        exc = exc.__cause__ or exc.__context__
    return out


SECRET = "tok-9f8e7d6c5b4a3f2e1d0c"


@pytest.mark.parametrize("shape", ["plain", "line-break"])
@pytest.mark.parametrize("fail_on, how, shown_as", [
    (None, None, None),
    ("auth_token", parse_hex, "ValueError"),
    ("auth_token", raise_from, "RuntimeError"),
    ("auth_token", raise_in_except, "LookupError"),
    ("auth_token", two_argument_class, "RuntimeError"),  # the class cannot be built from one text
    ("auth_token", token_in_an_attribute, "OSError"),
    ("watchdog_port", raise_in_except, "LookupError"),
], ids=["stored", "int-base-16", "raise-from", "raised-in-except", "two-argument-class", "attribute",
        "port-write"])
def test_watchdog_token_is_never_logged_or_shown(make_link, window, token_records, monkeypatch, shape, fail_on,
                                                 how, shown_as):
    secret = SECRET if shape == "plain" else SECRET[:12] + "\n" + SECRET[12:]
    if fail_on == "watchdog_port":
        # The port write fails while the token is in hand, with the token in
        # the failure's chain.
        monkeypatch.setattr(type(window), fail_on, Failing(lambda value: how(secret)), raising=False)
    elif fail_on:
        monkeypatch.setattr(type(window), fail_on, Failing(how), raising=False)
    link = make_link(port=1)
    text = json.dumps({"type": "watchdog_info", "watchdog_port": 8123, "auth_token": secret})
    with pytest.raises(StopIteration):
        link._handle_message(text).send(None)
    link._handle_watchdog_info({"watchdog_port": 8123, "auth_token": secret})
    qt_run(0.1)
    records = token_records()
    seen = [logging.Formatter("%(name)s %(levelname)s %(message)s").format(r) for r in records]
    failures = [r.exc_info[1] for r in records if r.exc_info]
    for failure in failures:
        seen += texts_of(failure)
    seen += [repr(c) for c in window.calls]
    secrets = [secret] + (secret.split("\n") if shape == "line-break" else [])
    assert seen and not [s for s in seen for part in secrets if part in s]
    if fail_on is None:
        assert (window.watchdog_port, window.auth_token) == (8123, secret)
        assert "[IDE] Received watchdog info: port=8123" in "\n".join(seen)
        assert failures == []
        return
    # Both calls failed on the GUI thread and were logged there, each as a
    # fresh exception of the same class (or RuntimeError naming it) with
    # nothing chained to it.
    assert len(failures) == 2
    for failure in failures:
        assert type(failure).__name__ == shown_as
        assert failure.__cause__ is None and failure.__context__ is None and failure.__suppress_context__
    assert "_handle_watchdog_info" in "\n".join(seen)
    if how is parse_hex:
        assert str(failures[0]) == "invalid literal for int() with base 16: ***"
    if how is two_argument_class:
        assert str(failures[0]) == "StoreError: bad token: ***"
