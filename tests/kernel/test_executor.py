"""The code executor: the expression/statement split, the one namespace, error records."""
import math
import sys

import pytest


@pytest.fixture(autouse=True)
def streams_come_back():
    """Every run here must leave sys.stdout and sys.stderr as it found them."""
    before = sys.stdout, sys.stderr
    yield
    assert (sys.stdout, sys.stderr) == before


@pytest.fixture
def executor(kmod):
    return kmod.CodeExecutor()


@pytest.mark.parametrize("code, result, stdout, names", [
    ("2 + 3", 5, "", {}),
    ("x = 5", None, "", {"x": 5}),
    ("x = 5; x * 2", 10, "", {"x": 5}),
    ("print(1); 7", 7, "1\n", {}),
    ("a = 1; b = 2; a + b", None, "", {"a": 1, "b": 2}),
    ("x = 1; ", None, "", {"x": 1}),
    ("x=1;x", None, "", {"x": 1}),
    ("for i in range(3): y = i; print(y)", None, "2\n", {"y": 2}),
    ("", None, "", {}),
    ("print('hi')", None, "hi\n", {}),
    # "; " inside a string or a comment is no separator.
    ("s = 'p; q'", None, "", {"s": "p; q"}),
    ("s = 'a; b'; s", "a; b", "", {"s": "a; b"}),
    ("x = 1  # then; x", None, "", {"x": 1}),
    ('t = """one; two"""; len(t)', 8, "", {"t": "one; two"}),
    ("s = f'{1}; {2}'; s", "1; 2", "", {"s": "1; 2"}),
    ("x = 1\ny = 2; x + y", 3, "", {"y": 2}),
    ("x = (1; 2)", "SyntaxError", "", {}),
    # "; " on an indented line inside a block never splits; a later one at
    # the top level still does.
    ("def f():\n    u = 1; print(u)\n    return u\nf()", None, "1\n", {}),
    ("k = 0\nwhile k < 2:\n    print(k); k += 1", None, "0\n1\n", {"k": 2}),
    ("if True:\n    p = 1; q = 2\nelse:\n    p = 0", None, "", {"p": 1, "q": 2}),
    ("def g():\n    a = 1; return a\nb = 2; g() + b", 3, "", {"b": 2}),
    # The blanks after the separator are no part of the tail; a split whose
    # parts do not compile (a compound statement cut apart) runs the code whole.
    ("x = 5;  x", 5, "", {"x": 5}),
    ("print(1); \t print(2)", None, "1\n2\n", {}),
    ("x = 5;   ", None, "", {"x": 5}),
    ("if True: a = 1; b = 2\nelse: c = 3", None, "", {"a": 1, "b": 2}),
    ("print(1); print(2\n", "SyntaxError", "", {}),  # nothing runs
])
def test_split_table(executor, code, result, stdout, names):
    outcome = executor.execute(code)
    assert list(outcome) == ["success", "stdout", "stderr", "error", "result"]
    if result == "SyntaxError":
        assert outcome["success"] is False and outcome["error"]["type"] == "SyntaxError"
        assert outcome["stdout"] == stdout
        return
    assert outcome == {"success": True, "stdout": stdout, "stderr": "", "error": None, "result": result}
    for name, value in names.items():
        assert executor.globals[name] == value


def test_a_tail_runs_once_even_when_its_evaluation_raises_syntax_error(executor):
    # Only a tail that does not compile as an expression runs as statements.
    outcome = executor.execute("n = 0; print('tail') or compile('(', 'x', 'eval')")
    assert outcome["success"] is False and outcome["error"]["type"] == "SyntaxError"
    assert outcome["stdout"] == "tail\n"


def test_a_syntax_error_raised_by_the_expression_does_not_rerun_it_as_statements(executor):
    outcome = executor.execute("print('once') or eval('(')")
    assert outcome["stdout"] == "once\n" and outcome["error"]["type"] == "SyntaxError"


@pytest.mark.parametrize("code, error_type, message, file_name", [
    ("1/0", "ZeroDivisionError", "division by zero", "<kernel>"),
    ("d = {}\nd['k']", "KeyError", "'k'", "<string>"),
    ("class Oops(Exception): pass\nraise Oops", "Oops", "", "<string>"),
    ("import no_such_module_here", "ModuleNotFoundError", "No module named 'no_such_module_here'", "<string>"),
])
def test_error_records(executor, code, error_type, message, file_name):
    outcome = executor.execute("print('before')\n" + code if file_name == "<string>" else code)
    assert outcome["success"] is False and outcome["result"] is None
    error = outcome["error"]
    assert list(error) == ["type", "message", "traceback"]
    assert (error["type"], error["message"]) == (error_type, message)
    last_line = f"{error_type}: {message}\n" if message else f"{error_type}\n"
    assert error["traceback"].startswith(f'Traceback (most recent call last):\n  File "{file_name}", line ')
    assert error["traceback"].endswith(last_line)
    if file_name == "<string>":
        assert outcome["stdout"] == "before\n"  # output written before the error stays


def test_traceback_shows_every_frame_and_the_chain(executor):
    code = "def inner():\n    1/0\ntry:\n    inner()\nexcept Exception as e:\n    raise ValueError('outer') from e"
    text = executor.execute(code)["error"]["traceback"]
    assert '  File "<string>", line 2, in inner\n' in text
    assert "\nThe above exception was the direct cause of the following exception:\n" in text
    assert text.endswith("ValueError: outer\n")
    assert "    1/0" not in text  # code run from a text shows no source lines


def test_a_syntax_error_of_the_statement_path_is_a_failure(executor):
    outcome = executor.execute("def f(:\n    pass")
    assert outcome["success"] is False and outcome["error"]["type"] == "SyntaxError"


def test_functions_see_top_level_names_of_earlier_runs(executor):
    assert executor.execute("import math")["success"]
    assert executor.execute("def f(): return math.pi")["success"]
    assert executor.execute("f()")["result"] == math.pi
    assert executor.globals is executor.locals


def test_reset_namespace_builds_a_new_mapping(executor, kmod, monkeypatch):
    executor.execute("x = 1")
    old = executor.globals
    monkeypatch.setattr(kmod.qelvora, "excel", "new excel", raising=False)
    executor.reset_namespace()
    assert executor.globals is executor.locals and executor.globals is not old
    assert list(executor.globals) == ["__name__", "__builtins__", "qelvora", "excel", "context"]
    assert executor.globals["excel"] == "new excel" and executor.globals["qelvora"] is kmod.qelvora
    assert old["x"] == 1  # dropped, not cleared
    outcome = executor.execute("x")
    assert outcome["error"]["type"] == "NameError"
    assert executor.execute("len(qelvora.__name__) > 0 and excel")["result"] == "new excel"


def test_callbacks_get_each_piece_on_the_writing_thread(executor):
    pieces = []

    def failing(text):
        raise ValueError("ignored")

    outcome = executor.execute("import sys; print('a', 'b'); sys.stderr.write('e')",
                               stdout_callback=pieces.append, stderr_callback=failing)
    assert pieces == ["a", " ", "b", "\n"]
    assert outcome["stdout"] == "a b\n" and outcome["stderr"] == "e" and outcome["success"]


@pytest.mark.parametrize("code, kind, message", [
    ("import sys; sys.exit(3)", "SystemExit", "3"),
    ("exit()", "SystemExit", "None"),
    ("raise KeyboardInterrupt", "KeyboardInterrupt", ""),
    ("raise GeneratorExit", "GeneratorExit", ""),
    ("import asyncio; raise asyncio.CancelledError('mine')", "CancelledError", "mine"),
])
def test_exit_and_interrupt_end_only_the_run(executor, code, kind, message):
    pieces = []
    outcome = executor.execute(f"print('bye'); {code}", stdout_callback=pieces.append)
    assert pieces == ["bye", "\n"] and outcome["stdout"] == "bye\n"
    assert outcome["success"] is False and outcome["result"] is None
    assert (outcome["error"]["type"], outcome["error"]["message"]) == (kind, message)
    assert outcome["error"]["traceback"].endswith(f"{kind}: {message}\n" if message else f"{kind}\n")
    assert executor.execute("1 + 1")["result"] == 2


def test_code_must_be_exactly_a_text(executor):
    text = type("Code", (str,), {})("x = 1")
    with pytest.raises(TypeError, match=r"Argument 'code' has incorrect type \(expected str, got Code\)"):
        executor.execute(text)
    assert "x" not in executor.globals


@pytest.mark.parametrize("exception, text", [
    (ValueError("bad"), "ValueError: bad\n"),
    (Exception(), "Exception\n"),
    (KeyError("k"), "KeyError: 'k'\n"),
])
def test_traceback_text_of_an_exception_never_raised(kmod, exception, text):
    assert kmod.extract_tracebak_string(exception) == text


@pytest.mark.parametrize("value", [None, "text", KeyboardInterrupt(), ValueError])
def test_traceback_text_refuses_anything_but_an_exception(kmod, value):
    with pytest.raises(TypeError, match="Argument 'e' has incorrect type"):
        kmod.extract_tracebak_string(value)


def test_traceback_text_of_a_raised_exception(kmod):
    try:
        {}["missing"]
    except KeyError as e:
        text = kmod.extract_tracebak_string(e)
    assert text.startswith("Traceback (most recent call last):\n")
    assert '{}["missing"]' in text and text.endswith("KeyError: 'missing'\n")


# Through the kernel process.

async def test_namespace_lives_across_requests_until_reset(routing_peer, kernel_runner):
    await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()

    async def run(request_id, code):
        await routing_peer.send({"type": "execution_request", "request_id": request_id, "code": code})
        return await routing_peer.wait_for(
            lambda f: f.get("request_id") == request_id and f["type"] in ("execution_result", "execution_error"))

    await run("1", "import math")
    await run("2", "def f(): return round(math.pi, 4)")
    assert (await run("3", "f()"))["result"] == "3.1416"
    await routing_peer.send({"type": "reset_namespace"})
    assert await routing_peer.wait_for_type("namespace_reset") == {"type": "namespace_reset"}
    error = (await run("4", "f()"))["error"]
    assert (error["type"], error["message"]) == ("NameError", "name 'f' is not defined")
    assert (await run("5", "sorted(k for k in globals() if not k.startswith('_'))"))["result"] == \
        "['context', 'excel', 'qelvora']"


async def test_a_semicolon_inside_a_block_keeps_the_block_whole(routing_peer, kernel_runner):
    await kernel_runner.start_kernel("wb1", routing_peer.port, env=routing_peer.kernel_env)
    await routing_peer.wait_connected()
    code = "def f_semi():\n    u = 1; print(u)\n    return u + 1\nf_semi()"
    await routing_peer.send({"type": "execution_request", "request_id": "s1", "code": code})
    reply = await routing_peer.wait_for(
        lambda f: f.get("request_id") == "s1" and f["type"] in ("execution_result", "execution_error"))
    assert reply["type"] == "execution_result", reply
    assert reply["success"] is True
    printed = [f["content"] for f in routing_peer.frames if f.get("request_id") == "s1" and f["type"] == "stdout"]
    assert "".join(printed) == "1\n"
