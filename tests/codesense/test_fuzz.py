"""Seeded, bounded fuzz of the four queries with mangled editor texts and
positions anywhere: every answer keeps its shape, nothing raises."""

from __future__ import annotations

import json
import random

import pytest

ALPHABET = "abcxyz_ .,:()[]{}'\"\\#=\n\t\r\x00é€𝔘0123456789"
SEEDS = range(4)
ROUNDS = 40


def mangle(rng: random.Random, text: str) -> str:
    chars = list(text)
    for _ in range(rng.randint(1, 8)):
        at = rng.randint(0, len(chars))
        if rng.random() < 0.5 and chars:
            del chars[min(at, len(chars) - 1)]
        else:
            chars.insert(at, rng.choice(ALPHABET))
    return "".join(chars)


@pytest.mark.parametrize("seed", SEEDS)
def test_queries_on_mangled_texts(cs, workbook, seed):
    rng = random.Random(seed)
    sources = list(workbook.values()) + ["import qelvora\nqelvora.save_object(", "from . import (\n"]
    for _ in range(ROUNDS):
        code = mangle(rng, rng.choice(sources))
        lines = code.split("\n")
        line = rng.randint(-1, len(lines) + 1)
        column = rng.randint(-1, 1 + max(len(text) for text in lines))
        modules = {"utils": mangle(rng, workbook["utils"])} if rng.random() < 0.5 else None
        path = rng.choice([None, "", "main", "utils", "<editor>", "a/b.py"])

        result = cs.get_completions(code, line, column, path, modules)
        assert set(result) == {"completions", "error"}
        assert all(set(item) <= {"label", "kind", "insertText", "detail", "documentation"}
                   for item in result["completions"])
        result = cs.get_signature_help(code, line, column, path, modules)
        assert set(result) == {"signatures", "activeSignature", "activeParameter", "error"}
        result = cs.get_hover(code, line, column, path, modules)
        assert set(result) == {"contents", "error"}
        result = cs.get_diagnostics(code, rng.choice([None, "", "main"]))
        assert set(result) == {"diagnostics", "error"} and result["error"] is None
        assert all(m["severity"] in (4, 8) and m["startLineNumber"] >= 1 for m in result["diagnostics"])
        json.dumps(result)
