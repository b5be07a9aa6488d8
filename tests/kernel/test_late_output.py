"""Output that a call causes after its own code has returned (a failure's
traceback releasing a local whose __del__ prints, a coroutine never awaited,
a result whose __repr__ prints) belongs to that call, on a real kernel process."""
import pytest

LATE = '''
import sys

class Noisy:
    def __init__(self, tag):
        self.tag = tag
    def __del__(self):
        print("released", self.tag)

class LoudRepr:
    def __repr__(self):
        print("repr ran", file=sys.stderr)
        return "LoudRepr()"

def raises(tag):
    keep = Noisy(tag)
    raise ValueError("bad")

async def forgotten():
    return 1

def not_awaited(tag):
    pending = forgotten()  # the await forgotten; the failure's frame keeps it
    raise ValueError("bad")

def loud(tag):
    return LoudRepr()

def make(name):
    return {"raises": raises, "not_awaited": not_awaited, "loud": loud}[name]
'''

EXPECTED = {"raises": "released", "not_awaited": "was never awaited", "loud": "repr ran"}


def message_for(kind, function_name, request_id, callable_id=None):
    arg = [{"type": "String", "value": request_id, "isSpec": False}]
    if kind == "function":
        return {"type": "custom_function_call", "module_name": "late", "function_name": function_name,
                "args": arg, "request_id": request_id, "workbook_id": "wb1"}, "function_execution_result"
    if kind == "event":
        return {"type": "event_execution", "module_name": "late", "function_name": function_name,
                "args": arg, "request_id": request_id, "workbook_id": "wb1"}, "event_execution_result"
    return {"type": "python_function_call", "callable_id": callable_id, "args": arg, "request_id": request_id,
            "workbook_id": "wb1"}, "python_function_result"


def late_text(frames, request_id):
    return "".join(f["content"] for f in frames
                   if f.get("type") in ("stdout", "stderr") and f.get("request_id") == request_id)


@pytest.mark.parametrize("kind", ["function", "event", "callable"])
@pytest.mark.parametrize("function_name", ["raises", "not_awaited", "loud"])
async def test_late_output_of_a_call_is_its_own(workbook_kernel, kind, function_name):
    if kind == "event" and function_name == "loud":
        pytest.skip("an event's value is never shown")
    kernel = workbook_kernel
    await kernel.load("late", LATE)
    callable_id = None
    if kind == "callable":
        made = await kernel.request(message_for("function", "make", "mk")[0]
                                    | {"args": [{"type": "String", "value": function_name, "isSpec": False}]},
                                    "function_execution_result")
        callable_id = made[-1]["result"]["value"]
    start = len(kernel.peer.frames)
    message, last = message_for(kind, function_name, "late-call", callable_id)
    frames = await kernel.request(message, last)
    expected = EXPECTED[function_name]
    assert expected in late_text(frames, "late-call"), frames
    if "logs" in frames[-1] and function_name != "loud":  # a repr is taken after logs are read
        assert expected in frames[-1]["logs"], frames[-1]
    # nothing of it anywhere else (no other call's messages, no console line)
    others = [f for f in kernel.peer.frames[start:] if f.get("request_id") != "late-call"
              and expected in str(f.get("content", ""))]
    assert others == []
    await kernel.still_answers()


@pytest.mark.parametrize("code, expected", [
    ("late_cell_locals()", "released cell"),
    ("LoudCell()", "repr ran"),
])
async def test_late_output_of_a_cell_is_its_own(workbook_kernel, code, expected):
    kernel = workbook_kernel
    setup = ("import sys\n"
             "class NoisyCell:\n"
             "    def __del__(self):\n"
             "        print('released cell')\n"
             "def late_cell_locals():\n"
             "    keep = NoisyCell()\n"
             "    raise ValueError('bad')\n"
             "class LoudCell:\n"
             "    def __repr__(self):\n"
             "        print('repr ran', file=sys.stderr)\n"
             "        return 'LoudCell()'\n")
    await kernel.request({"type": "execution_request", "request_id": "setup", "code": setup}, "execution_result")
    start = len(kernel.peer.frames)
    frames = await kernel.request({"type": "execution_request", "request_id": "cell", "code": code},
                                  ("execution_error" if "locals" in code else "execution_result"))
    assert expected in late_text(frames, "cell"), frames
    assert [f for f in kernel.peer.frames[start:] if f.get("request_id") != "cell"
            and expected in str(f.get("content", ""))] == []
    await kernel.still_answers()
