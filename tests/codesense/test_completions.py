"""Completions: items in the editor's field names, over workbook modules,
the user-facing package's stubs and added import paths; the shared query
preparation (argument checks, range checks, the path jedi sees)."""

from __future__ import annotations

import json
import logging
import os
import sys
import threading

import pytest
from timing import assert_linear, plain_build_only


def labels(result):
    assert result["error"] is None, result["error"]
    return [item["label"] for item in result["completions"]]


def item(result, label):
    return next(i for i in result["completions"] if i["label"] == label)


def test_workbook_modules_that_import_each_other(cs, workbook):
    code = "import models\nmodels.build(2).\n"
    result = cs.get_completions(code, 2, 16, "main", workbook, None)
    assert list(result) == ["completions", "error"]
    assert labels(result) == ["grow", "size"]
    assert item(result, "grow") == {"label": "grow", "kind": 1, "insertText": "grow", "detail": "(by: int) -> int",
                                    "documentation": "grow(by: int) -> int"}
    assert item(result, "size") == {"label": "size", "kind": 4, "insertText": "size"}
    # Reached through the other module's import.
    result = cs.get_completions("import models\nmodels.", 2, 7, "main", workbook)
    assert item(result, "add") == {"label": "add", "kind": 1, "insertText": "add", "detail": "(a, b=1)",
                                   "documentation": "add(a, b=1)\n\nAdd two numbers."}
    assert labels(result) == ["add", "Box", "build", "TOTAL"]
    assert [i["kind"] for i in result["completions"]] == [1, 5, 1, 4]
    assert item(cs.get_completions("import utils\nutils", 2, 5, "main", workbook), "utils")["kind"] == 7
    json.dumps(result)


def test_unsaved_texts_win_over_saved_modules(cs, workbook):
    dirty = {"utils": "def fresh_name():\n    pass\n"}
    result = cs.get_completions("import utils\nutils.", 2, 6, "main", workbook, dirty)
    assert labels(result) == ["fresh_name"]
    # Only unsaved texts: synchronised all the same.
    result = cs.get_completions("import scratch\nscratch.", 2, 8, "main", None, {"scratch": "VALUE = 1\n"})
    assert labels(result) == ["VALUE"]


def test_user_facing_package_through_its_stubs(cs):
    result = cs.get_completions("import qelvora\nqelvora.", 2, 8)
    assert {"save_object", "show_message_box", "excel", "context", "Serializer"} <= set(labels(result))
    assert item(result, "save_object") == {
        "label": "save_object", "kind": 1, "insertText": "save_object", "detail": "(key: str, value: Any) -> None",
        "documentation": "save_object(key: str, value: Any) -> None\n\nKeep ``value`` under ``key`` in the kernel "
                         "between calls."}
    result = cs.get_completions("from qelvora import Serializer\nSerializer.", 2, 11)
    assert {"from_wire", "to_wire"} <= set(labels(result))


def test_package_on_added_python_paths(cs, tmp_path):
    package = tmp_path / "extpkg"
    package.mkdir()
    (package / "__init__.py").write_text("def fetch(url, timeout=5):\n    '''Fetch a url.'''\n", encoding="utf-8")
    code = "import extpkg\nextpkg."
    assert labels(cs.get_completions(code, 2, 7)) == []
    cs.update_sys_paths([str(tmp_path)])
    assert item(cs.get_completions(code, 2, 7), "fetch")["detail"] == "(url, timeout=5)"


@pytest.mark.parametrize("line_text, column, offered", [
    ("obj._pri", None, True),
    ("obj._", None, True),
    ("obj.", None, False),
    ("obj.pri", None, False),
])
def test_underscore_names_only_when_the_word_starts_with_one(cs, line_text, column, offered):
    code = "class K:\n    def _private(self): pass\n    def public(self): pass\nobj = K()\n" + line_text
    result = cs.get_completions(code, 5, len(line_text) if column is None else column)
    assert ("_private" in labels(result)) is offered
    assert any(label.startswith("__") for label in labels(result)) is (offered and line_text.endswith("_"))


@pytest.mark.parametrize("line_text", ["import numpy as n", "import numpy as", "from os import path as ",
                                       "  from os.path import join as j"])
def test_import_alias_context_gives_nothing_and_touches_nothing(cs, jedi_spy, lsp_log, line_text):
    result = cs.get_completions(line_text, 1, len(line_text), "main", {"utils": "x = 1"})
    assert result == {"completions": [], "error": None}
    assert os.listdir(cs._temp_dir.name) == [] and jedi_spy.scripts == []
    assert "[LSP] In import alias context, returning empty completions" in lsp_log.messages(logging.DEBUG)


def test_an_import_without_alias_completes(cs):
    assert "os" in labels(cs.get_completions("import o", 1, 8))


@pytest.mark.parametrize("line, column, message", [
    (0, 0, "line must be a positive integer (1-based)"),
    (-3, -1, "line must be a positive integer (1-based)"),
    (1, -1, "column must be a non-negative integer (0-based)"),
])
def test_range_errors_are_results(cs, lsp_log, line, column, message):
    assert cs.get_completions("x", line, column) == {"completions": [], "error": message}
    assert lsp_log.messages(logging.ERROR) == [f"[LSP] Error in get_completions: {message}"]


def test_jedi_failure_is_the_error_result(cs, lsp_log):
    result = cs.get_completions("x = 1", 5, 0)  # past the last line: jedi refuses
    assert result["completions"] == [] and "line" in result["error"]
    assert lsp_log.messages(logging.ERROR) == [f"[LSP] Error in get_completions: {result['error']}"]


@pytest.mark.parametrize("query", ["get_completions", "get_signature_help", "get_hover"])
@pytest.mark.parametrize("args, name, expected", [
    ((None, 1, 0), "code", "str"),
    ((b"x", 1, 0), "code", "str"),
    (("x", "1", 0), "line", "int"),
    (("x", 1, None), "column", "int"),
    (("x", 1, 0, 7), "path", "str"),
    (("x", 1, 0, None, []), "modules", "dict"),
    (("x", 1, 0, None, None, "a"), "dirty_files", "dict"),
])
def test_argument_refusals(cs, lsp_log, query, args, name, expected):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got "):
        getattr(cs, query)(*args)
    assert lsp_log.records() == []


def test_numbers_are_converted(cs):
    code = "import os\nos.pa"
    assert labels(cs.get_completions(code, 2.0, 5.9)) == labels(cs.get_completions(code, 2, 5))
    assert labels(cs.get_completions("pr", True, 2))


@pytest.mark.parametrize("path, seen", [
    (None, "<editor>"),
    ("", "<editor>"),
    ("utils", "{dir}/utils.py"),
    ("dir/utils.py", "dir/utils.py"),
    ("<console>", "<console>"),
])
def test_the_path_jedi_sees(cs, jedi_spy, path, seen):
    cs.get_completions("x", 1, 1, path)
    assert str(jedi_spy.scripts[-1]["path"]) == seen.format(dir=cs._temp_dir.name).replace("/", os.sep)
    assert jedi_spy.scripts[-1]["project"] is cs._jedi_project


def test_query_after_cleanup_is_an_error_result(cs):
    cs.cleanup()
    assert cs.get_completions("x", 1, 1, "utils")["error"]


def test_item_branches_real_jedi_does_not_reach(cs, jedi_spy, lsp_log, fake):
    Fake = fake
    def raising():
        raise RuntimeError("boom")

    no_sigs = Fake(name="f", type="function", get_signatures=lambda: [], docstring=lambda: "")
    empty_sig = Fake(name="g", type="function", get_signatures=lambda: [Fake(to_string=lambda: "")],
                     docstring=raising)
    broken = Fake(name="h", type="function", get_signatures=raising, docstring=lambda: "doc")
    odd = Fake(name="p", type="unheard-of", docstring=lambda: None)
    many = [Fake(name=f"n{i}", type="keyword", docstring=lambda: "") for i in range(3)]
    jedi_spy.results["complete"] = [no_sigs, empty_sig, broken, odd] + many
    result = cs.get_completions("x", 1, 1)
    assert result["completions"][:4] == [
        {"label": "f", "kind": 1, "insertText": "f"},
        {"label": "g", "kind": 1, "insertText": "g", "detail": ""},
        {"label": "h", "kind": 1, "insertText": "h", "documentation": "doc"},
        {"label": "p", "kind": 4, "insertText": "p"},
    ]
    assert result["completions"][4]["kind"] == 13
    debug = lsp_log.messages(logging.DEBUG)
    assert "[LSP] Jedi returned 7 completions" in debug
    assert "[LSP] Sample completions: ['f', 'g', 'h', 'p', 'n0']..." in debug
    assert lsp_log.messages(logging.ERROR) == []


@pytest.mark.parametrize("code, line, column, prefix", [
    ("x = foo_b", 1, 9, "foo_b"),
    ("x = foo_b", 1, 0, ""),
    ("x = foo_b", 2, 3, ""),
    ("x = foo_b", 0, 3, ""),
    ("obj.", 1, 4, ""),
    ("x = 123", 1, 7, ""),
    ("a = _pri", 1, 99, "_pri"),
    ("a = naïve", 1, 9, "ve"),
])
def test_word_prefix(cs, code, line, column, prefix):
    assert cs._get_word_prefix(code, line, column) == prefix


# Characters before the cursor at n: a quadratic scan takes a second at
# GROWTH * n, and every size's text sits in the same cache.
N = 5_000


@pytest.mark.timed
@plain_build_only
@pytest.mark.parametrize("make, prefix", [
    (lambda n: "blob = '" + "0123456789abcdef" * (n // 16) + "'.", lambda n: ""),  # a long hex text, a dot
    (lambda n: "x = " + "a_1" * (n // 3), lambda n: "a_1" * (n // 3)),             # a long word being typed
    (lambda n: "x = " + "7" * n + "_7", lambda n: "_7"),                            # digits, then a word
    (lambda n: "a = 1\n" * (n // 6) + "y = abc", lambda n: "abc"),                 # many lines before
], ids=["hex-text-then-dot", "long-word", "digits", "many-lines"])
def test_word_prefix_time_is_linear(cs, make, prefix):
    def run(code):  # the cursor at the end, found without splitting the text
        return cs._get_word_prefix(code, code.count("\n") + 1, len(code) - code.rfind("\n") - 1)

    assert run(make(N)) == prefix(N)
    assert_linear(run, make, N)


@pytest.mark.timed
@plain_build_only
@pytest.mark.parametrize("make", [
    lambda n: "import " + "a" * n + " as " + "b" * n,          # an alias being typed: no jedi
    lambda n: "from " + "a." * (n // 2) + "b import c as d",
    lambda n: " " * n + "import a as",
], ids=["long-names", "long-dotted-name", "long-indent"])
def test_import_alias_check_time_is_linear(cs, make):
    def run(code):
        return cs.get_completions(code, 1, len(code))

    # A whole request costs more than its check: a longer text, so that
    # the check outweighs the rest.
    assert run(make(4 * N)) == {"completions": [], "error": None}
    assert_linear(run, make, 4 * N)


@pytest.mark.timed
@plain_build_only
@pytest.mark.parametrize("make", [
    lambda n: "import " + "a" * n + " as " + "b" * n + "!",
    lambda n: "from " + "a" * n + " import " + "b" * n,
    lambda n: "import a as" + " " * n + "b.",
    lambda n: " " * n + "x",
], ids=["trailing-mark", "no-as", "spaces-then-dot", "indent-only"])
def test_import_alias_pattern_time_is_linear_on_near_misses(cs_module, make):
    # Texts it does not match go on to jedi, so the pattern is timed alone.
    run = cs_module.IMPORT_ALIAS_PATTERN.match
    assert run(make(N)) is None
    assert_linear(run, make, N)


def test_format_signature(cs, fake):
    Fake = fake
    sig, = cs.get_signature_help("def f(a, b=1) -> int: pass\nf(", 2, 2)["signatures"]
    assert sig["label"] == "f(a, b=1) -> int"

    def raising(exc):
        def raise_():
            raise exc
        return raise_

    assert cs._format_signature(Fake(to_string=lambda: "no_parens")) == "no_parens"
    params = [Fake(to_string=lambda: "a"), Fake(to_string=lambda: "b=2")]
    assert cs._format_signature(Fake(to_string=raising(TypeError()), params=params)) == "(a, b=2)"
    assert cs._format_signature(Fake(to_string=raising(AttributeError()))) == ""
    with pytest.raises(ValueError):
        cs._format_signature(Fake(to_string=raising(ValueError("other"))))


@pytest.mark.parametrize("code", [
    "import json\njson.",
    "from os.path import join, exists\njo",
    "from os.path import join, exists\njoi",
    "import utils\nutils.",
    "import qelvora\nqelvora.",
    "pr",
    "import collections\ncollections.Ord",
    "class K:\n    def m(self, a):\n        '''Doc m.'''\n    @property\n    def p(self): pass\nK().",
])
def test_item_details_match_what_jedi_gives_for_each_completion(cs, code, workbook):
    """Each function's signatures are computed once per item; the item must
    still carry exactly jedi's own signature and docstring texts."""
    lines = code.split("\n")
    line, column = len(lines), len(lines[-1])
    result = cs.get_completions(code, line, column, "main", workbook)
    script = cs_jedi_script(cs, code)
    expected = []
    for completion in script.complete(line=line, column=column):
        if completion.name.startswith("_"):
            continue
        entry = {"label": completion.name}
        if completion.type == "function" and completion.get_signatures():
            entry["detail"] = cs._format_signature(completion.get_signatures()[0])
        if completion.docstring():
            entry["documentation"] = completion.docstring()
        expected.append(entry)
    assert [{k: v for k, v in i.items() if k in ("label", "detail", "documentation")}
            for i in result["completions"]] == expected
    assert expected


def cs_jedi_script(cs, code):
    import jedi

    return jedi.Script(code=code, path=os.path.join(cs._temp_dir.name, "main.py"), project=cs._jedi_project)



def test_workbook_modules_are_parsed_in_memory_only(cs, monkeypatch, tmp_path):
    """The services' copies of workbook modules never reach the parser's
    cache folder (jedi's `cache_directory`); other files still do, also
    when parsed on the same thread."""
    import jedi
    import parso

    folder = tmp_path / "jedi-cache"
    monkeypatch.setattr(jedi.settings, "cache_directory", str(folder))
    modules = {"vault_of_this_test": "API_KEY = 'sk-live-0000'\n\n\ndef fetch(n):\n    return n\n"}
    result = cs.get_completions("import vault_of_this_test\nvault_of_this_test.", 2, 19, "main", modules)
    assert labels(result) == ["API_KEY", "fetch"]
    assert cs.get_hover("import vault_of_this_test\nvault_of_this_test.fetch", 2, 21, "main", modules)["contents"]
    assert [p.name for p in folder.rglob("*.pkl")] == []

    source = tmp_path / "elsewhere.py"
    source.write_text("x = 1\n")
    parso.load_grammar().parse(path=str(source), cache=True, cache_path=folder)
    assert len(list(folder.rglob("*.pkl"))) == 1


def test_a_cached_parse_cut_short_is_parsed_again(cs, monkeypatch, tmp_path):
    """The parser's cache folder is shared by every process of the user, and
    a pickle is written in place: one that another kernel is still writing
    (cut short) or that is broken counts as absent."""
    import jedi
    import parso.cache

    folder = tmp_path / "jedi-cache"
    monkeypatch.setattr(jedi.settings, "cache_directory", str(folder))
    package = tmp_path / "site"
    package.mkdir()
    module = package / "torn_of_this_test.py"
    module.write_text("VALUE = 1\n\n\ndef helper():\n    return VALUE\n")
    cs.update_sys_paths([str(package)])
    code = "import torn_of_this_test\ntorn_of_this_test."
    assert labels(cs.get_completions(code, 2, 18)) == ["helper", "VALUE"]
    [pickle] = folder.rglob("*.pkl")
    for torn in (pickle.read_bytes()[:40], b"not a pickle"):
        pickle.write_bytes(torn)
        for paths in parso.cache.parser_cache.values():  # as in a kernel that has not parsed it yet
            paths.pop(module, None)
            paths.pop(str(module), None)
        assert labels(cs.get_completions(code, 2, 18)) == ["helper", "VALUE"]
        assert pickle.read_bytes() != torn  # parsed again and its pickle written anew


def test_a_parse_under_way_when_the_folder_is_cleaned_up_stays_out_of_the_cache_folder(cs, monkeypatch, tmp_path):
    """cleanup() removes the services' folder while a query on another
    thread (the kernel's language thread, which its ending does not wait
    for) may be parsing a workbook module's copy there: the parse that ends
    afterwards keeps it in memory too, never in the parser's cache folder."""
    import gc
    import jedi

    folder = tmp_path / "jedi-cache"
    monkeypatch.setattr(jedi.settings, "cache_directory", str(folder))
    # Large enough that collections run while it is parsed.
    text = "TOKEN = 'sk-live-4242'\n" + "".join(f"def f{n}(a, b=[1, 2, 3]):\n    return a + b[{n % 3}]\n"
                                                for n in range(2000))
    parsing, cleaned = threading.Event(), threading.Event()
    answer = []

    def parsing_our_module():
        frame = sys._getframe(1)
        while frame is not None:
            file_io = frame.f_locals.get("file_io") if frame.f_code.co_name == "parse" else None
            if file_io is not None and str(getattr(file_io, "path", "")).endswith("secret_of_this_test.py"):
                return True
            frame = frame.f_back
        return False

    def held_in_the_parse(phase, info):
        if phase == "start" and threading.current_thread().name == "query" and not parsing.is_set() \
                and parsing_our_module():
            parsing.set()
            cleaned.wait(30)

    def query():
        answer.append(cs.get_completions("import secret_of_this_test\nsecret_of_this_test.", 2, 20, "main",
                                         {"secret_of_this_test": text}))

    gc.callbacks.append(held_in_the_parse)
    try:
        thread = threading.Thread(target=query, name="query")
        thread.start()
        assert parsing.wait(30), "the module's parse was not seen"
        cs.cleanup()
        cleaned.set()
        thread.join(60)
    finally:
        cleaned.set()
        gc.callbacks.remove(held_in_the_parse)
    assert not thread.is_alive() and answer
    assert [p.name for p in folder.rglob("*.pkl") if b"sk-live-4242" in p.read_bytes()] == []
