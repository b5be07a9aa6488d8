"""Rules of the native code that the compiler does not enforce, read from the
sources: no co_await inside a catch block (the exception is gone once the
coroutine suspends), coroutine parameters by value (a reference or a view
dangles once the caller's frame moves on), no conditional operator in a
co_await or co_return statement (see below), and PyErr_Fetch only in the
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


def matching(code, i, step):
    """The index of the bracket that closes (step 1) or opens (step -1) the
    one at ``i``."""
    depth = 0
    while 0 <= i < len(code):
        if code[i] in "([{":
            depth += step
        elif code[i] in ")]}":
            depth -= step
        if depth == 0:
            return i
        i += step
    return i


CONTROL_HEAD = re.compile(r"\s*(?:(?:else|do)\b|(?:if|while|for|switch)\s*(?:constexpr\s*)?(?=\())")


def statement_at(code, at):
    """Start and end of the full-expression that holds the keyword at ``at``:
    its statement without a leading if/else/while/for/switch/do head, or the
    head's parentheses when the keyword is inside them."""
    i = at
    while i > 0:
        c = code[i - 1]
        if c in ")]":
            i = matching(code, i - 1, -1)
            continue
        if c == "(" and re.search(r"\b(?:if|while|for|switch)\s*(?:constexpr\s*)?$", code[max(0, i - 40):i - 1]):
            return i, matching(code, i - 1, 1)
        if c in ";{}":
            break
        i -= 1
    start = i
    while m := CONTROL_HEAD.match(code, start):
        start = m.end()
        if code[start:start + 1] == "(":
            start = matching(code, start, 1) + 1
    end = start
    while end < len(code) and code[end] not in ";)]}":
        end = matching(code, end, 1) + 1 if code[end] in "([{" else end + 1
    return start, end


def without_function_bodies(text):
    """``text`` without the brace blocks that hold statements (lambda bodies:
    their temporaries are not the coroutine's)."""
    out, i = [], 0
    while (j := text.find("{", i)) >= 0:
        k = matching(text, j, 1)
        out.append(text[i:j])
        if ";" not in text[j:k]:
            out.append(text[j:k + 1])
        i = k + 1
    out.append(text[i:])
    return "".join(out)


def conditionals_in_co_statements(code):
    """A conditional operator (?:) in a co_await, co_yield or co_return
    statement of a coroutine body. GCC 12 destroys a temporary of such a
    conditional expression twice (a py::str there is released twice and the
    interpreter's allocator is corrupted); name the value in a local first."""
    found, seen = [], set()
    for m in re.finditer(r"\bco_(?:await|yield|return)\b", code):
        span = statement_at(code, m.start())
        if span in seen:
            continue
        seen.add(span)
        if "?" in without_function_bodies(code[span[0]:span[1]]):
            found.append(code.count("\n", 0, m.start()) + 1)
    return found


def fetches_outside_compat(path, code):
    if path == COMPAT_HEADER:
        return []
    return [code.count("\n", 0, m.start()) + 1 for m in re.finditer(r"\bPyErr_Fetch\b", code)]


@pytest.mark.parametrize("rule, check", [
    ("co_await inside a catch block", lambda path, code: catch_blocks_with_co_await(code)),
    ("Task parameter by reference or view", lambda path, code: task_parameters_by_reference(code)),
    ("conditional operator in a co_await or co_return statement",
     lambda path, code: conditionals_in_co_statements(code)),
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
    ("Task<void> f(bool c) { co_await g(c ? py::str(\"a\") : py::str(\"b\")); }", conditionals_in_co_statements),
    ("Task<void> f(bool c) { co_await send(r, line(r,\n    c ? a.format(1) : b)); }", conditionals_in_co_statements),
    ("Task<py::object> f(bool c) { co_return c ? py::str(x) : py::none(); }", conditionals_in_co_statements),
    ("Task<void> f(bool c) { py::object v = c ? a : co_await g(); }", conditionals_in_co_statements),
    ("Task<void> f(bool c) { send(co_await g(), 1).attr(c ? a : b); }", conditionals_in_co_statements),
    ("Task<void> f(bool c) { if (co_await g(c ? a : b)) h(); }", conditionals_in_co_statements),
    ("Task<void> f(bool c) { if (x) g(); else if (y) co_return c ? a : b; }", conditionals_in_co_statements),
])
def test_the_rules_see_a_broken_source(source, rule):
    assert rule(code_of(source)) == [1]


def test_the_rules_pass_sound_sources():
    sound = ('Task<void> f(py::object x, std::vector<int> v) {\n'
             '    std::exception_ptr failure;\n'
             '    try { g(); } catch (...) { failure = std::current_exception(); }  // co_await later\n'
             '    co_await h("catch (x) { co_await }");\n'
             '    py::str line = x ? py::str("a") : py::str("b");\n'
             '    co_await send(line, "a ? b : c");\n'
             '    if (x ? v.empty() : true) co_return;\n'
             '    co_await run(x, [v] { return v.empty() ? 1 : 2; });\n'
             '    for (int i = v.empty() ? 0 : 1; i < 3; ++i) co_await h(i);\n}')
    code = code_of(sound)
    assert catch_blocks_with_co_await(code) == [] and task_parameters_by_reference(code) == []
    assert conditionals_in_co_statements(code) == []
