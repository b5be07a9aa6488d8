"""What reading outside text costs the index client: every page and metadata
file is read in time linear in its size (timing.py), and a 1 MB hostile one
of each shape never holds the event loop for long; what the client keeps of
pages it has read goes at their ttl and at aclose(), and what the module
keeps of their texts is bounded."""

from __future__ import annotations

import asyncio
import functools
import gc
import json
import os
import time

import pytest

from qelvora_master.business_layer.packages import package_index_client as pic
from qelvora_master.business_layer.packages.package_index_client import PackageIndexClient

from index_server import SIMPLE_JSON
from timing import assert_linear, cpu_time, plain_build_only, worst_stall

pytestmark = pytest.mark.python_only  # the index client is Python

URL = "http://127.0.0.1:1/simple/hostile/"
# Stalls of the loop are counted in wall-clock time where a worker thread
# reads: while it holds the interpreter the loop's thread waits, spending
# no CPU time of its own.
wall_clock = time.perf_counter
MB = 1024 * 1024


def only(url: str, **settings) -> dict:
    return {"package_index_url": url, "package_extra_index_urls": [], "package_find_links": [], **settings}


def json_page(files: list[dict], versions: list[str] | None = None, **more) -> bytes:
    page = {"meta": {"api-version": "1.1"}, "name": "hostile", "files": files, **more}
    if versions is not None:
        page["versions"] = versions
    return json.dumps(page).encode()


def wheel(name: str, **more) -> dict:
    return {"filename": name, "url": f"/files/{name}", "hashes": {}, **more}


def dotted(prefix: str, n: int) -> str:
    return ".".join(f"{prefix}{i}" for i in range(n))


# Each shape: n -> (form, body). The forms: "json" and "html" are pages of
# the project "hostile"; "metadata" is the core metadata of hostile 1.0.
SHAPES = {
    "long tag fields": lambda n: ("json", json_page([wheel(
        f"hostile-1.{k}-{dotted('cp', n)}-{dotted('abi', n)}-{dotted('plat', n)}.whl") for k in range(16)])),
    "long file names": lambda n: ("json", json_page([
        wheel("hostile-1.0" + ".0" * n + "-py3-none-any.whl"),
        wheel("hostile" + "-x" * n + "-1.0.tar.gz"),
        wheel("hostile-1.0-" + "py3." * n + "py3-none-any.whl")])),
    # listed as 1.i, the files spelled 1.i.0: each is found by its value
    "many versions": lambda n: ("json", json_page(
        [wheel(f"hostile-1.{i}.0-py3-none-any.whl") for i in range(n)], [f"1.{i}" for i in range(n)])),
    "many files per version": lambda n: ("json", json_page(
        [wheel(f"hostile-1.0-py3-none-manylinux_{i}_x86_64.whl") for i in range(n)])),
    "long requires-python": lambda n: ("json", json_page([wheel(
        "hostile-1.0-py3-none-any.whl", **{"requires-python": ",".join(f">=3.{i % 7}" for i in range(n))})])),
    "many distinct requires-python": lambda n: ("json", json_page([wheel(
        f"hostile-1.{i}-py3-none-any.whl", **{"requires-python": f">=3.{i % 5},!=3.{i}.*"}) for i in range(n)])),
    # A long list inside a value, at the depths a sliced decoder may stop at:
    # the standard decoder holds the interpreter for all of it at once.
    "a long list nested in a value": lambda n: ("json", json_page(
        [wheel("hostile-1.0-py3-none-any.whl")], extra={"data": [[]] * n})),
    "a long list nested in a file": lambda n: ("json", json_page(
        [wheel("hostile-1.0-py3-none-any.whl", data=[[0, {}]] * n)])),
    "a long list nested deep": lambda n: ("json", json_page(
        [wheel("hostile-1.0-py3-none-any.whl", data={"a": [[[[{"b": [[[[[]] * n]]]}]]]]})])),
    "many links": lambda n: ("html", "".join(
        f'<a href="/f/hostile-1.{i}.tar.gz" data-requires-python="&gt;=3.{i % 5}">x</a>\n'
        for i in range(n)).encode()),
    "long attribute values": lambda n: ("html", (
        '<a href="/f/hostile-1.0.tar.gz#sha256=' + "0" * n + '" data-requires-python="'
        + "&gt;=3.0," * n + '&gt;=3" title="' + "&amp;x" * n + '">x</a><a href=/f/hostile-2.0.tar.gz x='
        + "y" * n + ">y</a>").encode()),
    "many Requires-Dist lines": lambda n: ("metadata", (
        "Metadata-Version: 2.1\nName: hostile\nVersion: 1.0\n" + "".join(
            f'Requires-Dist: dep{i % 50} (>=1.{i}) ; extra == "e{i}"\n' for i in range(n))).encode()),
}


def read(form: str, body: bytes):
    """What the client does with such a text once it has it."""
    if form == "metadata":
        return pic._requirements(body, "metadata", "hostile==1.0")
    sources = [pic._json_page(body, URL) if form == "json" else pic._html_page(body, URL)]
    return pic._project(sources, "hostile")


def forget_texts() -> None:
    """Empties the module's caches of page texts: each run reads them afresh."""
    for cache in (pic._PYTHON_FITS, pic._RANKS):
        getattr(cache, "cache_clear", getattr(cache, "clear", None))()


def read_afresh(text: tuple[str, bytes]):
    forget_texts()
    return read(*text)


@pytest.mark.timed
@plain_build_only
@pytest.mark.parametrize("shape", SHAPES)
def test_reading_is_linear_in_the_size_of_the_text(shape):
    # The size grows until a reading takes a few milliseconds, ten times
    # what reading the smallest text costs: then the texts at n and
    # GROWTH * n are still small enough to sit in the same cache, and are
    # read in batches long enough to time.
    n = 4
    while min(cpu_time(lambda: read_afresh(SHAPES[shape](n))) for _ in range(3)) < 0.004:
        n *= 2
    assert_linear(read_afresh, SHAPES[shape], n, f"{shape}: n={n}")


def megabytes_of(shape: str, size: int = 1) -> tuple[str, bytes]:
    probe = 1000
    n = probe * size * MB // len(SHAPES[shape](probe)[1])
    form, body = SHAPES[shape](n)
    assert size * MB * 0.8 < len(body) < size * MB * 1.25
    return form, body


@pytest.mark.timed
@plain_build_only
@pytest.mark.parametrize("shape", SHAPES)
async def test_a_megabyte_of_hostile_text_does_not_stall_the_event_loop(index, shape):
    await assert_read_without_stalls(index, shape, *megabytes_of(shape))


NESTED = [shape for shape in SHAPES if "nested" in shape]


@pytest.mark.timed
@plain_build_only
@pytest.mark.parametrize("shape", NESTED)
async def test_a_long_list_nested_in_a_page_does_not_stall_the_event_loop(index, shape):
    # Four megabytes of it: decoded at once, it holds the interpreter for
    # well over 50 ms.
    await assert_read_without_stalls(index, shape, *megabytes_of(shape, 4))


async def assert_read_without_stalls(index, shape: str, form: str, body: bytes) -> None:
    if form == "metadata":
        index.raw["/simple/hostile/"] = (200, json_page([wheel("hostile-1.0-py3-none-any.whl",
                                                               **{"core-metadata": True})]), SIMPLE_JSON)
        index.raw["/files/hostile-1.0-py3-none-any.whl.metadata"] = (200, body, "text/plain")
    else:
        index.raw["/simple/hostile/"] = (200, body, SIMPLE_JSON if form == "json" else "text/html")
    stalls = []
    for _ in range(3):  # the least of three runs
        forget_texts()
        client = PackageIndexClient(only(index.url))
        try:
            if form == "metadata":
                async def work():
                    client.prefetch_dependencies("hostile", "1.0", ["e1", "e7"])  # their pages start too
                    assert len(await client.get_dependencies("hostile", "1.0")) > 10_000
                    for _ in range(200):
                        if index.page_hits("dep1") and index.page_hits("dep7"):
                            break
                        await asyncio.sleep(0.01)
                    assert index.page_hits("dep1") and index.page_hits("dep7") and not index.page_hits("dep2")
            else:
                async def work():
                    assert await client.get_versions("hostile") is not None
            stalls.append(await worst_stall(work, wall_clock))
        finally:
            await client.aclose()
        if stalls[-1] <= 0.05:
            break
    print(f"{shape}: the loop worked for {min(stalls) * 1000:.1f} ms at most without a pause (bound 50 ms)")
    assert min(stalls) <= 0.05, f"{shape}: the loop worked for {[round(s * 1000) for s in stalls]} ms without a pause"
    # the index still answers
    client = PackageIndexClient(only(index.url))
    try:
        assert await client.get_versions("hostile") is not None
    finally:
        await client.aclose()


# -- what the client reads means the same --------------------------------------

def test_versions_spelled_otherwise_and_yanked_releases():
    body = json_page([wheel("hostile-1.0.0-py3-none-any.whl"), wheel("hostile-2.0-py3-none-any.whl"),
                      wheel("hostile-3.0-py3-none-any.whl", yanked=True),
                      wheel("hostile-4.0-py3-none-any.whl", yanked=True, **{"requires-python": "<3"}),
                      wheel("hostile-5.0-cp27-cp27m-win32.whl")],
                     ["1.0", "2.0", "3.0", "4.0", "5.0", "6.0"])
    project = pic._project([pic._json_page(body, URL)], "hostile")
    assert project.versions == ("1.0", "2.0", "1.0.0")
    assert project.yanked == ("3.0",)
    # What is kept of a page goes out of the collector's sight once it has
    # been looked at (a tuple is let go only after what it holds: twice).
    gc.collect()
    gc.collect()
    assert not any(gc.is_tracked(kept) for files in project.files.values() for kept in (files, *files))
    assert [f.filename for f in pic._records(project.by_value()[pic.Version("1")])] == \
        ["hostile-1.0.0-py3-none-any.whl"]


@pytest.mark.parametrize("tags, fits", [
    ("py3-none-any", True),
    ("py2.py3-none-any", True),
    ("cp27-cp27m-win32", False),
    # many combinations, one of them this interpreter's
    (f"{dotted('cp', 40)}.py3-{dotted('abi', 40)}.none-{dotted('plat', 40)}.any", True),
    (f"{dotted('cp', 40)}-{dotted('abi', 40)}-{dotted('plat', 40)}.any", False),
])
def test_wheel_tags_are_ranked_as_the_best_of_their_combinations(tags, fits):
    rank, _ = pic._wheel_fit(tags)
    assert (rank >= 0) == fits
    if fits:
        assert rank == pic._wheel_fit("py3-none-any")[0]


# -- what is kept --------------------------------------------------------------

def held(client: PackageIndexClient) -> int:
    return sum(len(cache._done) for cache in (client._pages, client._links, client._metadata,
                                              client._requirements))


@pytest.mark.parametrize("how", ["ttl", "aclose"])
async def test_pages_and_metadata_go_at_their_ttl_and_at_aclose(index, how):
    for name in ("a", "b", "c"):
        index.add(name, "1.0", requires=["leaf"])
    index.add("leaf", "1.0")
    client = PackageIndexClient(only(index.url, package_index_cache_ttl=0.3 if how == "ttl" else 300))
    try:
        for name in ("a", "b", "c"):
            assert await client.get_dependencies(name, "1.0")
        assert held(client) >= 6
        if how == "ttl":
            await asyncio.sleep(0.6)  # nothing asks meanwhile
        else:
            await client.aclose()
        assert held(client) == 0
        made = client.requests_made
        assert await client.get_versions("a") == ["1.0"]  # asked again: fetched again
        assert client.requests_made == made + 1
    finally:
        await client.aclose()


def cached(cache) -> int:
    return cache.cache_info().currsize if hasattr(cache, "cache_info") else len(cache)


async def test_module_caches_of_page_texts_are_bounded(index):
    count = 3 * pic.FIT_CACHE_ENTRIES
    for page in range(3):
        index.raw[f"/simple/hostile{page}/"] = (200, json.dumps({"meta": {"api-version": "1.0"}, "files": [
            wheel(f"hostile{page}-1.{i}-py3.j{page}x{i}-none-any.whl", **{"requires-python": f"!=3.{page}.{i}"})
            for i in range(count)]}).encode(), SIMPLE_JSON)
        client = PackageIndexClient(only(index.url))
        try:
            assert len(await client.get_versions(f"hostile{page}")) == count
        finally:
            await client.aclose()
        assert cached(pic._PYTHON_FITS) <= pic.FIT_CACHE_ENTRIES
        assert cached(pic._RANKS) <= pic.FIT_CACHE_ENTRIES
    long_text = ">=3.0," * pic.FIT_CACHE_TEXT
    before = cached(pic._PYTHON_FITS)
    assert pic._python_fits(long_text) and pic._python_fits(long_text + ",<3") is False
    assert cached(pic._PYTHON_FITS) == before  # long texts are not kept at all


@pytest.mark.timed
@plain_build_only
async def test_a_release_naming_twenty_thousand_requirements_fetches_a_bounded_number_at_once(index):
    # Each a project of its own that no index knows: every page is fetched.
    body = ("Metadata-Version: 2.1\nName: wide\nVersion: 1.0\n"
            + "".join(f"Requires-Dist: wide-dep{i}>=1\n" for i in range(20_000))).encode()
    index.raw["/simple/wide/"] = (200, json_page([wheel("wide-1.0-py3-none-any.whl", **{"core-metadata": True})]),
                                  SIMPLE_JSON)
    index.raw["/files/wide-1.0-py3-none-any.whl.metadata"] = (200, body, "text/plain")
    client = PackageIndexClient(only(index.url))
    most_tasks = 0

    async def work():
        nonlocal most_tasks
        assert len(await client.get_dependencies("wide", "1.0")) == 20_000
        for _ in range(100):  # a second of fetching, counting the tasks alive
            most_tasks = max(most_tasks, len(asyncio.all_tasks()))
            await asyncio.sleep(0.01)

    try:
        stall = await worst_stall(work)
        assert index.page_hits("wide-dep0") == 1
    finally:
        await client.aclose()
    # The fetches in flight, each with a task per source, and the few of the test.
    assert most_tasks <= 3 * pic.MAX_PAGE_FETCHES + 10, most_tasks
    print(f"the loop worked for {stall * 1000:.1f} ms at most without a pause (bound 50 ms)")
    assert stall <= 0.05, f"the loop worked for {stall * 1000:.0f} ms without a pause"
    # Once closed, what waited is dropped: the index still answers, nothing more is asked.
    asked = index.total_hits()
    await asyncio.sleep(0.2)
    assert index.total_hits() == asked


# -- a burst of large pages at once ---------------------------------------------

BURST = 10           # projects asked for at once
BURST_FILES = 9000   # files each of their pages lists


def large_page(name: str, nested: bool = False) -> bytes:
    page = {"meta": {"api-version": "1.1"}, "name": name, "files": [
        {"filename": f"{name}-1.{i // 3}.{i % 3}-py3-none-any.whl",
         "url": f"/files/{name}/{name}-1.{i // 3}.{i % 3}-py3-none-any.whl", "hashes": {"sha256": "0" * 64},
         "requires-python": ">=3.7", "core-metadata": {"sha256": "0" * 64}, "size": 1000}
        for i in range(BURST_FILES)]}
    if nested:  # a long list inside one file's entry too: four megabytes of it
        page["files"][BURST_FILES // 2]["data"] = {"runs": [[]] * 1_300_000}
    return json.dumps(page).encode()


@pytest.mark.timed
@plain_build_only
@pytest.mark.parametrize("nested", [False, True], ids=["files", "files and a long nested list"])
async def test_a_burst_of_large_pages_neither_stalls_the_loop_nor_holds_up_a_small_query(index, tmp_path, monkeypatch,
                                                                                         nested):
    from qelvora_master.business_layer.package_manager import PackageManager
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    index.add("small", "1.0")
    for k in range(BURST):
        index.raw[f"/simple/large{k}/"] = (200, large_page(f"large{k}", nested and k % 2), SIMPLE_JSON)
    manager = PackageManager({"packages_dir": str(tmp_path), "index_url": index.url})
    order = []

    async def large(k):
        versions = await manager.get_available_versions(f"large{k}")
        assert len(versions) == BURST_FILES and versions[0] == f"1.{(BURST_FILES - 1) // 3}.2"
        order.append("large")

    async def small():
        await asyncio.sleep(0.05)  # once the large pages are on their way
        info = await manager.get_package_info("small")
        assert info == {"name": "small", "latest_version": "1.0", "summary": ""}
        order.append("small")

    async def work():
        await asyncio.gather(*(large(k) for k in range(BURST)), small())

    try:
        stall = await worst_stall(work, wall_clock)
        # The index still answers, and the pages were read once each.
        assert await manager.get_available_versions("small") == ["1.0"]
        assert all(index.hits[f"/simple/large{k}/"] == 1 for k in range(BURST))
    finally:
        await manager.aclose()
    print(f"the loop worked for {stall * 1000:.1f} ms at most without a pause (bound 50 ms); answers: {order}")
    assert stall <= 0.05, f"the loop worked for {stall * 1000:.0f} ms without a pause"
    # Large pages are worked through one at a time, a small one at once: the
    # small query does not wait for them.
    assert order.index("small") < BURST // 2, order


# -- the sliced decoder reads what json.loads reads ------------------------------

from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
    lambda inner: st.lists(inner, max_size=5) | st.dictionaries(st.text(max_size=5), inner, max_size=5),
    max_leaves=30)


def plain_or_error(read, body):
    try:
        return ("ok", read(body))
    except ValueError:
        return ("error", None)


@settings(max_examples=300, deadline=None)
@given(value=JSON_VALUES, indent=st.sampled_from([None, 0, 2]), cut=st.integers(min_value=0, max_value=400),
       noise=st.sampled_from(["", " ", ",", "]", "}", "x", "\n", "[", '"', "\ufeff"]), encoding=st.sampled_from(
           ["utf-8", "utf-16", "utf-8-sig"]))
def test_the_sliced_decoder_reads_what_json_loads_reads(value, indent, cut, noise, encoding):
    text = json.dumps(value, indent=indent)
    for body in (text, text[:cut] + noise + text[cut:], '{"files": ' + text + "}",
                 '{"files": [' + text + ", " + text + "]" + noise + "}"):
        raw = body.encode(encoding, "surrogatepass")
        plain = plain_or_error(json.loads, raw)
        for sliced in (functools.partial(pic._json_loads, whole_up_to=0),  # every text in slices
                       functools.partial(pic._json_loads, whole_up_to=0, item_up_to=0),  # at every depth
                       functools.partial(pic._json_loads, whole_up_to=0, item_up_to=cut % 50 + 1)):  # runs cut short
            assert plain_or_error(sliced, raw) == plain, body
        # Each item of a page's files, made into what the client keeps as it is decoded.
        if plain[0] == "ok" and type(plain[1]) is dict and type(plain[1].get("files")) is list:
            plain = ("ok", {**plain[1], "files": [mark(f) for f in plain[1]["files"]]})
        for whole_up_to in (0, len(raw)):
            assert plain_or_error(functools.partial(pic._json_loads, whole_up_to=whole_up_to, each_file=mark),
                                  raw) == plain, body


def mark(file):
    return ("file", json.dumps(file))


FILE_FIELDS = st.fixed_dictionaries({}, optional={
    "filename": st.sampled_from(["hostile-1.0-py3-none-any.whl", "hostile-2.0.tar.gz", 7]),
    "url": st.sampled_from(["/f/x", "https://h/f/y", None]),
    "requires-python": st.sampled_from([">=3", "<3", 3]),
    "yanked": st.one_of(st.booleans(), st.text(max_size=3)),
    "core-metadata": st.one_of(st.booleans(), st.just({"sha256": "AB"}), st.just("sha256=CD")),
    "dist-info-metadata": st.booleans(),
    "size": st.one_of(st.integers(-2, 5), st.floats(allow_nan=False)),
    "hashes": JSON_VALUES, "data": JSON_VALUES})


@settings(max_examples=200, deadline=None)
@given(files=st.lists(st.one_of(FILE_FIELDS, JSON_VALUES), max_size=6), meta=st.one_of(
    st.just({"api-version": "1.1"}), st.dictionaries(st.sampled_from(["api-version", "x"]), JSON_VALUES)),
       versions=st.one_of(st.none(), st.lists(st.one_of(st.text(max_size=4), JSON_VALUES), max_size=4)),
       more=st.dictionaries(st.text(max_size=5), JSON_VALUES, max_size=3))
def test_a_page_read_in_slices_is_read_as_a_page_read_whole(files, meta, versions, more):
    page = {**more, "meta": meta, "files": files}
    if versions is not None:
        page["versions"] = versions
    body = json.dumps(page).encode()

    def read():
        try:
            return pic._json_page(body, URL)
        except pic.PackageIndexError as e:
            return str(e)
    whole = read()
    saved = pic.SLICED_JSON_OVER, pic.JSON_ITEM_WHOLE
    try:
        for pic.SLICED_JSON_OVER, pic.JSON_ITEM_WHOLE in ((0, saved[1]), (0, 0), (0, 40)):
            assert read() == whole
    finally:
        pic.SLICED_JSON_OVER, pic.JSON_ITEM_WHOLE = saved


# -- a page nested deeper than the decoder goes --------------------------------------

@pytest.mark.parametrize("depth", [100_000, 300_000])  # decoded whole, and in slices
async def test_a_page_nested_too_deeply_is_skipped_while_another_source_answers(index, caplog, depth):
    from index_server import IndexServer
    index.raw["/simple/deep/"] = (200, b'{"meta": {"api-version": "1.1"}, "files": [' + b"[" * depth
                                  + b"]" * depth + b"]}", SIMPLE_JSON)
    extra = IndexServer().start()
    extra.add("deep", "1.0")
    client = PackageIndexClient({**only(index.url), "package_extra_index_urls": [extra.url]})
    lone = PackageIndexClient(only(index.url))
    try:
        assert await client.get_versions("deep") == ["1.0"]
        with pytest.raises(pic.PackageIndexError, match="sent invalid JSON .*nested too deeply"):
            await lone.get_versions("deep")
    finally:
        await client.aclose()
        await lone.aclose()
        extra.stop()
    assert any("Skipping a package source for deep" in r.getMessage() for r in caplog.records)
