"""Seeded, bounded fuzz of what the index sends: every page and metadata
file either reads as versions and requirements or fails as PackageIndexError,
never as another exception."""

from __future__ import annotations

import json
import random

import pytest

from qelvora_master.business_layer.packages.package_index_client import PackageIndexClient, PackageIndexError

pytestmark = pytest.mark.python_only  # the index client is Python

SEED = 691
CASES = 150
JSON_TYPE = "application/vnd.pypi.simple.v1+json"
ATOMS = [None, True, 0, -1, 1.5, "", "x", "1.0", "a-1.0-py3-none-any.whl", [], {}, "../../etc", "é"]


def junk(rng: random.Random, depth: int = 0):
    roll = rng.random()
    if depth > 3 or roll < 0.4:
        return rng.choice(ATOMS)
    if roll < 0.7:
        return [junk(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {rng.choice(["files", "versions", "meta", "name", "filename", "url", "yanked", "core-metadata",
                        "sha256", "api-version", "hashes"]): junk(rng, depth + 1) for _ in range(rng.randint(0, 5))}


def page(rng: random.Random) -> bytes:
    good = {"meta": {"api-version": "1.1"}, "name": "a", "versions": ["1.0"],
            "files": [{"filename": "a-1.0-py3-none-any.whl", "url": "/files/a/a-1.0-py3-none-any.whl",
                       "core-metadata": True}]}
    roll = rng.random()
    if roll < 0.3:
        return json.dumps(junk(rng)).encode()
    if roll < 0.6:  # a good page with one part replaced
        key = rng.choice(list(good))
        good[key] = junk(rng)
        if rng.random() < 0.5:
            good["files"] = [junk(rng), *(good["files"] if isinstance(good["files"], list) else [])]
        return json.dumps(good).encode()
    body = json.dumps(good).encode()
    cut = rng.randint(0, len(body))
    return body[:cut] + bytes(rng.randint(0, 255) for _ in range(rng.randint(0, 8)))


def metadata(rng: random.Random) -> bytes:
    lines = [b"Metadata-Version: 2.1", b"Name: a", b"Version: 1.0"]
    pieces = [b"Requires-Dist: ", b"b>=1", b" ; ", b"extra == 'x'", b"[", b"]", b"(", b")", b"\xff\xfe",
              b"\n", b"\r\n ", b"==", b"c", b"python_version", b"<'3'", b":", b"\x00", "é".encode()]
    for _ in range(rng.randint(0, 6)):
        lines.append(b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 8))))
    return b"\n".join(lines) + b"\n"


@pytest.mark.parametrize("case", range(CASES))
async def test_index_answers_never_break_the_client(index, case):
    rng = random.Random(SEED * 1000 + case)
    index.raw["/simple/a/"] = (200, page(rng), rng.choice([JSON_TYPE, JSON_TYPE, "application/json", "text/html"]))
    index.raw["/files/a/a-1.0-py3-none-any.whl.metadata"] = (200, metadata(rng), "text/plain")
    client = PackageIndexClient({"package_index_url": index.url})
    try:
        try:
            versions = await client.get_versions("a")
        except PackageIndexError:
            versions = None
        assert versions is None or all(isinstance(v, str) for v in versions)
        try:
            requirements = await client.get_dependencies("a", "1.0")
        except PackageIndexError:
            requirements = []
        for req in requirements:
            assert set(req) == {"name", "version_spec", "markers", "extras"}
            assert all(isinstance(req[k], str) for k in ("name", "version_spec", "markers"))
    finally:
        await client.aclose()
