"""Code cells on a real kernel process, as an analyst writes them: the "; "
split with any blanks after it, line numbers of tracebacks, syntax errors and
warnings as the user wrote the cell, the streams that user code sees, and
standard input that never waits."""
import asyncio
import re
import traceback
import warnings

import pytest

# The tests share the module's kernel process (shared_workbook_kernel) and so
# run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")


@pytest.fixture
def workbook_kernel(shared_workbook_kernel):
    """The module's kernel process, shared by its tests."""
    return shared_workbook_kernel


async def run_cell(kernel, rid, code):
    """Runs ``code`` as a cell: its final message and the texts of its stdout
    and stderr messages."""
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send({"type": "execution_request", "request_id": rid, "code": code})
    final = await peer.wait_for(lambda f: f.get("request_id") == rid
                                and f.get("type") in ("execution_result", "execution_error"), start=start)
    mine = [f for f in peer.frames[start:] if f.get("request_id") == rid]
    out = "".join(f["content"] for f in mine if f.get("type") == "stdout")
    err = "".join(f["content"] for f in mine if f.get("type") == "stderr")
    return final, out, err


# What plain Python does with each cell is in the table: the split gives the
# cell's last part's value as its result where that part is an expression.
SPLIT_CELLS = [
    ("x = 5;  x", "5", ""),
    ("print(1);  print(2)", None, "1\n2\n"),
    ("a = 1;   b = 2;  print(a + b)", None, "3\n"),
    ("x = 5;\t x * 3", None, ""),  # no "; ": the whole as statements
    ("x = 5; \t x + 1", "6", ""),
    ("p = 2;    \n", None, ""),
    # A split that would cut a compound statement apart runs the cell whole.
    ("if True: a = 1; b = 2\nelse: c = 3\nprint(a, b)", None, "1 2\n"),
    ("try: v = 1; w = 2\nexcept Exception: pass\nprint(v + w)", None, "3\n"),
    ("x = 1; \\\n  y = 2\nprint(x + y)", None, "3\n"),
    # The rows of the split rule keep their results.
    ("x = 5; x * 2", "10", ""),
    ("print(1); 7", "7", "1\n"),
    ("a = 1; b = 2; a + b", None, ""),
    ("x = 1; ", None, ""),
    ("x=1;x", None, ""),
    ("for i in range(3): y = i; print(y)", None, "2\n"),
]


async def test_a_split_never_turns_valid_code_into_an_error(workbook_kernel):
    kernel = workbook_kernel
    wrong = []
    for n, (code, result, stdout) in enumerate(SPLIT_CELLS):
        final, out, err = await run_cell(kernel, f"split-{n}", code)
        got = (final["type"], final.get("result") if final.get("success") else final.get("error"), out)
        if got != ("execution_result", result, stdout):
            wrong.append(f"{code!r}: {got}")
    assert not wrong, "\n".join(wrong)
    await kernel.still_answers()


def plain_python(code):
    """What plain Python reports for ``code`` run as a file "<string>": the
    line of each frame of the cell (outermost first) and the exception."""
    try:
        exec(compile(code, "<string>", "exec"), {})
    except SyntaxError as e:
        return [e.lineno], type(e).__name__
    except Exception as e:  # noqa: BLE001 - the cell's own error
        return [fs.lineno for fs in traceback.extract_tb(e.__traceback__)[1:]], type(e).__name__
    raise AssertionError(f"{code!r} raised nothing")


FRAME_LINE = re.compile(r'File "<(?:string|kernel)>", line (\d+)')


def reported_lines(error):
    return [int(n) for n in FRAME_LINE.findall(error["traceback"])]


LINE_CELLS = [
    "import math\nk = 2\nj = 3\nrate = 0.5; n = 3\nm = rate * n\nq = m + 1\nraise ValueError('bad rate')",
    "x = 1; y = 2\nz = x + y\nw = z * 2\nv = w - 1\nu = 1 / 0",
    "a = 0\nb = 1;  c = 2\ndef f():\n    return undefined_here\nf()",
    "a = 0\nb = 1; c = 2\nd = [\n  1,\n  2,\n]\nd[5]",
    "a = 0\nx = 1; y = 2\nz = (\n",
    "a = 0\nx = 1; 1 +\n",
    "a = 0\nx = 1;   y = {}\nprint('ok')\ny['missing']",
]


@pytest.mark.parametrize("code", LINE_CELLS)
async def test_tracebacks_and_syntax_errors_name_the_line_the_user_wrote(workbook_kernel, code):
    kernel = workbook_kernel
    await run_cell(kernel, "before", "before = 1; before + 1")  # not a fresh kernel
    lines, error_type = plain_python(code)
    final, _, _ = await run_cell(kernel, "cell", code)
    assert final["type"] == "execution_error", final
    assert (final["error"]["type"], reported_lines(final["error"])) == (error_type, lines), final["error"]["traceback"]


@pytest.mark.parametrize("code, line", [
    ("import warnings\nx = 1; y = 2\nz = 3\nwarnings.warn('careful')", 4),
    ("a = 0\nx = 1; y = 2\nz = 3\nw = x is 1", 4),
])
async def test_warnings_name_the_line_the_user_wrote(workbook_kernel, code, line):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        exec(compile(code, "<string>", "exec"), {})
    assert [w.lineno for w in caught] == [line]
    final, _, err = await run_cell(workbook_kernel, "warn", code)
    assert final["type"] == "execution_result", final
    assert re.findall(r"<string>:(\d+): (?:User|Syntax)Warning", err) == [str(line)], err
    await workbook_kernel.still_answers()


# The standard streams answer what a text stream answers, in every kind of
# call and in a thread that writes while no call runs.
STREAMS = '''
import io, sys, threading

def answers():
    said = []
    for name in ("stdin", "stdout", "stderr"):
        stream = getattr(sys, name)
        try:
            stream.fileno()
            fileno = "a file"
        except io.UnsupportedOperation:
            fileno = "no file"
        said.append(f"{name} {stream.encoding.lower()} {stream.errors} {stream.isatty()} {fileno}")
    said.append("é".encode(sys.stdout.encoding).decode(sys.stderr.encoding))
    return ", ".join(said)

def call():
    print(answers())

def event():
    print(answers())

def make():
    return call

def stream():
    print(answers())
    yield 1

def in_thread():
    threading.Thread(target=lambda: (ev.wait(10), print("between calls:", answers()))).start()

ev = threading.Event()
'''
ANSWERS = "stdin utf-8 strict False no file, stdout utf-8 strict False no file, stderr utf-8 strict False no file, é"


def string(text):
    return {"type": "String", "value": text, "isSpec": False}


async def test_streams_answer_what_a_text_stream_answers_in_every_kind_of_call(workbook_kernel):
    kernel, peer = workbook_kernel, workbook_kernel.peer
    await kernel.load("streams", STREAMS)
    made = await kernel.request({"type": "custom_function_call", "module_name": "streams", "function_name": "make",
                                 "request_id": "make", "workbook_id": "wb1"}, "function_execution_result")
    callable_id = made[-1]["result"]["value"]
    base = {"module_name": "streams", "workbook_id": "wb1"}
    requests = {
        "cell": ({"type": "execution_request", "code": "import streams; streams.call()"}, "execution_result"),
        "function": ({"type": "custom_function_call", **base, "function_name": "call"}, "function_execution_result"),
        "module run": ({"type": "run_module", **base, "function_name": "call"}, "function_execution_result"),
        "event": ({"type": "event_execution", **base, "function_name": "event"}, "event_execution_result"),
        "callable": ({"type": "python_function_call", "callable_id": callable_id, "args": [], "workbook_id": "wb1"},
                     "python_function_result"),
        "stream": ({"type": "execute_streaming_function", **base, "function_name": "stream"},
                   "streaming_function_result"),
    }
    said = {}
    for kind, (message, last) in requests.items():
        frames = await kernel.request({**message, "request_id": kind}, last)
        said[kind] = "".join(f["content"] for f in frames if f.get("type") == "stdout").strip()
    assert said == {kind: ANSWERS for kind in requests}, said
    await kernel.request({"type": "execution_request", "request_id": "thread", "code": "streams.in_thread()"},
                         "execution_result")
    start = len(peer.frames)
    await kernel.request({"type": "execution_request", "request_id": "go", "code": "streams.ev.set()"},
                         "execution_result")
    between = await peer.wait_for(lambda f: f.get("type") == "stdout" and "between calls" in f["content"],
                                  start=start)
    assert between.get("request_id") is None
    line = await peer.wait_for(lambda f: f.get("type") == "stdout" and f["content"].startswith("stdin"), start=start)
    assert line["content"] == ANSWERS, line
    await kernel.still_answers()


# Standard input: every read fails at once with a clear error, whatever the
# kernel process's standard input is (here a pipe that stays open and that
# nobody writes to), and nothing a cell does to sys.stdin breaks later cells.
NO_INPUT_READS = [
    'input("name? ")',
    "sys.stdin.readline()",
    "sys.stdin.read()",
    "[line for line in sys.stdin]",
    "import getpass; getpass.getpass()",
    "sys.stdin.close(); input()",
    "exit()",
    "quit()",
    "sys.stdin = None",
    "sys.stdin = io.StringIO('given\\n'); print(input())",
]


@pytest.mark.asyncio(loop_scope="function")
@pytest.mark.timeout(60)
async def test_reading_standard_input_fails_at_once_and_later_cells_still_read_none(start_workbook_kernel):
    kernel = await start_workbook_kernel(stdin=asyncio.subprocess.PIPE)
    await run_cell(kernel, "setup", "import io, sys")
    # More cells waiting for input than the kernel has workers: none may hold one.
    peer = kernel.peer
    start = len(peer.frames)
    for n in range(12):
        await peer.send({"type": "execution_request", "request_id": f"in-{n}", "code": f'input("name {n}? ")'})
    for n in range(12):
        final = await peer.wait_for(lambda f, r=f"in-{n}": f.get("request_id") == r
                                    and f.get("type") in ("execution_result", "execution_error"), start=start)
        assert final["type"] == "execution_error" and final["error"]["type"] == "EOFError", final
        assert "no input here" in final["error"]["message"], final
    wrong = []
    for n, code in enumerate(NO_INPUT_READS):
        final, out, _ = await run_cell(kernel, f"read-{n}", code)
        if code.startswith(("exit", "quit")):
            ok = final["type"] == "execution_error" and final["error"]["type"] == "SystemExit"
        elif code.startswith("sys.stdin ="):
            ok = final["type"] == "execution_result" and out == ("given\n" if "given" in code else "")
        else:
            ok = (final["type"] == "execution_error" and final["error"]["type"] == "EOFError"
                  and "no input here" in final["error"]["message"])
        # Whatever the cell did to sys.stdin, the next one reads none and help() works.
        after, help_text, _ = await run_cell(kernel, f"after-{n}", "help(len); input()")
        if not ok or "len(obj, /)" not in help_text or after.get("error", {}).get("type") != "EOFError":
            wrong.append(f"{code!r}: {final}; then {after}")
    assert not wrong, "\n".join(wrong)
    await kernel.still_answers()


# A pasted script, and what cells define handed to pickle and to a fork
# pool's workers: cells run as the program's main code, so their functions
# and classes belong to `__main__` and are found there by name, as in plain
# Python; after a reset of the namespace too.
MAIN_CELLS = [
    ("def main():\n    print('main ran')\nif __name__ == '__main__':\n    main()", None, "main ran\n"),
    ("__name__", "'__main__'", ""),
    ("def square(x):\n    return x * x\nclass Point:\n    def __init__(self, x):\n        self.x = x", None, ""),
    ("(square.__module__, Point.__module__, Point(1).__class__.__module__)", "('__main__', '__main__', '__main__')",
     ""),
    ("import pickle; pickle.loads(pickle.dumps(square)) is square", "True", ""),
    ("import pickle; [(type(p) is Point, p.x) for p in pickle.loads(pickle.dumps([Point(3)]))]", "[(True, 3)]", ""),
    ("import __main__; (__main__.square is square, __main__.__name__)", "(True, '__main__')", ""),
    # Libraries that look a class's module up by its name (string annotations resolved).
    ("from dataclasses import dataclass\n@dataclass\nclass Pair:\n    a: 'Point'\n    b: int = 2", None, ""),
    ("import typing; typing.get_type_hints(Pair) == {'a': Point, 'b': int}", "True", ""),
    ("import multiprocessing\nwith multiprocessing.get_context('fork').Pool(2) as pool:\n"
     "    print(pool.map(square, range(5)))", None, "[0, 1, 4, 9, 16]\n"),
    ("from concurrent.futures import ProcessPoolExecutor\nimport multiprocessing\n"
     "with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context('fork')) as ex:\n"
     "    print(list(ex.map(square, [7])))", None, "[49]\n"),
]


async def test_cells_run_as_the_main_module_and_what_they_define_pickles_by_name(workbook_kernel):
    for round_ in ("before a reset", "after a reset"):
        for n, (code, result, printed) in enumerate(MAIN_CELLS):
            final, out, err = await run_cell(workbook_kernel, f"main-{round_}-{n}", code)
            assert final["type"] == "execution_result", (round_, code, final, err)
            assert (final["result"], out) == (result, printed), (round_, code, err)
        peer = workbook_kernel.peer
        start = len(peer.frames)
        await peer.send({"type": "reset_namespace"})
        await peer.wait_for(lambda f: f.get("type") == "namespace_reset", start=start)
        final, _, _ = await run_cell(workbook_kernel, f"main-{round_}-gone", "'square' in dir()")
        assert final["result"] == "False", final
