"""The object keeper and the add-in calls, used from workbook code through
the package's kernel instance."""
import pytest

KEEP = '''
import qelvora
def k():
    return qelvora._kernel_instance
class Bad:
    def __repr__(self):
        raise RuntimeError("boom")
class Reentrant:
    def __repr__(self):
        return "sees %r" % (k().get_object("n"),)
def keep():
    kern = k()
    kern.save_object("n", 5)
    kern.save_object("r", Reentrant())
    try:
        kern.save_object("bad", Bad())  # kept; its update cannot be formatted
    except RuntimeError:
        pass
    kern.save_object("n", 7)  # replaced in place
    kern.save_object("none", None)
    return [kern.get_object("n"), kern.get_object("none"), kern.get_object("absent")]
def registry():
    return repr(k().get_object_registry())
def clear():
    k().clear_object("r")
    k().clear_object("never")
    return k().get_object("r")
def clear_all():
    k().clear_all_objects()
    k().clear_all_objects()
    return len(k().get_object_registry())
def refused():
    kern, names = k(), []
    for call in (lambda: kern.save_object("", 1), lambda: kern.save_object(None, 1),
                 lambda: kern.get_object(3), lambda: kern.show_message_box("m", None),
                 lambda: kern.show_message_box(None)):
        try:
            call()
        except Exception as e:
            names.append(f"{type(e).__name__}: {e}")
    return names
def add_in_calls():
    kern = k()
    kern.show_message_box("hello")
    kern.show_message_box("careful", "Title", type="Warning")
    kern.set_enable_events(0)
    kern.set_enable_events(None)
    kern.set_enable_events("yes")
'''


def call(kernel, function_name):
    return kernel.request({"type": "custom_function_call", "module_name": "keep", "function_name": function_name,
                           "request_id": function_name}, "function_execution_result")


async def posted(kernel, function_name, kinds=("object_registry_update", "set_enable_events", "show_message_box")):
    """The call's answer and the keeper and add-in messages posted during it."""
    start = len(kernel.peer.frames)
    frames = await call(kernel, function_name)
    return frames[-1], [f for f in kernel.peer.frames[start:] if f.get("type") in kinds]


@pytest.fixture
async def kernel(workbook_kernel):
    await workbook_kernel.load("keep", KEEP)
    return workbook_kernel


def update(key, object_type, text):
    return {"type": "object_registry_update", "action": "update", "key": key, "object_type": object_type,
            "repr": text, "workbook_id": "wb1"}


async def test_keeper_life_cycle(kernel):
    answer, messages = await posted(kernel, "keep")
    null = {"type": "Null", "value": None, "isSpec": False}
    # get_object: the kept value; None for a value kept as None and for a key never kept
    assert [item["value"] for item in answer["result"]["value"]] == [7, None, None]
    assert messages == [update("n", "int", "5"), update("r", "Reentrant", "sees 5"), update("n", "int", "7"),
                        update("none", "NoneType", "None")]

    # The registry: keeper order, a placeholder for a failing repr, a repr
    # that uses the keeper itself; answered to the IDE and to workbook code.
    expected = [{"key": "n", "type": "int", "repr": "7"}, {"key": "r", "type": "Reentrant", "repr": "sees 7"},
                {"key": "bad", "type": "Bad", "repr": "<Bad object (repr failed: boom)>"},
                {"key": "none", "type": "NoneType", "repr": "None"}]
    start = len(kernel.peer.frames)
    await kernel.peer.send({"type": "get_object_registry"})
    response = await kernel.peer.wait_for_type("object_registry_response", start=start)
    assert response == {"type": "object_registry_response", "objects": expected, "workbook_id": "wb1"}
    from_code = await call(kernel, "registry")
    assert from_code[-1]["result"]["value"] == repr(expected)

    answer, messages = await posted(kernel, "clear")
    assert answer["result"] == null
    delete = {"type": "object_registry_update", "action": "delete", "workbook_id": "wb1"}
    assert messages == [{**delete, "key": "r"}, {**delete, "key": "never"}]
    assert [list(m) for m in messages] == [["type", "action", "key", "workbook_id"]] * 2

    answer, messages = await posted(kernel, "clear_all")
    assert answer["result"]["value"] == 0
    assert messages == [{"type": "object_registry_update", "action": "clear_all", "workbook_id": "wb1"}] * 2


async def test_refused_arguments_post_nothing(kernel):
    answer, messages = await posted(kernel, "refused")
    assert messages == []
    assert [item["value"] for item in answer["result"]["value"]] == [
        "ValueError: ObjectKeeper key must be a non-empty string",
        "TypeError: Argument 'key' has incorrect type (expected str, got NoneType)",
        "TypeError: Argument 'key' has incorrect type (expected str, got int)",
        "TypeError: Argument 'title' has incorrect type (expected str, got NoneType)",
        "TypeError: Argument 'message' has incorrect type (expected str, got NoneType)"]


async def test_add_in_calls(kernel):
    _, messages = await posted(kernel, "add_in_calls")
    assert messages == [
        {"type": "show_message_box", "message": "hello", "title": "Qelvora", "msg_type": "Info", "workbook_id": "wb1"},
        {"type": "show_message_box", "message": "careful", "title": "Title", "msg_type": "Warning",
         "workbook_id": "wb1"},
        {"type": "set_enable_events", "enable": False, "workbook_id": "wb1"},
        {"type": "set_enable_events", "enable": False, "workbook_id": "wb1"},
        {"type": "set_enable_events", "enable": True, "workbook_id": "wb1"},
    ]


def test_posting_needs_a_connected_kernel(kmod):
    kernel = kmod.PythonKernel("wb1", port="1")
    try:
        with pytest.raises(RuntimeError):
            kernel.save_object("k", 1)
        assert kernel.get_object("k") == 1  # the change made before the post stays
    finally:
        kernel._thread_pool.shutdown(wait=False)


# A kept value whose __del__ uses the keeper: each way of letting it go
# releases it with the keeper's lock free, and what its __del__ posts comes
# after the change that released it.
RELEASED = '''
import qelvora
def k():
    return qelvora._kernel_instance
class UsesKeeper:
    def __del__(self):
        k().save_object("from_del", k().get_object("a"))
def replace():
    k().save_object("a", UsesKeeper())
    k().save_object("a", 1)
def clear():
    k().save_object("a", UsesKeeper())
    k().clear_object("a")
def clear_all():
    k().save_object("a", UsesKeeper())
    k().clear_all_objects()
'''


@pytest.mark.parametrize("function_name, action, registry", [
    ("replace", {"action": "update", "key": "a", "object_type": "int", "repr": "1"},
     [{"key": "a", "type": "int", "repr": "1"}, {"key": "from_del", "type": "int", "repr": "1"}]),
    ("clear", {"action": "delete", "key": "a"}, [{"key": "from_del", "type": "NoneType", "repr": "None"}]),
    ("clear_all", {"action": "clear_all"}, [{"key": "from_del", "type": "NoneType", "repr": "None"}]),
])
async def test_a_released_value_may_use_the_keeper(workbook_kernel, function_name, action, registry):
    await workbook_kernel.load("released", RELEASED)
    start = len(workbook_kernel.peer.frames)
    frames = await workbook_kernel.request({"type": "custom_function_call", "module_name": "released",
                                            "function_name": function_name, "request_id": function_name},
                                           "function_execution_result")
    assert frames[-1]["status"] == "success", frames
    updates = [f for f in workbook_kernel.peer.frames[start:] if f.get("type") == "object_registry_update"]
    assert [{k: v for k, v in u.items() if k not in ("type", "workbook_id")} for u in updates[-2:]] == [
        action, {"action": "update", "key": "from_del", "object_type": registry[-1]["type"],
                 "repr": registry[-1]["repr"]}]
    start = len(workbook_kernel.peer.frames)
    await workbook_kernel.peer.send({"type": "get_object_registry"})
    response = await workbook_kernel.peer.wait_for_type("object_registry_response", start=start)
    assert response["objects"] == registry
    await workbook_kernel.still_answers()
