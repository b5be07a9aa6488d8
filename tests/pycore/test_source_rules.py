"""Rules of the native code that the compiler does not enforce, read from the
sources: no co_await inside a catch block (the exception is gone once the
coroutine suspends), coroutine parameters by value (a reference or a view
dangles once the caller's frame moves on), and PyErr_Fetch only in the
toolkit's compatibility header (everything else uses its helpers)."""
import re
from pathlib import Path

import pytest

NATIVE = Path(__file__).parents[2] / "native"
SOURCES = sorted(p for p in NATIVE.rglob("*") if p.suffix in (".cpp", ".hpp"))
COMPAT_HEADER = NATIVE / "pycore" / "compat.hpp"


def code_of(text):
    """The text with comments, string and character literals blanked (their
    length kept, so that positions still match)."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return pattern.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def block_at(code, open_brace):
    """The text of the brace block that starts at ``open_brace``."""
    depth = 0
    for i in range(open_brace, len(code)):
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
            if depth == 0:
                return code[open_brace:i + 1]
    return code[open_brace:]


def catch_blocks_with_co_await(code):
    found = []
    for m in re.finditer(r"\bcatch\s*\([^)]*\)\s*\{", code):
        if re.search(r"\bco_(await|yield)\b", block_at(code, m.end() - 1)):
            found.append(code.count("\n", 0, m.start()) + 1)
    return found


TASK_FUNCTION = re.compile(r"\bTask<[^;{}()]*>\s+[\w:]+\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)\s*(?:noexcept\s*)?[{;]")
TASK_LAMBDA = re.compile(r"\(([^()]*)\)\s*(?:mutable\s*)?->\s*(?:pycore::)?Task<")
BY_REFERENCE = re.compile(r"&|\bstring_view\b|\bspan\s*<")


def task_parameters_by_reference(code):
    found = []
    for pattern in (TASK_FUNCTION, TASK_LAMBDA):
        for m in pattern.finditer(code):
            if BY_REFERENCE.search(m.group(1)):
                found.append(code.count("\n", 0, m.start()) + 1)
    return found


def fetches_outside_compat(path, code):
    if path == COMPAT_HEADER:
        return []
    return [code.count("\n", 0, m.start()) + 1 for m in re.finditer(r"\bPyErr_Fetch\b", code)]


@pytest.mark.parametrize("rule, check", [
    ("co_await inside a catch block", lambda path, code: catch_blocks_with_co_await(code)),
    ("Task parameter by reference or view", lambda path, code: task_parameters_by_reference(code)),
    ("PyErr_Fetch outside the compatibility header", fetches_outside_compat),
])
def test_native_sources_keep_the_rule(rule, check):
    assert SOURCES
    broken = [f"{path.relative_to(NATIVE)}:{line}" for path in SOURCES
              for line in check(path, code_of(path.read_text()))]
    assert broken == [], f"{rule}: {broken}"


@pytest.mark.parametrize("source, rule", [
    ("Task<void> f(py::object x) { try { g(); } catch (...) { co_await h(); } }", catch_blocks_with_co_await),
    ("Task<void> f(const py::object &x);", task_parameters_by_reference),
    ("Task<int> f(std::string_view name) { co_return 1; }", task_parameters_by_reference),
    ("auto f = [](py::dict &m) -> Task<void> { co_return; };", task_parameters_by_reference),
])
def test_the_rules_see_a_broken_source(source, rule):
    assert rule(code_of(source)) == [1]


def test_the_rules_pass_sound_sources():
    sound = ('Task<void> f(py::object x, std::vector<int> v) {\n'
             '    std::exception_ptr failure;\n'
             '    try { g(); } catch (...) { failure = std::current_exception(); }  // co_await later\n'
             '    co_await h("catch (x) { co_await }");\n}')
    code = code_of(sound)
    assert catch_blocks_with_co_await(code) == [] and task_parameters_by_reference(code) == []
