"""OfficeJsTransaction: the requests of a transaction handle, with and
without a with block, under each error option."""

from __future__ import annotations

import gc
import types

import pytest

from qelvora_master.python_server.qelvora import hostproxy

STALE = "Excel Object used after messaging context was stopped"
CONTEXT = {"type": "RequestContext", "value": 0, "isSpec": True}


def fn(object_id):
    return {"ok": True, "result": {"type": "Function", "value": object_id, "isSpec": True}}


NONE = {"ok": True, "result": {"type": "Null", "value": None, "isSpec": False}}
START = [fn(50), NONE]  # GET start, CALL start(Context, block_gets)
COMMIT = [fn(51), NONE]  # GET commit, CALL commit()


def calls(addin):
    """Requests without the releases of the function proxies."""
    out = []
    for r in addin.requests:
        if r["method"] == "DEL" and r["caller"] in (50, 51):
            continue
        out.append((r["method"], r["name"], r["caller"]) + ((r["args"],) if r["method"] == "CALL" else ()))
    return out


START_CALLS = [("GET", "start", 5), ("CALL", "__call__", 50,
                                     [{"arg_type": "PLACED", "value": CONTEXT},
                                      {"arg_type": "PLACED", "value": {"type": "Bool", "value": False, "isSpec": False}}])]
COMMIT_CALLS = [("GET", "commit", 5), ("CALL", "__call__", 51, [])]
BODY = [("SET", "value", 1)]


def test_a_new_handle_sends_nothing(addin):
    t = hostproxy.OfficeJsTransaction()
    assert repr(t) == "<OfficeJsTransaction id=5>"
    assert (t._internal_id, t._internal_typeName, t._typ, t._isInWith) == (5, "Transaction", "officejs_transaction", False)
    assert (t._rollback_at_error, t._raiseError, t._error_callback, t._block_gets) == (False, True, None, False)
    assert addin.requests == []
    with pytest.raises(TypeError):
        hostproxy.OfficeJsTransaction(rollback_at_error=True)


def test_a_clean_block(addin, bridge):
    addin.reply(*START, {"ok": True}, *COMMIT)
    t = hostproxy.OfficeJsTransaction()
    with t as entered:
        assert entered is t and t._isInWith is True
        bridge.Excel.value = 1
    assert t._isInWith is False
    assert calls(addin) == START_CALLS + BODY + COMMIT_CALLS


def test_exit_returns_none_after_a_clean_block(addin):
    addin.reply(*COMMIT)
    assert hostproxy.OfficeJsTransaction().__exit__(None, None, None) is None


def fail_in(t):
    with t:
        raise ValueError("in the block")


@pytest.mark.parametrize("options, commits, swallowed", [
    ({}, True, False),
    ({"roolback_at_error": True}, False, False),
    ({"raiseError": False}, True, True),
    ({"roolback_at_error": True, "raiseError": False}, False, True),
])
def test_an_error_in_the_block(addin, options, commits, swallowed):
    seen = []
    addin.reply(*START, *(COMMIT if commits else []))
    t = hostproxy.OfficeJsTransaction(error_callback=lambda *exc: seen.append(exc), **options)
    if swallowed:
        fail_in(t)
    else:
        with pytest.raises(ValueError, match="in the block"):
            fail_in(t)
    assert calls(addin) == START_CALLS + (COMMIT_CALLS if commits else [])
    assert len(seen) == 1 and seen[0][0] is ValueError and str(seen[0][1]) == "in the block"
    assert isinstance(seen[0][2], types.TracebackType)


def test_a_false_callback_is_not_called(addin):
    addin.reply(*START, *COMMIT)
    with pytest.raises(ValueError):
        fail_in(hostproxy.OfficeJsTransaction(error_callback=0))


def test_commit_inside_the_block_starts_the_next_transaction(addin):
    addin.reply(*START, *COMMIT, *START, *COMMIT)
    t = hostproxy.OfficeJsTransaction(block_gets=True)
    with t:
        t.commit()
    flag = {"arg_type": "PLACED", "value": {"type": "Bool", "value": True, "isSpec": False}}
    start_calls = [START_CALLS[0], START_CALLS[1][:3] + ([START_CALLS[1][3][0], flag],)]
    assert calls(addin) == start_calls + COMMIT_CALLS + start_calls + COMMIT_CALLS


def test_without_a_block(addin):
    addin.reply(*START, *COMMIT)
    t = hostproxy.OfficeJsTransaction()
    t._start()
    t.commit()  # starts nothing outside a block
    assert calls(addin) == START_CALLS + COMMIT_CALLS


def test_a_failed_start_skips_the_block(addin):
    addin.reply({"ok": False, "error": {"message": "busy"}})
    t = hostproxy.OfficeJsTransaction()
    ran = []
    with pytest.raises(AttributeError, match="^busy$"):
        with t:
            ran.append(1)
    assert ran == [] and t._isInWith is True


def test_a_failed_commit_replaces_the_blocks_error(addin):
    addin.reply(*START, {"ok": False})
    with pytest.raises(AttributeError, match="^GET failed for commit$"):
        fail_in(hostproxy.OfficeJsTransaction())


def test_the_add_in_must_answer_with_a_function(addin):
    addin.reply({"ok": True, "result": {"type": "Range", "value": 9, "isSpec": True}})
    with pytest.raises(TypeError, match="^Only Function-typed SpecialObjects are callable$"):
        hostproxy.OfficeJsTransaction()._start()
    addin.reply({"ok": True, "result": {"type": "Int", "value": 9, "isSpec": False}})
    with pytest.raises(TypeError):
        hostproxy.OfficeJsTransaction()._start()


def test_stale_handles_and_their_release(addin, bridge):
    t = hostproxy.OfficeJsTransaction()
    bridge.messaging.reset()
    for operation in (t._start, t.commit):
        with pytest.raises(RuntimeError, match=f"^{STALE}$"):
            operation()
    del t, operation
    gc.collect()
    assert addin.methods() == [("DEL", "__del__", 5)]


def test_the_transaction_id_is_read_when_a_handle_is_built(addin, monkeypatch):
    before = hostproxy.OfficeJsTransaction()
    monkeypatch.setattr(hostproxy, "UNIQUE_TRANSACTION_ID", 77)
    after = hostproxy.OfficeJsTransaction()
    assert (before._internal_id, after._internal_id) == (5, 77)
