"""Results that the wire value format once could not convert without
crashing the kernel process: the process answers them and lives on."""
import pytest
import pytest_asyncio

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")

WF = '''
import numpy as np

def masked_element():
    return np.ma.array([1.0, 2.0], mask=[0, 1])[1]

def masked_in_a_list():
    return [np.ma.masked, 2.5]

def holding_itself():
    cell = np.empty(1, dtype=object)
    cell[0] = cell
    return cell
'''

NULL = {"type": "Null", "value": None, "isSpec": False}


def call(function_name, request_id):
    return {"type": "custom_function_call", "module_name": "wires", "function_name": function_name,
            "request_id": request_id, "workbook_id": "wb1"}


@pytest_asyncio.fixture(loop_scope="module")
async def kernel(shared_workbook_kernel):
    await shared_workbook_kernel.load("wires", WF)
    return shared_workbook_kernel


@pytest.mark.parametrize("function_name, result", [
    ("masked_element", NULL),
    ("masked_in_a_list", {"type": "Array", "value": [NULL, {"type": "Float", "value": 2.5, "isSpec": False}],
                          "isSpec": False}),
])
async def test_a_masked_element_is_answered_as_a_missing_value(kernel, function_name, result):
    frames = await kernel.request(call(function_name, "m"), "function_execution_result")
    assert (frames[-1]["status"], frames[-1]["result"]) == ("success", result), frames
    await kernel.still_answers()


async def test_a_result_that_holds_itself_fails_with_recursion_error(kernel):
    frames = await kernel.request(call("holding_itself", "h"), "function_execution_result")
    assert frames[-1]["status"] == "error", frames
    assert frames[-1]["error"].endswith("RecursionError: maximum recursion depth exceeded"
                                        " while converting a value to its wire form\n"), frames[-1]
    await kernel.still_answers()
