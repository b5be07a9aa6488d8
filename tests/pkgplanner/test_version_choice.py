"""Choosing one version for a package name and a specifier."""

from __future__ import annotations

import asyncio
import gc
import importlib.metadata
import json
import logging
import subprocess
import sys
import textwrap

import pytest

from qelvora_master.business_layer import pkgplanner
from qelvora_master.business_layer.packages.package_index_client import PackageIndexClient

LOGGER = "qelvora_master.business_layer.pkgplanner"


def logged(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


# (versions as the index lists them, specifier, chosen version, warning logged or None)
CHOICES = [
    (["0.9", "1.5", "1.9rc1", "2.0"], ">=1.0,<2.0", "1.5", None),
    (["1.0", "2.0b1", "1.5"], "   ", "1.5", None),
    (["1.0", "1.0.0"], ">=1", "1.0", None),
    (["1.0.0", "1.0"], ">=1", "1.0.0", None),
    (["2.00", "1.9"], ">=2", "2.00", None),
    (["latest", "1.2", "bogus!"], ">=1", "1.2", None),
    (["1.0", "1.0.post1", "1.0+local"], ">=1.0", "1.0.post1", None),
    (["3.0", "1.0", "2.0"], "!=3.0", "2.0", None),
    (["1.0rc1", "1.1.dev3"], ">=1.0a0", None, "No stable versions of {p} match specifier >=1.0a0"),
    (["1.0", "1.1"], ">=>1", "1.1", "Invalid version specifier '>=>1' for {p}: "),
    (["1.0rc1", "0.9rc2"], "", "1.0rc1", None),
    ([], ">=1", None, None),
]


@pytest.mark.parametrize("versions, spec, expected, warning", CHOICES)
async def test_resolve_best_version(index, make_planner, caplog, versions, spec, expected, warning):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    name = "choice-pkg"
    for v in versions:
        index.add(name, v)
    if not versions:
        index.set_page_status(name, 200)  # a project page without releases
    planner = make_planner()
    assert await planner._resolve_best_version(name, spec) == (expected, False)
    warnings = logged(caplog, logging.WARNING)
    if warning is None:
        assert warnings == []
    else:
        assert len(warnings) == 1 and warnings[0].startswith(warning.format(p=name))
    assert index.page_hits(name) == 1


# y: 1.0 and 2.0 yanked, 1.1 not; z: only 1.0, yanked. (package, specifier, choice)
YANKED = [
    ("y", "==1.0", "1.0"),
    ("y", "===1.0", "1.0"),
    ("y", "== 2.0", "2.0"),
    ("y", ">=1.0", "1.1"),
    ("y", "<1.1", None),
    ("y", "==2.*", None),
    ("y", "==1.0,<2", None),
    ("z", "==1.0", "1.0"),
    ("z", ">=1", None),
]


@pytest.mark.parametrize("name, spec, expected", YANKED)
async def test_a_yanked_release_is_chosen_only_when_pinned_exactly(index, make_planner, caplog, name, spec,
                                                                    expected):
    for version, yanked in (("1.0", True), ("1.1", False), ("2.0", True)):
        index.add("y", version, yanked=yanked)
    index.add("z", "1.0", yanked=True)
    planner = make_planner()
    assert await planner._resolve_best_version(name, spec) == (expected, False)
    pinned = [w for w in logged(caplog, logging.WARNING) if "is yanked" in w]
    if expected is not None and "=" in spec and "," not in spec and spec.lstrip("=").strip() == expected:
        assert pinned == [f"Package {name} {expected} is yanked; chosen because '{spec}' pins it exactly"]
    else:
        assert pinned == []
    assert index.page_hits(name) == 1


async def test_a_requirement_pinned_to_a_yanked_release_is_planned(index, make_planner):
    index.add("app", "1", requires=["y==1.0"])
    index.add("y", "1.0", yanked=True, requires=["leaf"])
    index.add("y", "1.1")
    index.add("leaf", "1")
    result = await make_planner().resolve([pkgplanner.PackageSpec("app", "1")])
    assert result.success and result.errors == [], result.errors
    assert {p.spec.name: p.spec.version for p in result.packages} == {"app": "1", "y": "1.0", "leaf": "1"}


async def test_missing_package_has_no_version(index, make_planner, caplog):
    planner = make_planner()
    assert await planner._resolve_best_version("nowhere", ">=1") == (None, False)
    assert await planner._get_latest_version("nowhere") is None
    assert await planner._get_all_versions("nowhere") is None


@pytest.mark.parametrize("spec", ["", ">=1", "==" + importlib.metadata.version("packaging")])
async def test_current_distribution_wins_without_asking_the_index(index, make_planner, caplog, spec):
    caplog.set_level(logging.INFO, logger=LOGGER)
    installed = importlib.metadata.version("packaging")
    planner = make_planner()
    assert await planner._resolve_best_version("packaging", spec, None) == (installed, True)
    assert logged(caplog, logging.INFO) == [f"Package packaging satisfied by current distribution: {installed}"]
    assert index.total_hits() == 0


async def test_distribution_that_misses_the_specifier_asks_the_index(index, make_planner):
    index.add("packaging", "0.1")
    planner = make_planner()
    assert await planner._resolve_best_version("packaging", "<1", None) == ("0.1", False)


async def test_latest_and_all_versions_keep_index_order_and_text(index, make_planner):
    for v in ["1.0", "3.0a1", "2.00", "2.0"]:
        index.add("order", v)
    planner = make_planner()
    assert await planner._get_all_versions("order") == ["1.0", "3.0a1", "2.00", "2.0"]
    assert await planner._get_latest_version("order") == "2.00"


class OddClient(PackageIndexClient):
    """An index client that breaks its promise about version lists."""

    answer: object = None

    async def get_versions(self, package_name):
        return self.answer


@pytest.mark.parametrize("answer, method", [
    (("1.0",), "_get_all_versions"),
    ({"1.0": 1}, "_resolve_best_version"),
    ([1.0], "_get_latest_version"),
])
async def test_wrong_version_lists_raise_type_error(monkeypatch, answer, method):
    monkeypatch.setattr(OddClient, "answer", answer)
    planner = pkgplanner.PkgPlanner({"package_index_url": "http://127.0.0.1:9/simple/"})
    planner.client = OddClient(None)
    args = ("odd", ">=0") if method == "_resolve_best_version" else ("odd",)
    with pytest.raises(TypeError):
        await getattr(planner, method)(*args)


@pytest.mark.parametrize("call", [
    lambda p: p._resolve_best_version(1, ">=1"),
    lambda p: p._resolve_best_version("a", None),
    lambda p: p._resolve_best_version("a", ">=1", "x"),
    lambda p: p._resolve_best_version("a", ">=1", ("x",)),
    lambda p: p._get_latest_version(None),
    lambda p: p._get_all_versions(b"a"),
    lambda p: p._normalize_name(None),
])
def test_argument_types_are_checked_before_any_work(index, call):
    planner = pkgplanner.PkgPlanner({"package_index_url": index.url})
    with pytest.raises(TypeError, match="incorrect type"):
        call(planner)
    assert index.total_hits() == 0


@pytest.mark.parametrize("name, expected", [
    ("Foo__Bar.baz", "foo-bar-baz"),
    ("A-_-B", "a-b"),
    ("_private", "-private"),
    ("trailing.", "trailing-"),
    ("Already-Normal", "already-normal"),
])
def test_normalize_name(name, expected):
    planner = pkgplanner.PkgPlanner({"package_index_url": "http://127.0.0.1:9/simple/"})
    assert planner._normalize_name(name) == expected


# Run in a child interpreter whose import system refuses the packaging library.
WITHOUT_PACKAGING = textwrap.dedent("""
    import asyncio, json, logging, sys

    class Block:
        def find_spec(self, name, path=None, target=None):
            if name == "packaging" or name.startswith("packaging."):
                raise ImportError("packaging is blocked here")

    sys.meta_path.insert(0, Block())
    from qelvora_master.business_layer import pkgplanner

    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append([record.levelname, record.getMessage()])
    pkgplanner.logger.addHandler(Keep())
    pkgplanner.logger.setLevel(logging.DEBUG)

    async def main():
        planner = pkgplanner.PkgPlanner({"package_index_url": sys.argv[1]})
        out = {"available": pkgplanner.PACKAGING_AVAILABLE,
               "names": [pkgplanner.Version, pkgplanner.SpecifierSet,
                         pkgplanner.InvalidVersion, pkgplanner.InvalidSpecifier]}
        for spec in ["==1.4.2", "  ==  2.0rc1  ", "==1.0,<2", ">=1.0"]:
            del records[:]
            out[spec] = [list(await planner._resolve_best_version("fallback", spec)), list(records)]
        out["latest"] = await planner._get_latest_version("fallback")
        await planner.client.aclose()
        return out

    print(json.dumps(asyncio.run(main())))
""")

FALLBACK_WARNING = ["WARNING", "packaging library not available, falling back to exact version matching"]


def test_fallback_without_the_packaging_library(index):
    for v in ["0.5rc1", "3.0", "1.0"]:
        index.add("fallback", v)
    child = subprocess.run([sys.executable, "-c", WITHOUT_PACKAGING, index.url],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout)
    assert out["available"] is False and out["names"] == [None] * 4
    assert out["==1.4.2"] == [["1.4.2", False], [FALLBACK_WARNING]]
    assert out["  ==  2.0rc1  "] == [["2.0rc1", False], [FALLBACK_WARNING]]
    assert out["==1.0,<2"] == [["1.0", False], [FALLBACK_WARNING]]
    assert out[">=1.0"] == [["0.5rc1", False],
                            [FALLBACK_WARNING, ["DEBUG", "Non-exact version spec '>=1.0' for fallback, using latest"]]]
    assert out["latest"] == "0.5rc1"
    # Exact pins never asked the index: one page fetch for ">=1.0", then the client's cache.
    assert index.page_hits("fallback") == 1


class CountingVersion(pkgplanner.Version):
    """The packaging library's Version, counting the parses made and the
    parsed versions still alive."""
    made = 0
    alive = 0

    def __init__(self, text):
        type(self).made += 1
        type(self).alive += 1
        super().__init__(text)

    def __del__(self):
        type(self).alive -= 1


class ListClient:
    """An index client double: fixed version lists and dependencies, one
    loop turn per answer."""

    def __init__(self, versions, requires):
        self.versions, self.requires = versions, requires

    async def get_versions(self, name):
        await asyncio.sleep(0)
        return list(self.versions.get(name, [])) or None

    async def get_dependencies(self, name, version):
        await asyncio.sleep(0)
        return [{"name": n, "version_spec": s} for n, s in self.requires.get(name, [])]

    def check_specifier_in_dist(self, name, spec, extras):
        return None


async def test_version_choices_keep_nothing_between_resolutions(monkeypatch):
    monkeypatch.setattr(pkgplanner, "Version", CountingVersion)
    big = [f"1.{i}" for i in range(500)]
    client = ListClient({"big": big}, {"A": [("big", ">=1.0")], "B": [("big", "<1.400")], "G": [("gone", ">=1")]})
    planner = pkgplanner.PkgPlanner({"package_index_url": "http://127.0.0.1:9/simple/"})
    await planner.client.aclose()
    planner.client = client
    specs = [pkgplanner.PackageSpec("A", "1"), pkgplanner.PackageSpec("B", "1")]

    result = await planner.resolve(specs)
    # Two choices from one list within a call: each entry parsed once.
    assert [(p.spec.name, p.spec.version) for p in result.packages] == [("A", "1"), ("B", "1"), ("big", "1.499")]
    assert CountingVersion.made == len(big)
    del result
    gc.collect()
    assert CountingVersion.alive == 0  # nothing parsed outlives the call
    await planner.resolve(specs)
    assert CountingVersion.made == 2 * len(big)
    gc.collect()
    assert CountingVersion.alive == 0

    # Calls running at once keep their own notes of unresolved dependencies.
    clean, failing = await asyncio.gather(planner.resolve(specs), planner.resolve([pkgplanner.PackageSpec("G", "1")]))
    assert clean.success and clean.errors == []
    assert failing.errors == ["No version of gone matches '>=1' (required by G==1)"]
    # Outside a resolution a choice keeps nothing either.
    before = CountingVersion.made
    assert await planner._resolve_best_version("big", ">=1.0") == ("1.499", False)
    assert await planner._resolve_best_version("big", ">=1.0") == ("1.499", False)
    assert CountingVersion.made - before >= 2 * len(big)
    gc.collect()
    assert CountingVersion.alive == 0
