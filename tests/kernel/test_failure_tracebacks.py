"""Failures raised by the kernel's own worker steps (a function not found, a
value that is not callable, a wrong argument count, an argument that cannot
be converted) read like any other traceback: the header, one frame for the
step that raised, the exception line; in `error` and in the streamed
`stderr` alike, for worksheet functions, module runs and callables."""
import re

import pytest
import pytest_asyncio

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")

WB = '''
CONST = 5
def add(a, b):
    return a + b
class Callback:
    def __call__(self, x):
        return x
def make_adder():
    def adder(x):
        return x + 1
    return adder
def make_callback():
    return Callback()
def disarm():
    del Callback.__call__
'''

NOT_A_WIRE_VALUE = "TypeError: Argument 'wire' has incorrect type (expected dict, got int)"
FAILURES = {
    # failure: (function name, args, exception line)
    "missing": ("missing", [], "AttributeError: Function 'missing' not found in module 'wb'"),
    "not-callable": ("CONST", [], "TypeError: 'int' object is not callable"),
    "argument-count": ("add", [{"type": "Int", "value": 1, "isSpec": False}],
                       "TypeError: add() missing 1 required positional argument: 'b'"),
    "unconvertible": ("add", [5, 6], NOT_A_WIRE_VALUE),
}
CALLABLE_FAILURES = {
    "missing": ("unknown", [], "ValueError: Callable 'pyfunc_00000000_99' not found in registry"),
    "not-callable": ("disarmed", [], "TypeError: Object with id '{id}' is not callable"),
    "argument-count": ("adder", [], "TypeError: make_adder.<locals>.adder() missing 1 required positional "
                                    "argument: 'x'"),
    "unconvertible": ("adder", [5], NOT_A_WIRE_VALUE),
}


def one_frame(worker, last_line):
    return re.compile(r'Traceback \(most recent call last\):\n'
                      rf'  File "<kernel/\w+\.cpp>", line \d+, in {worker}\n'
                      rf'{re.escape(last_line)}\n\Z')


@pytest_asyncio.fixture(loop_scope="module")
async def kernel(shared_workbook_kernel):
    await shared_workbook_kernel.load("wb", WB)
    return shared_workbook_kernel


async def function_failure(kernel, kind, function_name, args):
    message = {"module_name": "wb", "function_name": function_name, "args": args, "request_id": "r",
               "workbook_id": "wb1"}
    if kind == "worksheet":
        message["type"] = "custom_function_call"
    else:
        message.update(type="run_module", source="ide")
    frames = await kernel.request(message, "function_execution_result")
    assert frames[-1]["status"] == "error"
    assert frames[-2]["type"] == "execution_error" and frames[-2]["error"] == frames[-1]["error"]
    return frames, frames[-1]["error"]


async def callable_id(kernel, which):
    if which == "unknown":
        return "pyfunc_00000000_99"
    maker = "make_adder" if which == "adder" else "make_callback"
    made = await kernel.request({"type": "custom_function_call", "module_name": "wb", "function_name": maker,
                                 "request_id": "m", "workbook_id": "wb1"}, "function_execution_result", "m")
    registered = made[-1]["result"]["value"]
    if which == "disarmed":
        await kernel.request({"type": "custom_function_call", "module_name": "wb", "function_name": "disarm",
                              "request_id": "m", "workbook_id": "wb1"}, "function_execution_result", "m")
    return registered


@pytest.mark.parametrize("failure", list(FAILURES))
@pytest.mark.parametrize("kind", ["worksheet", "module-run"])
async def test_function_failure_reads_as_a_traceback(kmod, kernel, kind, failure):
    function_name, args, last_line = FAILURES[failure]
    frames, error = await function_failure(kernel, kind, function_name, args)
    assert one_frame("execute_function", last_line).match(error), error
    streamed = "".join(f["content"] for f in frames if f["type"] == "stderr")
    assert streamed == error and frames[-1]["logs"] == error
    # The error-location parser finds no workbook line in the kernel's frame.
    assert kmod._parse_error_location(error, {"wb"}) == {}


@pytest.mark.parametrize("failure", list(CALLABLE_FAILURES))
async def test_callable_failure_reads_as_a_traceback(kernel, failure):
    which, args, last_line = CALLABLE_FAILURES[failure]
    cid = await callable_id(kernel, which)
    frames = await kernel.request({"type": "python_function_call", "callable_id": cid, "args": args,
                                   "request_id": "c", "workbook_id": "wb1"}, "python_function_result", "c")
    answer = frames[-1]
    assert answer["success"] is False
    assert one_frame("execute_callable", last_line.format(id=cid)).match(answer["error"]), answer["error"]
    # Only a failure of the call itself is printed and streamed.
    streamed = "".join(f["content"] for f in frames if f["type"] == "stderr")
    assert streamed == (answer["error"] if failure == "argument-count" else "")
    assert answer["logs"] == streamed


async def test_the_frame_names_the_step_that_raised(kernel):
    lines = {}
    for failure, (function_name, args, _) in FAILURES.items():
        _, error = await function_failure(kernel, "worksheet", function_name, args)
        lines[failure] = int(re.search(r", line (\d+), in", error).group(1))
    # Finding the function, converting its arguments and calling it are three steps.
    assert lines["not-callable"] == lines["argument-count"]
    assert len({lines["missing"], lines["unconvertible"], lines["argument-count"]}) == 3


async def test_user_code_tracebacks_keep_their_own_frames(kernel):
    await kernel.load("raiser", "def f():\n    raise ValueError('own')\n")
    frames = await kernel.request({"type": "custom_function_call", "module_name": "raiser", "function_name": "f",
                                   "request_id": "r", "workbook_id": "wb1"}, "function_execution_result")
    error = frames[-1]["error"]
    assert error.startswith("Traceback (most recent call last):\n") and "<kernel/" not in error
    assert 'File "<virtual:raiser>", line 2, in f' in error
