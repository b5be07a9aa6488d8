"""A workbook module saved under the name of a standard module already loaded
leaves that module in place: the kernel warns once on its console output, and
every kind of request still works."""
import ast

WB = '''
def add(a, b):
    print("adding")
    return a + b
def three():
    for i in range(3):
        yield i
def on_select(*args):
    print("selected")
def stepper(n):
    m = n + 1
    return m
'''


def int_(n):
    return {"type": "Int", "value": n, "isSpec": False}


async def test_standard_modules_stay_and_every_request_still_works(workbook_kernel):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    await kernel.load("wbmain", WB)
    listed = await kernel.request({"type": "execution_request", "request_id": "names", "code":
                                   "import sys; sorted(n for n in sys.stdlib_module_names if n in sys.modules)"},
                                  "execution_result")
    names = ast.literal_eval(listed[-1]["result"])
    assert "asyncio" in names and "io" in names
    start = len(peer.frames)
    for name in names:
        await kernel.load(name, "x = 1\n")
    console = [f["content"] for f in peer.frames[start:] if f.get("type") == "stderr" and "request_id" not in f]
    for name in ("asyncio", "io", "linecache", "inspect", "typing", "warnings"):
        assert sum(f"'{name}'" in text for text in console) == 1, console
    # Nothing the kernel had loaded was replaced.
    same = await kernel.request({"type": "execution_request", "request_id": "same", "code":
                                 "import asyncio, io; hasattr(asyncio, 'run') and hasattr(io, 'StringIO')"},
                                "execution_result")
    assert same[-1]["result"] == "True"

    done = await kernel.request({"type": "custom_function_call", "module_name": "wbmain", "function_name": "add",
                                 "args": [int_(1), int_(2)], "request_id": "w"}, "function_execution_result")
    assert done[-1]["status"] == "success" and done[-1]["result"] == int_(3) and done[-1]["logs"] == "adding\n"
    streamed = await kernel.request({"type": "execute_streaming_function", "request_id": "s",
                                     "module_name": "wbmain", "function_name": "three"}, "streaming_function_result")
    await peer.wait_for(lambda f: f.get("request_id") == "s" and f.get("done"))
    items = [f["result"] for f in peer.frames if f.get("request_id") == "s" and not f.get("done")
             and f.get("type") == "streaming_function_result"]
    assert items == [int_(0), int_(1), int_(2)], streamed
    event = await kernel.request({"type": "event_execution", "module_name": "wbmain", "function_name": "on_select",
                                  "request_id": "e"}, "event_execution_result")
    assert event[-1]["status"] == "success" and event[-1]["logs"] == "selected\n"

    code = "import wbmain\nwbmain.ad"
    for kind, fields, check in [
        ("completion", {"code": code, "line": 2, "column": 9}, lambda r: "add" in [c["label"] for c in r["completions"]]),
        ("signature_help", {"code": "import wbmain\nwbmain.add(1, ", "line": 2, "column": 14},
         lambda r: r["signatures"]),
        ("hover", {"code": "import wbmain\nwbmain.add", "line": 2, "column": 9}, lambda r: r["contents"]),
        ("diagnostic", {"code": "import os\nx = (", "line": 9}, lambda r: r["diagnostics"]),
    ]:
        got = await kernel.request({"type": f"{kind}_request", "request_id": kind, "workbook_id": "wb1",
                                    "module_name": "m", **fields}, f"{kind}_response")
        assert got[-1]["error"] is None and check(got[-1]), got

    start = len(peer.frames)
    await peer.send({"type": "run_module", "module_name": "wbmain", "function_name": "stepper", "request_id": "d",
                     "workbook_id": "wb1", "debug": True, "args": [int_(5)],
                     "breakpoints": [{"module": "wbmain", "line": 11}]})
    paused = await peer.wait_for(lambda f: f.get("type") == "debug_paused", start=start)
    assert paused["line"] == 11 and paused["reason"] == "breakpoint"
    await peer.send({"type": "debug_continue"})
    await peer.wait_for(lambda f: f.get("type") == "debug_terminated", start=start)
    await kernel.still_answers()


SELF_REPLACING = '''
import sys, types
class _Module(types.ModuleType):
    version = 1
sys.modules[__name__] = _Module(__name__)
'''


# A workbook module that puts another object in its own place in sys.modules
# is still the workbook's: a new version of it is imported afresh, with no
# warning, and a delete removes it.
async def test_a_module_that_replaces_itself_is_reloaded_when_saved(workbook_kernel):
    kernel, peer = workbook_kernel, workbook_kernel.peer

    async def version(request_id):
        done = await kernel.request({"type": "execution_request", "request_id": request_id,
                                     "code": "import selfrep; selfrep.version"}, "execution_result")
        return done[-1]["result"]
    start = len(peer.frames)
    await kernel.load("selfrep", SELF_REPLACING)
    assert await version("v1") == "1"
    await kernel.load("selfrep", SELF_REPLACING.replace("version = 1", "version = 2"))
    assert await version("v2") == "2"
    assert not any("selfrep" in f.get("content", "") for f in peer.frames[start:] if f.get("type") == "stderr")
    await peer.send({"type": "delete_module", "module_name": "selfrep"})
    await peer.wait_for(lambda f: f.get("type") == "module_deleted", start=start)
    gone = await kernel.request({"type": "execution_request", "request_id": "gone",
                                 "code": "import sys; 'selfrep' in sys.modules"}, "execution_result")
    assert gone[-1]["result"] == "False"
    await kernel.still_answers()
