"""Dispatch of incoming messages: the handler table, the forwarded messages,
hostile frames and big ones."""

import json
import logging
import random
import sys
import threading

import pytest

from .conftest import HOP_LOGGER_NAME, qt_run, qt_wait

# Message type, a message of that type, and what its handler does first on
# the main window (a call path) or in the log (text).
DISPATCH = [
    ("watchdog_info", {"watchdog_port": 9}, "log:[IDE] Received watchdog info: port=9"),
    ("workbook_connected", {"workbook_id": "wb", "name": "Book"}, "project_explorer.add_workbook"),
    ("workbook_disconnected", {"workbook_id": "wb"}, "project_explorer.remove_workbook"),
    ("workbook_name_changed", {"workbook_id": "wb", "new_name": "New"}, "_update_workbook_name"),
    ("workbook_list", {"workbooks": ["wb2"]}, "set_workbook_name"),
    ("module_content", {"workbook_id": "wb", "module_name": "m", "code": "x = 1"}, "add_editor_tab"),
    ("module_deleted", {"module_name": "m", "success": True}, "log:Module 'm' deleted from Business Layer"),
    ("module_saved", {"module_name": "m"}, "log:Module 'm' saved to Business Layer"),
    ("module_list", {"workbook_id": "wb", "modules": ["m"]}, "project_explorer.set_modules"),
    ("all_modules", {"workbook_id": "wb", "modules": {"m": ""}}, "event_manager.set_module_cache"),
    ("pip_output", {"line": "x"}, "_handle_pip_output"),
    ("get_package_versions_response", {}, "_handle_package_versions_response"),
    ("get_package_extras_response", {}, "_handle_package_extras_response"),
    ("get_package_info_response", {}, "_handle_package_info_response"),
    ("workbook_packages_update", {"workbook_id": "wb"}, "package_manager.update_caches.emit"),
    ("package_install_progress", {"workbook_id": "wb", "package_name": "p", "status": "installing"},
     "package_manager.log_pip_output"),
    ("package_installation_complete", {"workbook_id": "wb"}, "package_manager.log_pip_output_colored"),
    ("resolved_deps_response", {"workbook_id": "wb"}, "package_manager.show_resolved_deps_popup"),
    ("package_paths_updated", {}, "_handle_package_paths_updated"),
    ("stdout", {"content": "out"}, "log_to_console"),
    ("stderr", {"content": "err"}, "_show_error_light"),
    ("result_output", {"content": "Out: 1"}, "log_to_console"),
    ("execution_result", {"success": True}, "log_to_console"),
    ("completion_response", {}, "_handle_completion_response"),
    ("signature_help_response", {}, "_handle_signature_help_response"),
    ("hover_response", {}, "_handle_hover_response"),
    ("diagnostic_response", {}, "_handle_diagnostic_response"),
    ("event_manager_state", {"workbook_id": "wb"}, "event_manager.update_state"),
    ("ontime_event_manager_state", {"workbook_id": "wb"}, "timer_manager.update_ontime_config"),
    ("register_handler_result", {"success": True}, "log_to_console"),
    ("unregister_handler_result", {"success": True}, "log_to_console"),
    ("save_event_config_response", {}, "_handle_save_event_config_response"),
    ("validate_handler_response", {}, "_handle_validate_handler_response"),
    ("published_functions_state", {"workbook_id": "wb"}, "function_publisher.update_publications_from_server"),
    ("object_registry_update", {"workbook_id": "wb", "action": "clear_all"}, "object_inspector.handle_registry_update"),
    ("object_registry_response", {"workbook_id": "wb"}, "object_inspector.handle_registry_response"),
    ("debug_paused", {}, "_handle_debug_paused"),
    ("debug_exception", {}, "_handle_debug_exception"),
    ("debug_resumed", {}, "_handle_debug_resumed"),
    ("debug_terminated", {}, "_handle_debug_terminated"),
    ("debug_evaluate_result", {"request_id": "not-pending"}, "_handle_debug_evaluate_result"),
    ("all_settings_response", {}, "_handle_all_settings_response"),
    ("settings_response", {}, "_handle_settings_response"),
    ("setting_saved", {}, "log:[IDE] Setting saved successfully"),
    ("show_ide", {}, "show_and_focus"),
    ("message_ide", {"message": "hello"}, "log:[IDE] Received message_ide from Unknown: hello..."),
    ("log_to_console", {"content": "line"}, "log_to_console"),
]


class Observer(logging.Handler):
    """Log records of the link's logger as observations with their thread."""

    def __init__(self, into: list) -> None:
        super().__init__(logging.DEBUG)
        self.into = into

    def emit(self, record: logging.LogRecord) -> None:
        self.into.append(("log:" + record.getMessage(), record.thread))


@pytest.fixture
def observed(window, idelink_module):
    """Window calls and link log lines, each as (observation, thread)."""
    logs: list = []
    handler = Observer(logs)
    logger = idelink_module.logger
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)

    def observations() -> list:
        return [(c[0], c[3]) for c in window.calls] + logs

    yield observations
    logger.removeHandler(handler)
    logger.setLevel(old_level)


def test_table_has_every_type_in_order(link):
    assert list(link.MESSAGE_HANDLERS) == [row[0] for row in DISPATCH]
    assert all(h.__self__ is link for h in link.MESSAGE_HANDLERS.values())
    names = {t: h.__func__.__name__ for t, h in link.MESSAGE_HANDLERS.items()}
    assert names["get_package_info_response"] == "_handle_package_info_response"
    assert names["stdout"] == "_handle_stdout"


@pytest.mark.parametrize("message_type, fields, first", DISPATCH, ids=[row[0] for row in DISPATCH])
def test_every_type_reaches_its_handler_on_the_gui_thread(peer, link, window, observed, message_type, fields,
                                                          first):
    window.current_workbook = "wb"
    message = {"type": message_type, **fields}
    peer.send(message)
    qt_wait(lambda: [o for o in observed() if o[0] == first], what=first)
    assert {thread for path, thread in observed() if not path.startswith("log:[IdeLink]")} == {threading.get_ident()}
    if not first.startswith("log:") and first.startswith("_handle_"):
        # Forwarded unchanged.
        assert window.calls.named(first)[0][1] == (message,)


def test_handlers_run_in_arrival_order(peer, link, window):
    peer.send_many([{"type": t, "content": str(n)} for n in range(50) for t in ("stdout", "log_to_console")]
                   + [{"type": "hover_response", "n": "end"}])
    qt_wait(lambda: window.calls.named("_handle_hover_response"), what="last message")
    lines = [line[0] for line in window.console()[1:]]
    assert lines == [str(n) for n in range(50) for _ in (1, 2)]


@pytest.mark.parametrize("debug_active, fields, state_call", [
    (False, {"workbook_id": "wb"}, [(True, "wb")]),
    (True, {"workbook_id": "wb"}, []),
    (False, {}, []),
    (False, {"workbook_id": ""}, []),
])
def test_debug_paused_enters_the_debugging_state(peer, link, window, debug_active, fields, state_call):
    window._debug_active = debug_active
    peer.send_many([{"type": "debug_paused", **fields}, {"type": "hover_response"}])
    qt_wait(lambda: window.calls.named("_handle_hover_response"), what="marker")
    paths = window.calls.paths()
    assert paths.index("_handle_debug_paused") < paths.index("_handle_hover_response")
    assert [c[1] for c in window.calls.named("_set_debug_state")] == state_call
    if state_call:
        assert paths.index("_handle_debug_paused") < paths.index("_set_debug_state")


@pytest.mark.parametrize("frame, level, text, with_traceback", [
    ("not json", logging.ERROR, "[IdeLink] Failed to parse message: Expecting value: line 1 column 1 (char 0)",
     False),
    ("[1, 2]", logging.ERROR, "[IdeLink] Error handling message: 'list' object has no attribute 'get'", True),
    ('{"type": ["a"]}', logging.ERROR, "[IdeLink] Error handling message: unhashable type: 'list'", True),
    ('{"type": "no_such_type"}', logging.WARNING, "[IdeLink] No handler for message type: no_such_type", False),
    ('{"content": "x"}', logging.WARNING, "[IdeLink] No handler for message type: None", False),
])
def test_bad_frames_are_logged_and_the_next_is_handled(peer, link, window, link_log, frame, level, text,
                                                       with_traceback):
    peer.send_many([frame, {"type": "hover_response"}])
    qt_wait(lambda: window.calls.named("_handle_hover_response"), what="next message")
    problems = link_log(logging.WARNING)
    assert [(r.levelno, r.getMessage()) for r in problems] == [(level, text)]
    assert bool(problems[0].exc_info) is with_traceback
    assert link.connected and len(peer.connections) == 1


def test_reply_to_a_pending_request_goes_only_to_its_callback(peer, link, window):
    got = []
    request_id = link.send_and_wait_response({"type": "completion_request"}, got.append)
    peer.send_many([{"type": "completion_response", "request_id": request_id},
                    {"type": "completion_response", "request_id": "other"}])
    qt_wait(lambda: got and window.calls.named("_handle_completion_response"), what="both messages")
    assert got == [{"type": "completion_response", "request_id": request_id}]
    assert [c[1][0]["request_id"] for c in window.calls.named("_handle_completion_response")] == ["other"]


def test_bytes_are_refused_by_the_entry_check(link):
    with pytest.raises(TypeError, match="raw_message"):
        link._handle_message(b"{}")


def test_four_mib_message_arrives_whole(peer, link, window):
    source = "x = '" + "q" * (4 * 1024 * 1024) + "'\n"
    peer.send({"type": "all_modules", "workbook_id": "wb", "modules": {"big": source}})
    qt_wait(lambda: window.calls.named("event_manager.set_module_cache"), what="module map")
    assert window._module_cache["wb"]["big"] == source
    assert link.connected and len(peer.connections) == 1


# --------------------------------------------------------------------------
# Hostile frames

FIELDS = {
    "watchdog_info": ["watchdog_port", "auth_token"],
    "workbook_connected": ["workbook_id", "name", "modules"],
    "workbook_disconnected": ["workbook_id"],
    "workbook_name_changed": ["workbook_id", "old_name", "new_name"],
    "workbook_list": ["workbooks"],
    "module_content": ["workbook_id", "module_name", "code"],
    "module_deleted": ["module_name", "success"],
    "module_saved": ["module_name"],
    "module_list": ["workbook_id", "modules"],
    "all_modules": ["workbook_id", "modules"],
    "workbook_packages_update": ["workbook_id", "packages", "package_errors", "python_paths"],
    "package_install_progress": ["workbook_id", "package_name", "status", "error"],
    "package_installation_complete": ["workbook_id", "message"],
    "resolved_deps_response": ["workbook_id", "deps"],
    "stdout": ["source", "content"],
    "stderr": ["source", "content"],
    "result_output": ["source", "content"],
    "execution_result": ["source", "success", "function_name", "error"],
    "event_manager_state": ["workbook_id"],
    "ontime_event_manager_state": ["workbook_id", "ontime_events"],
    "register_handler_result": ["object_id", "event_name", "success"],
    "unregister_handler_result": ["object_id", "event_name", "success"],
    "published_functions_state": ["workbook_id", "functions"],
    "object_registry_update": ["workbook_id", "action"],
    "object_registry_response": ["workbook_id", "objects"],
    "debug_paused": ["workbook_id"],
    "message_ide": ["message", "from_client"],
    "log_to_console": ["content", "color"],
}
FORWARDED_TYPES = [row[0] for row in DISPATCH if row[0] not in FIELDS]


def hostile_value(rng: random.Random):
    return rng.choice([
        None, True, False, 0, -1, 2 ** 70, 1.5e308, "", "wb", "\u0000\ud7ff\U0001f600", [], [1, "x"], {},
        {"k": [None]}, {"id": None}, [{"id": []}], "x" * rng.randint(1, 5000),
    ])


def hostile_frame(rng: random.Random) -> str:
    kind = rng.randrange(6)
    if kind == 0:  # random text
        return "".join(chr(rng.randint(1, 0x2FF)) for _ in range(rng.randint(0, 60)))
    if kind == 1:  # unknown or odd type
        return json.dumps({"type": rng.choice(["nope", "", 5, None, "STDOUT", "_handle_stdout"])})
    if kind == 2:  # a JSON value that is not an object
        return json.dumps(rng.choice([[1], "s", 3, None, [{"type": "stdout"}]]))
    if kind == 3:  # a huge text
        return json.dumps({"type": "stdout", "content": "h" * rng.randint(100_000, 2_000_000), "source": "ide"})
    message_type = rng.choice(list(FIELDS) + FORWARDED_TYPES)
    fields = FIELDS.get(message_type, ["request_id", "workbook_id"])
    message = {"type": message_type}
    for name in fields:
        if rng.random() < 0.8:
            message[name] = hostile_value(rng)
    if rng.random() < 0.3:
        message["request_id"] = hostile_value(rng)
    return json.dumps(message)


@pytest.mark.parametrize("seed", [1, 2])
def test_hostile_frames_never_break_the_link(peer, link, window, link_log, monkeypatch, seed):
    window._debug_active = True  # keeps debug_paused from switching state
    escaped = []
    monkeypatch.setattr(sys, "excepthook", lambda *exc: escaped.append(exc))
    rng = random.Random(seed)
    replies: dict[str, list] = {}
    frames: list = []
    for n in range(300):
        frames.append(hostile_frame(rng))
        if n % 25 == 0:
            got: list = []
            request_id = link.send_and_wait_response({"type": "q", "n": n}, got.append, timeout=60)
            replies[request_id] = got
            frames.append({"type": "answer", "request_id": request_id})
    peer.send_many(frames)
    peer.send({"type": "hover_response", "end": True})
    qt_wait(lambda: [c for c in window.calls.named("_handle_hover_response") if c[1][0].get("end")],
            timeout=60, what="end of the hostile frames")
    qt_run(0.05)
    assert all(got == [{"type": "answer", "request_id": rid}] for rid, got in replies.items())
    assert escaped == []
    assert link.connected and len(peer.connections) == 1
    # Whatever a handler raised stayed inside the hop, logged with its name.
    failed = link_log(logging.ERROR, logger=HOP_LOGGER_NAME)
    assert all(r.getMessage().startswith("[IDE] IdeLink._handle_") for r in failed)
