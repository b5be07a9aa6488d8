"""The resolution walk on small generated indexes."""

from __future__ import annotations

import asyncio
import collections
import gc
import importlib
import logging
import os
import time

import pytest

from qelvora_master.business_layer.pkgplanner import PackageSpec, PkgPlanner
from timing import GROWTH, SANITIZED, check_growth

LOGGER = "qelvora_master.business_layer.pkgplanner"


def logged(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def plan(result):
    """{name: (version, sorted source, is_direct)} in result order."""
    return {p.spec.name: (p.spec.version, sorted(p.source), p.is_direct) for p in result.packages}


async def test_empty_list(make_planner, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    result = await make_planner().resolve([])
    assert result.to_dict() == {"success": True, "packages": [], "conflicts": [], "errors": []}
    assert logged(caplog, logging.INFO) == ["Resolved 0 packages (0 direct, 0 dependencies)"]
    assert logged(caplog, logging.WARNING) == []


async def test_requested_list_repeats_and_spellings(index, make_planner, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    index.add("My_Pkg", "1.0")
    index.add("My_Pkg", "1.0.0")
    index.add("other", "2")
    result = await make_planner().resolve([
        PackageSpec("My_Pkg", "1.0"), PackageSpec("my-pkg", "1.0"), PackageSpec("other", "2"),
        PackageSpec("MY.PKG", "1.0.0"), PackageSpec("other", "2"),
    ])
    # Same name and version again leaves no trace; another spelling of the
    # version is another version, and the first one wins.
    assert plan(result) == {"My_Pkg": ("1.0", ["MY.PKG", "My_Pkg"], True), "other": ("2", ["other"], True)}
    assert result.conflicts == [{"package": "MY.PKG", "existing_version": "1.0",
                                 "requested_version": "1.0.0", "requested_by": "direct"}]
    assert result.success and result.errors == []
    assert logged(caplog, logging.WARNING) == [
        "Conflict: MY.PKG version 1.0.0 requested by direct, but version 1.0 already resolved. Using 1.0.",
        "Found 1 version conflicts"]
    assert logged(caplog, logging.INFO)[-1] == "Resolved 2 packages (2 direct, 0 dependencies)"


async def test_diamond_with_incompatible_pins_is_reported_as_a_conflict_only(index, make_planner, caplog):
    index.add("A", "1", requires=["C==1"])
    index.add("B", "1", requires=["C==2"])
    index.add("C", "1")
    index.add("C", "2")
    result = await make_planner().resolve([PackageSpec("A", "1"), PackageSpec("B", "1")])
    assert plan(result) == {"A": ("1", ["A"], True), "B": ("1", ["B"], True), "C": ("1", ["A", "B"], False)}
    assert result.conflicts == [{"package": "C", "existing_version": "1", "requested_version": "2",
                                 "requested_by": "B"}]
    # A conflict is reported once, in the conflicts, and leaves success alone.
    assert result.success is True and result.errors == []
    assert logged(caplog, logging.ERROR) == []


async def test_diamond_whose_winner_meets_every_specifier_succeeds(index, make_planner):
    index.add("A", "1", requires=["C<=2"])
    index.add("B", "1", requires=["C>=2"])
    for v in ["1.0", "2.0", "2.5"]:
        index.add("C", v)
    result = await make_planner().resolve([PackageSpec("A", "1"), PackageSpec("B", "1")])
    assert plan(result)["C"] == ("2.0", ["A", "B"], False)
    assert result.conflicts == [{"package": "C", "existing_version": "2.0", "requested_version": "2.5",
                                 "requested_by": "B"}]
    assert result.success and result.errors == []


async def test_shared_dependency_is_expanded_once(index, make_planner):
    index.add("A", "1", requires=["C==1"])
    index.add("B", "1", requires=["C==1"])
    index.add("C", "1", requires=["D"])
    index.add("D", "1")
    result = await make_planner().resolve([PackageSpec("A", "1"), PackageSpec("B", "1")])
    assert plan(result) == {"A": ("1", ["A"], True), "B": ("1", ["B"], True),
                            "C": ("1", ["A"], False), "D": ("1", ["A"], False)}
    assert result.conflicts == [] and result.success
    assert index.hits["/files/c/c-1-py3-none-any.whl.metadata"] == 1


async def test_requester_is_the_requested_package_at_any_depth_and_order_is_breadth_first(index, make_planner):
    index.add("top", "1", requires=["mid1", "mid2"])
    index.add("mid1", "1", requires=["leaf"])
    index.add("mid2", "1")
    index.add("leaf", "1")
    index.add("second", "1")
    result = await make_planner().resolve([PackageSpec("top", "1"), PackageSpec("second", "1")])
    assert list(plan(result)) == ["top", "second", "mid1", "mid2", "leaf"]
    assert plan(result)["leaf"] == ("1", ["top"], False)


async def test_cycle_ends(index, make_planner):
    index.add("A", "1", requires=["B"])
    index.add("B", "1", requires=["A==1"])
    result = await make_planner().resolve([PackageSpec("A", "1")])
    assert plan(result) == {"A": ("1", ["A"], True), "B": ("1", ["A"], False)}
    assert result.success and result.conflicts == []


async def test_from_dist_spec_is_listed_but_not_expanded(index, make_planner):
    index.add("A", "1", requires=["B"])
    index.add("B", "1")
    result = await make_planner().resolve([PackageSpec("A", "1", from_dist=True)])
    assert plan(result) == {"A": ("1", ["A"], True)}
    assert result.packages[0].to_dict()["from_dist"] is True
    assert index.total_hits() == 0


async def test_extras_and_markers(index, make_planner):
    index.add("A", "1", extras=["x", "y"], requires=[
        "with-x; extra == 'x'",
        "with-y; extra == 'y'",
        "old-python; python_version < '3'",
        "not-here; sys_platform == 'no-such-platform'",
        "plain",
    ])
    for name in ["with-x", "with-y", "old-python", "plain"]:
        index.add(name, "1")
    result = await make_planner().resolve([PackageSpec("A", "1", ["x"])])
    # The extra that was asked for counts; other conditions are not evaluated,
    # and a dependency that does not apply here and has no version is dropped.
    assert list(plan(result)) == ["A", "with-x", "old-python", "plain"]
    assert result.success and result.errors == []


async def test_dependency_without_a_version_fails_the_plan(index, make_planner, caplog):
    index.add("A", "1", requires=["gone>=5", "present"])
    index.add("gone", "1.0")
    index.add("present", "1")
    result = await make_planner().resolve([PackageSpec("A", "1")])
    assert list(plan(result)) == ["A", "present"]
    assert result.errors == ["No version of gone matches '>=5' (required by A==1)"]
    assert result.success is False
    assert "No version of gone matches '>=5' (required by A==1)" in logged(caplog, logging.ERROR)


@pytest.mark.parametrize("requested, listed, requires, errors", [
    # A pre-release pinned directly and by a dependent: the index offers no
    # stable version for the pin, but the plan holds the one it names.
    pytest.param([PackageSpec("C", "2.0rc1")], {"C": ["1.0", "2.0rc1"]}, {"A": ["C==2.0rc1"]}, [],
                 id="pre-release-pinned-directly"),
    # A package the index does not list, requested directly from the current distribution.
    pytest.param([PackageSpec("unlisted", "1.0", from_dist=True)], {}, {"A": ["unlisted>=1"]}, [],
                 id="unlisted-requested"),
    # Planned later through another dependent at a version that fits.
    pytest.param([PackageSpec("B", "1")], {"E": ["2.0rc1"]}, {"A": ["E>=1.5"], "B": ["E"]}, [],
                 id="planned-later-through-another"),
    # Planned, but at a version the specifier refuses: still an error.
    pytest.param([PackageSpec("gone", "1.0")], {"gone": ["1.0"]}, {"A": ["gone>=5"]},
                 ["No version of gone matches '>=5' (required by A==1)"], id="planned-at-a-refused-version"),
])
async def test_no_version_is_an_error_only_without_a_fitting_planned_package(index, make_planner, requested, listed,
                                                                             requires, errors):
    for name, versions in listed.items():
        for v in versions:
            index.add(name, v)
    for name, lines in requires.items():
        index.add(name, "1", requires=lines)
    result = await make_planner().resolve([PackageSpec("A", "1"), *requested])
    assert result.errors == errors
    assert result.success is (not errors)


async def test_index_failure_for_one_package(index, make_planner, cache, caplog):
    index.add("A", "1", requires=["B", "C"])
    index.add("B", "1.0", requires=["never"], metadata_status=500)
    index.add("C", "1", requires=["D"])
    index.add("D", "1")
    cached_b = cache.add_package("B", "1.0")
    result = await make_planner(cache).resolve([PackageSpec("A", "1")])
    assert list(plan(result)) == ["A", "B", "C", "D"]
    assert result.packages[1].path == cached_b
    url = index.url.replace("/simple/", "/files/b/b-1.0-py3-none-any.whl.metadata")
    assert result.errors == [f"Failed to fetch dependencies for B==1.0: package index answered 500 for {url}"]
    assert result.success is False
    assert logged(caplog, logging.ERROR) == result.errors


async def test_failed_version_choice_fails_the_expanding_package(index, make_planner):
    index.add("A", "1", requires=["B", "C"])
    index.add("B", "1")
    index.set_page_status("C", 503)
    result = await make_planner().resolve([PackageSpec("A", "1")])
    # None of A's dependencies is queued: its expansion failed as a whole.
    assert list(plan(result)) == ["A"]
    assert len(result.errors) == 1 and result.errors[0].startswith("Failed to fetch dependencies for A==1: ")
    assert "answered 503" in result.errors[0]


async def test_package_cache_paths(index, make_planner, cache):
    index.add("A", "1", extras=["y", "x"], requires=["B"])
    index.add("B", "1")
    with_extras = cache.add_package("a", "1", "x,y")
    cache.add_package("a", "1")
    result = await make_planner(cache).resolve([PackageSpec("A", "1", ["y", "x"])])
    assert [(p.spec.name, p.path) for p in result.packages] == [("A", with_extras), ("B", None)]


@pytest.mark.parametrize("name, version, extras_key", [
    ("a", "1.0\n", ""), ("a\n", "1.0", ""), ("a", "1.0", "x\n"), ("a", "../1", ""), ("a", "1.0", "x/y"),
])
def test_package_cache_refuses_what_is_not_a_whole_name(cache, name, version, extras_key):
    with pytest.raises(ValueError, match="not a cacheable package"):
        cache.add_package(name, version, extras_key)
    assert cache.get_cached_package(name, version, extras_key) is None
    assert not os.path.exists(cache.root) or os.listdir(cache.root) == []


async def test_extras_asked_for_later_are_walked(index, make_planner, cache):
    index.add("A", "1", requires=["C"])
    index.add("B", "1", requires=["C[fast,small]"])
    index.add("C", "1", extras=["fast", "small"], requires=["base", "speedup; extra == 'fast'",
                                                            "tiny; extra == 'small'"])
    for name in ["base", "speedup", "tiny"]:
        index.add(name, "1")
    with_fast = cache.add_package("C", "1", "fast,small")
    result = await make_planner(cache).resolve([PackageSpec("A", "1"), PackageSpec("B", "1")])
    assert list(plan(result)) == ["A", "B", "C", "base", "speedup", "tiny"]
    c = result.packages[2]
    assert (c.spec.extras, c.path) == (["fast", "small"], with_fast)
    assert plan(result)["speedup"] == ("1", ["B"], False)
    assert result.success and result.conflicts == []
    # The extras' dependencies come from the metadata already fetched.
    assert index.hits["/files/c/c-1-py3-none-any.whl.metadata"] == 1


async def test_extras_asked_for_at_a_losing_version_are_walked_on_the_winner(index, make_planner):
    index.add("A", "1", requires=["C==1"])
    index.add("B", "1", requires=["C[fast]>=1"])
    for v in ["1", "2"]:
        index.add("C", v, extras=["fast"], requires=["speedup; extra == 'fast'"])
    index.add("speedup", "1")
    result = await make_planner().resolve([PackageSpec("A", "1"), PackageSpec("B", "1")])
    assert plan(result)["C"] == ("1", ["A", "B"], False)
    assert result.packages[2].spec.extras == ["fast"]
    assert "speedup" in plan(result)
    assert result.conflicts[0]["requested_version"] == "2"
    assert result.success


async def test_requested_spec_is_not_changed_by_widened_extras(index, make_planner):
    index.add("A", "1", extras=["x"], requires=["X; extra == 'x'"])
    index.add("X", "1")
    first = PackageSpec("A", "1")
    result = await make_planner().resolve([first, PackageSpec("a", "1", ["x"])])
    assert first.extras == [] and result.packages[0].spec.extras == ["x"]
    assert list(plan(result)) == ["A", "X"]


async def test_errors_outside_the_expansion_end_the_walk(index, make_planner):
    class BrokenCache:
        def get_cached_package(self, name, version, extras_key):
            raise OSError("cache unreadable")

    index.add("A", "1")
    with pytest.raises(OSError, match="cache unreadable"):
        await make_planner(BrokenCache()).resolve([PackageSpec("A", "1")])


async def test_specs_with_wrong_field_types_fail_their_own_expansion(index, make_planner):
    index.add("A", "1")
    result = await make_planner().resolve([PackageSpec("A", "1"), PackageSpec("B", "1", "x")])
    assert result.errors == ["Failed to fetch dependencies for B==1: Argument 'extras' has incorrect type "
                             "(expected list, got str)"]
    assert list(plan(result)) == ["A", "B"]


@pytest.mark.parametrize("specs", [None, (PackageSpec("a", "1"),), type("L", (list,), {})()])
def test_resolve_takes_only_a_list(specs):
    planner = PkgPlanner({"package_index_url": "http://127.0.0.1:9/simple/"})
    with pytest.raises(TypeError, match="'package_specs'"):
        planner.resolve(specs)


async def test_get_package_dependencies(index, make_planner):
    index.add("A", "1", extras=["x"], requires=["B>=1; extra == 'x'", "C[y]"])
    index.add("B", "1")
    index.add("C", "2")
    planner = make_planner()
    assert await planner.get_package_dependencies("A", "1", ["x"]) == [
        PackageSpec("B", "1"), PackageSpec("C", "2", ["y"])]
    assert await planner.get_package_dependencies("A", "1") == [PackageSpec("C", "2", ["y"])]
    hits = index.total_hits()
    assert await planner.get_package_dependencies("A", "1", None, from_dist=1) == []
    assert index.total_hits() == hits
    with pytest.raises(TypeError, match="'version'"):
        planner.get_package_dependencies("A", 1)


async def test_concurrent_resolutions_share_the_index_requests(index, make_planner):
    index.add("A", "1", requires=["B", "C"])
    index.add("B", "1", requires=["C"])
    index.add("C", "1")
    planner = make_planner()
    first, second = await asyncio.gather(planner.resolve([PackageSpec("A", "1")]),
                                         planner.resolve([PackageSpec("A", "1")]))
    assert plan(first) == plan(second) and len(first.packages) == 3
    assert all(n == 1 for n in index.hits.values()), index.hits


async def test_a_version_already_refused_is_reported_once(index, make_planner):
    # B's loose requirement picks C 2 first: the conflict record. D's picks
    # the same C 2 again: a version already met leaves no second trace.
    index.add("A", "1", requires=["C==1"])
    index.add("B", "1", requires=["C>=1", "D"])
    index.add("D", "1", requires=["C>=2"])
    for v in ["1", "2"]:
        index.add("C", v)
    result = await make_planner().resolve([PackageSpec("A", "1"), PackageSpec("B", "1")])
    assert result.conflicts == [{"package": "C", "existing_version": "1", "requested_version": "2",
                                 "requested_by": "B"}]
    assert result.success is True and result.errors == []


async def test_cancellation_ends_the_walk_and_is_not_recorded(index, make_planner):
    index.add("A", "1", requires=["B"])
    index.add("B", "1")
    index.delay = 0.2
    task = asyncio.ensure_future(make_planner().resolve([PackageSpec("A", "1")]))
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)


@pytest.fixture
def installed(tmp_path, monkeypatch):
    """installed(name, version, metadata_lines): a distribution's metadata
    folder on sys.path, as an installed package leaves it."""
    site = tmp_path / "site"
    site.mkdir()
    monkeypatch.syspath_prepend(str(site))

    def install(name, version, lines=()):
        info = site / f"{name}-{version}.dist-info"
        info.mkdir()
        (info / "METADATA").write_text("\n".join(
            ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}", *lines]) + "\n")
        importlib.invalidate_caches()
    return install


# Installed: cpkg 3.0 without what its extra x needs (xdep); its extra y
# needs only what is installed (packaging).
CPKG = ["Provides-Extra: x", "Provides-Extra: y", "Requires-Dist: cbase", "Requires-Dist: xdep>=1; extra == 'x'",
        "Requires-Dist: packaging; extra == 'y'", "Requires-Dist: zdep; extra == 'z'"]


@pytest.mark.parametrize("requested, on_index", [
    (["A", "B"], "other-version"),  # the plan took cpkg from the installation; the index lacks that version
    (["A", "B"], "absent"),         # the index lacks cpkg altogether
    (["B"], "absent"),              # only the installation offers cpkg, asked with extras
])
async def test_extras_of_an_installed_package_are_read_from_its_metadata(index, make_planner, installed, requested,
                                                                         on_index):
    installed("cpkg", "3.0", CPKG)
    index.add("A", "1", requires=["cpkg"])
    index.add("B", "1", requires=["cpkg[x,y]>=1"])
    if on_index == "other-version":  # what the index says of cpkg is never read
        index.add("cpkg", "1.0", extras=["x"], requires=["cbase", "other; extra == 'x'"])
    index.add("xdep", "1")
    planner = make_planner()
    result = await planner.resolve([PackageSpec(name, "1") for name in requested])
    assert result.success and result.errors == [], result.errors
    got = plan(result)
    assert got.pop("xdep") == ("1", ["B"], False)
    assert got["cpkg"][0] == "3.0" and set(got) == {*requested, "cpkg"}  # nor packaging, served as installed
    cpkg = next(p.spec for p in result.packages if p.spec.name == "cpkg")
    assert (cpkg.extras, cpkg.from_dist) == (["x", "y"], True)
    assert not [path for path in index.hits if path.startswith("/files/cpkg/")]


async def test_extras_that_cannot_be_read_are_an_error_and_not_listed(index, make_planner):
    # The client says cpkg 1 is installed, but this interpreter has no such
    # distribution: its extras cannot be read, and the index is not asked.
    index.add("A", "1", requires=["cpkg"])
    index.add("B", "1", requires=["cpkg[x]"])
    index.add("cpkg", "1", extras=["x"], requires=["cbase", "xdep; extra == 'x'"])
    index.add("xdep", "1")
    planner = make_planner()
    planner.client.check_specifier_in_dist = lambda name, spec, extras: "1" if name == "cpkg" and not extras else None
    result = await planner.resolve([PackageSpec("A", "1"), PackageSpec("B", "1")])
    assert result.errors == ["Failed to fetch dependencies for cpkg==1: cpkg is not installed in this interpreter"]
    assert not result.success and "xdep" not in plan(result)
    cpkg = next(p.spec for p in result.packages if p.spec.name == "cpkg")
    assert (cpkg.extras, cpkg.from_dist) == ([], True)
    assert not [path for path in index.hits if path.startswith("/files/cpkg/")]


async def test_resolve_expands_through_the_planners_own_get_package_dependencies(index, make_planner):
    calls = []

    class Planner(PkgPlanner):
        async def get_package_dependencies(self, package_name, version, extras=None, from_dist=False):
            calls.append((package_name, version, extras, from_dist))
            return [PackageSpec(f"{package_name}-dep", "1", ["x"])] if package_name == "A" else []

    planner = Planner({"package_index_url": index.url})
    try:
        result = await planner.resolve([PackageSpec("A", "1"), PackageSpec("B", "2", from_dist=True)])
    finally:
        await planner.client.aclose()
    assert plan(result) == {"A": ("1", ["A"], True), "B": ("2", ["B"], True), "A-dep": ("1", ["A"], False)}
    assert calls == [("A", "1", [], False), ("B", "2", [], True), ("A-dep", "1", ["x"], False)]
    assert index.total_hits() == 0

    # A double put on one planner, taking from_dist by keyword only; also for
    # the extras that reach a planned package later (with them, less without).
    answers = {("A", ()): [PackageSpec("C", "1")], ("B", ()): [PackageSpec("C", "1", ["x"])],
               ("C", ()): [PackageSpec("D", "1")], ("C", ("x",)): [PackageSpec("D", "1"), PackageSpec("X", "1")]}
    seen = []

    async def double(package_name, version, extras, *, from_dist):
        seen.append((package_name, tuple(extras)))
        return answers.get((package_name, tuple(extras)), [])

    planner = make_planner()
    planner.get_package_dependencies = double
    result = await planner.resolve([PackageSpec("A", "1"), PackageSpec("B", "1")])
    assert plan(result) == {"A": ("1", ["A"], True), "B": ("1", ["B"], True), "C": ("1", ["A"], False),
                            "D": ("1", ["A"], False), "X": ("1", ["B"], False)}
    assert seen == [("A", ()), ("B", ()), ("C", ()), ("C", ()), ("C", ("x",)), ("D", ()), ("X", ())]
    assert index.total_hits() == 0


def chained_extras(index, name, n):
    """One release of `name` where extra e0 needs name[e1], which needs name[e2], ..., four of them also
    needing a package of their own. (request, the plan's names, the extras planned, the choices made)."""
    parts = [f"{name}-part{k}" for k in range(0, n, n // 4)]
    requires = [f"{name}[e{k + 1}]; extra == 'e{k}'" for k in range(n - 1)]
    requires += [f"{part}; extra == 'e{k}'" for part, k in zip(parts, range(0, n, n // 4))]
    index.add(name, "1", extras=[f"e{k}" for k in range(n)], requires=requires)
    for part in parts:
        index.add(part, "1")
    return PackageSpec(name, "1", ["e0"]), [name, *parts], (name, [f"e{k}" for k in range(n)]), n - 1 + 4


def wide_extras(index, name, n):
    """One release of `name` asking for another package with each of its n extras, one at a time, each extra
    needing a third package."""
    index.add(name, "1", requires=[f"{name}-x[e{k}]" for k in range(n)])
    index.add(f"{name}-x", "1", extras=[f"e{k}" for k in range(n)],
              requires=[f"{name}-y; extra == 'e{k}'" for k in range(n)])
    index.add(f"{name}-y", "1")
    return (PackageSpec(name, "1"), [name, f"{name}-x", f"{name}-y"], (f"{name}-x", [f"e{k}" for k in range(n)]),
            2 * n)


@pytest.mark.timed
@pytest.mark.parametrize("shape", [chained_extras, wide_extras])
async def test_extras_added_one_by_one_are_each_expanded_once(index, make_planner, shape):
    sizes = {"alpha": 800, "beta": 800 * GROWTH}
    shapes = {name: shape(index, name, n) for name, n in sizes.items()}
    planner = make_planner()
    choices = collections.Counter()
    choose = planner._resolve_best_version

    async def counting(package_name, version_spec, extras=None):
        choices[package_name] += 1
        return await choose(package_name, version_spec, extras)

    async def resolve(name):
        request, names, (widened, extras), chosen = shapes[name]
        choices.clear()
        result = await planner.resolve([request])
        assert result.success and result.errors == [] and result.conflicts == []
        assert [p.spec.name for p in result.packages] == names
        assert next(p.spec.extras for p in result.packages if p.spec.name == widened) == extras
        # Each requirement chosen once, as its package's expansion for its extra meets it.
        assert sum(choices.values()) == chosen

    planner._resolve_best_version = counting
    for name in sizes:
        await resolve(name)  # the pages read and parsed first
    # The loop thread's CPU time over GROWTH walks of the small one and one of
    # the grown one (batches a linear walk spends as long on, that a busy
    # machine slows alike: see timing.growth_ratio), the least of five of
    # each, taken in turns. (Under the sanitizers no bound holds: one of each
    # walks the same code.)
    walks = {"alpha": GROWTH, "beta": 1}
    spent = dict.fromkeys(sizes, float("inf"))
    gc.collect()
    gc.disable()
    try:
        for _ in range(1 if SANITIZED else 5):
            for name in sizes:
                start = time.thread_time()
                for _ in range(walks[name]):
                    await resolve(name)
                spent[name] = min(spent[name], (time.thread_time() - start) * GROWTH / walks[name])
    finally:
        gc.enable()
    check_growth(spent["alpha"], spent["beta"], shape.__name__)
