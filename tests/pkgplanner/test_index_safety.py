"""What a hostile or failing source cannot do to the index client and the
planner: read this machine's files, leak an index's credentials, stall the
event loop, fail a release that another of its files describes, or fail
every plan when one source is down."""

from __future__ import annotations

import asyncio
import io
import json
import logging
import os
import socket
import tarfile
import time
import tracemalloc
import zipfile

import pytest

from qelvora_master.business_layer import pkgplanner
from qelvora_master.business_layer.packages import archives
from qelvora_master.business_layer.packages import package_index_client as pic
from qelvora_master.business_layer.packages.package_index_client import PackageIndexClient, PackageIndexError
from qelvora_master.business_layer.pkgplanner import PackageSpec

from index_server import SIMPLE_JSON

SECRET = "s3cr3t-pw"


def only(url: str, **settings) -> dict:
    return {"package_index_url": url, "package_extra_index_urls": [], "package_find_links": [], **settings}


def texts(caplog, *more) -> str:
    """Every log record (message and exception) and every further text, as one text."""
    parts = [r.getMessage() for r in caplog.records]
    parts += [logging.Formatter().formatException(r.exc_info) for r in caplog.records if r.exc_info]
    return "\n".join(parts + [str(m) for m in more])


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# -- a remote page is no way into the local disk ---------------------------------

def local_release(folder) -> str:
    """A wheel of victim 1.0 (and its metadata file beside it) on disk, whose
    requirements name a package that must never reach a plan."""
    metadata = b"Metadata-Version: 2.1\nName: victim\nVersion: 1.0\nRequires-Dist: local-only-dep\n"
    wheel = folder / "victim-1.0-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        archive.writestr("victim-1.0.dist-info/METADATA", metadata)
    (folder / "victim-1.0-py3-none-any.whl.metadata").write_bytes(metadata)
    return wheel.as_uri()


@pytest.mark.parametrize("form", ["json-url", "html-href", "html-base"])
async def test_a_remote_page_cannot_make_the_client_read_local_files(index, make_planner, tmp_path, caplog, form):
    uri = local_release(tmp_path)
    name = uri.rsplit("/", 1)[1]
    if form == "json-url":
        page = json.dumps({"meta": {"api-version": "1.1"}, "name": "victim", "files": [
            {"filename": name, "url": uri, "hashes": {}, "core-metadata": True}]}).encode()
        index.raw["/simple/victim/"] = (200, page, SIMPLE_JSON)
    elif form == "html-href":
        index.raw["/simple/victim/"] = (200, f'<a href="{uri}" data-core-metadata="true">{name}</a>'.encode(),
                                        "text/html")
    else:
        base = tmp_path.as_uri() + "/"
        index.raw["/simple/victim/"] = (200, f'<base href="{base}"><a href="{name}">{name}</a>'.encode(), "text/html")
    index.add("app", "1", requires=["victim"])
    caplog.set_level(logging.DEBUG)
    result = await make_planner(**only(index.url)).resolve([PackageSpec("app", "1")])
    # The release has no usable file: no version of it, and nothing read from disk.
    assert result.errors == ["No version of victim matches '' (required by app==1)"]
    assert "local-only-dep" not in texts(caplog, result.to_dict())
    client = PackageIndexClient(only(index.url))
    try:
        assert await client.get_versions("victim") == []
        with pytest.raises(PackageIndexError, match="no file of victim==1.0"):
            await client.get_dependencies("victim", "1.0")
    finally:
        await client.aclose()


async def test_a_remote_page_pointing_at_a_fifo_blocks_nothing(index, tmp_path):
    fifo = tmp_path / "victim-1.0.tar.gz"
    os.mkfifo(fifo)
    index.raw["/simple/victim/"] = (200, f'<a href="{fifo.as_uri()}">victim-1.0.tar.gz</a>'.encode(), "text/html")
    client = PackageIndexClient(only(index.url))
    try:
        assert await client.get_versions("victim") == []
        with pytest.raises(PackageIndexError, match="no file of victim==1.0"):
            await asyncio.wait_for(client.get_dependencies("victim", "1.0"), 30)
    finally:
        await client.aclose()
        try:  # a reader blocked on the FIFO (the fault) would keep the interpreter from exiting
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass


async def test_a_local_index_still_reads_its_local_files(tmp_path):
    local_release(tmp_path)
    (tmp_path / "simple" / "victim").mkdir(parents=True)
    (tmp_path / "simple" / "victim" / "index.html").write_text(
        '<a href="../../victim-1.0-py3-none-any.whl">victim-1.0-py3-none-any.whl</a>')
    client = PackageIndexClient(only(str(tmp_path / "simple")))
    try:
        assert [d["name"] for d in await client.get_dependencies("victim", "1.0")] == ["local-only-dep"]
    finally:
        await client.aclose()


# -- credentials never reach a text -----------------------------------------------

async def test_index_credentials_are_masked_in_every_text(index, make_planner, caplog):
    caplog.set_level(logging.DEBUG)
    authed = index.url.replace("http://", f"http://user:{SECRET}@")
    down = f"http://user:{SECRET}@127.0.0.1:{closed_port()}/simple/"
    index.add("broken", "1.0", requires=["x"], metadata_status=500)
    index.add("gone", "1.0")
    index.set_page_status("gone", 503)
    index.add("forbidden", "1.0")
    index.set_page_status("forbidden", 403)
    planner = make_planner(**only(authed, package_extra_index_urls=[down]))
    result = await planner.resolve([PackageSpec(n, "1.0") for n in ("broken", "gone", "forbidden")])
    assert len(result.errors) == 3 and all("user:****@" in e for e in result.errors)
    raised = []
    for call in (planner.client.get_dependencies("broken", "1.0"), planner.client.get_versions("gone"),
                 planner.client.get_versions("forbidden")):
        with pytest.raises(PackageIndexError) as caught:
            await call
        raised.append(caught.value)
    with pytest.raises(ValueError) as bad:
        PackageIndexClient(only(f"ftp://user:{SECRET}@host/simple/"))
    everything = texts(caplog, result.to_dict(), *raised, bad.value)
    assert "Skipping a package source" in everything
    assert SECRET not in everything
    assert "user:****@" in everything


# -- a hostile HTML page --------------------------------------------------------

@pytest.mark.timed
async def test_a_hostile_html_page_does_not_stall_the_event_loop(index):
    index.raw["/simple/hostile/"] = (200, b"<a" * (128 * 1024), "text/html")  # 256 KB
    client = PackageIndexClient(only(index.url))
    worst, ticks, running = 0.0, 0, True

    async def ticker():
        nonlocal worst, ticks
        last = time.perf_counter()
        while running:
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            worst, ticks, last = max(worst, now - last), ticks + 1, now

    task = asyncio.create_task(ticker())
    try:
        await asyncio.sleep(0)
        assert await client.get_versions("hostile") == []
        await asyncio.sleep(0.01)
    finally:
        running = False
        await task
        await client.aclose()
    # The standard HTML parser held the loop for over a minute on this page.
    assert ticks > 0 and worst < 1.0


@pytest.mark.parametrize("body, files", [
    # attributes quoted either way or not at all, entities, upper case, a
    # valueless attribute; comments, scripts and broken tags hide nothing
    ('<A HREF="/f/a-1.0.tar.gz" data-requires-python="&gt;=3.8">x</A>'
     "<a href='/f/a-2.0.tar.gz' data-yanked>y</a><a href=/f/a-3.0.tar.gz>z</a>",
     [("a-1.0.tar.gz", ">=3.8", False), ("a-2.0.tar.gz", None, True), ("a-3.0.tar.gz", None, False)]),
    ('<!-- <a href="/f/a-0.1.tar.gz"> --><script>"<a href=/f/a-0.2.tar.gz>"</script>'
     '<a href="/f/a-1.0.tar.gz">x</a><a href="/f/a-9.tar.gz', [("a-1.0.tar.gz", None, False)]),
    ('<base href="/other/"><a href="a-1.0.tar.gz">x</a>', [("a-1.0.tar.gz", None, False)]),
    ("<a<a<a<a", []),
])
def test_html_page_reading(body, files):
    listed, *_ = pic._html_page(body.encode(), "http://h/simple/a/")
    assert [(f[0], f[2], f[3]) for f in listed] == files
    if "<base" in body:
        assert listed[0][1] == "http://h/other/a-1.0.tar.gz"


@pytest.mark.parametrize("html", [False, True], ids=["json", "html"])
async def test_links_read_from_one_page_are_bounded(index, monkeypatch, html):
    index.html = html
    for n in range(6):
        index.add("many", f"1.{n}")
    monkeypatch.setattr(pic, "MAX_PAGE_FILES", 5)
    client = PackageIndexClient(only(index.url))
    try:
        with pytest.raises(PackageIndexError, match="lists more than 5 files"):
            await client.get_versions("many")
    finally:
        await client.aclose()


# -- one failing file of a release ----------------------------------------------

@pytest.mark.parametrize("fault", ["wrong-size", "over-the-cap"])
async def test_a_failing_wheel_read_falls_back_to_the_source_archive(index, monkeypatch, fault):
    index.add("a", "1.0", requires=["b>=2"], has_metadata=False, sdist="2.2", padding=50_000)
    if fault == "wrong-size":  # the range request for the end of the file gets 416
        page = json.loads(index._render("a"))
        page["files"][0]["size"] = 10_000_000
        index.raw["/simple/a/"] = (200, json.dumps(page).encode(), SIMPLE_JSON)
    else:  # a server that ignores ranges, and a wheel over the whole-file cap
        index.ranges = False
        monkeypatch.setattr(pic, "MAX_WHEEL_BYTES", 20_000)
    client = PackageIndexClient(only(index.url))
    try:
        assert [(d["name"], d["version_spec"]) for d in await client.get_dependencies("a", "1.0")] == [("b", ">=2")]
        assert index.hits["/files/a/a-1.0.tar.gz"] == 1
    finally:
        await client.aclose()


async def test_the_first_failure_is_raised_when_no_file_can_be_read(index):
    index.add("a", "1.0", requires=["b"], has_metadata=False, sdist="2.1")
    page = json.loads(index._render("a"))
    page["files"][0]["size"] = 10_000_000
    index.raw["/simple/a/"] = (200, json.dumps(page).encode(), SIMPLE_JSON)
    client = PackageIndexClient(only(index.url))
    try:
        with pytest.raises(PackageIndexError, match="the wheel a-1.0-py3-none-any.whl of a==1.0: the server answered 416"):
            await client.get_dependencies("a", "1.0")
    finally:
        await client.aclose()


# -- sources that cannot be reached ---------------------------------------------

async def test_an_unreachable_source_is_skipped_with_a_warning(index, caplog):
    failing = type(index)().start()
    try:
        failing.add("a", "9.0")
        failing.set_page_status("a", 503)
        index.add("a", "1.0")
        refused = f"http://user:{SECRET}@127.0.0.1:{closed_port()}/simple/"
        client = PackageIndexClient(only(index.url, package_extra_index_urls=[refused, failing.url],
                                         package_find_links=[f"http://127.0.0.1:{closed_port()}/links/"]))
        try:
            assert await client.get_versions("a") == ["1.0"]
        finally:
            await client.aclose()
        warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
        assert len(warnings) == 3 and all(w.startswith("Skipping a package source for a: ") for w in warnings)
        assert any("user:****@127.0.0.1" in w for w in warnings)
        assert any(f"answered 503 for {failing.url}a/" in w for w in warnings)
        assert SECRET not in texts(caplog)
        # No source answered: an error naming each.
        client = PackageIndexClient(only(failing.url, package_extra_index_urls=[refused]))
        try:
            with pytest.raises(PackageIndexError, match="no package source answered for a: .*answered 503.*"
                                                        "request to http://user:\\*\\*\\*\\*@127.0.0.1"):
                await client.get_versions("a")
        finally:
            await client.aclose()
    finally:
        failing.stop()


# -- smaller points ---------------------------------------------------------------

def tar_archive(members: int) -> bytes:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for i in range(members):
            archive.addfile(tarfile.TarInfo(f"a-1.0/e{i}"), io.BytesIO(b""))
        body = b"Metadata-Version: 2.2\nName: a\nVersion: 1.0\n"
        info = tarfile.TarInfo("a-1.0/PKG-INFO")
        info.size = len(body)
        archive.addfile(info, io.BytesIO(body))
    return buffer.getvalue()


def test_source_archive_reading_is_bounded():
    data = tar_archive(20_000)
    tracemalloc.start()
    try:
        assert archives.sdist_metadata(data, "a-1.0.tar.gz", 1 << 20, 1 << 30).startswith(b"Metadata-Version: 2.2")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2_000_000  # a TarInfo kept for each member took 9 MB
    with pytest.raises(archives.ArchiveError, match="more than 1000 members before its PKG-INFO"):
        archives.sdist_metadata(tar_archive(1000), "a-1.0.tar.gz", 1 << 20, 1 << 30, max_members=1000)


def test_a_session_made_on_another_loop_is_closed(index):
    index.add("a", "1.0")
    client = PackageIndexClient(only(index.url))

    async def ask(name):
        assert await client.get_versions(name) == ["1.0"]
        return client._session

    first = asyncio.run(ask("a"))
    index.add("b", "1.0")
    second = asyncio.run(ask("b"))
    assert first is not second and first.closed
    asyncio.run(client.aclose())
    assert second.closed


async def test_a_failed_hint_ends_with_its_walk(index):
    index.add("a", "1.0", requires=["b"], metadata_status=500)
    client = PackageIndexClient(only(index.url))
    try:
        async def walk():
            client.prefetch_dependencies("a", "1.0")
            await client.get_versions("a")  # the walk goes on, and ends without asking for a's dependencies

        await asyncio.create_task(walk())
        for _ in range(1000):  # until the hinted fetch has failed and gone (kept for ever before)
            if index.metadata_hits() and not client._requirements._pending:
                break
            await asyncio.sleep(0.01)
        # The failure went with the walk: a later question asks afresh.
        index.add("a", "1.0", requires=["b"])
        assert [d["name"] for d in await client.get_dependencies("a", "1.0")] == ["b"]
    finally:
        await client.aclose()


async def test_the_planner_closes_its_client(index):
    index.add("a", "1.0")
    planner = pkgplanner.PkgPlanner(only(index.url))
    await planner.resolve([PackageSpec("a", "1.0")])
    session = planner.client._session
    await planner.aclose()
    assert session.closed


# -- speed: every page the walk will need, at once --------------------------------

async def test_pages_the_walk_will_need_are_asked_for_at_once(index, make_planner):
    # The extras' requirements: their pages were fetched one by one, as their
    # versions were chosen. A page that no choice needs (an extra not asked
    # for, a package this interpreter holds) is never fetched.
    wanted = [f"b{i}" for i in range(4)]
    index.add("a", "1.0", extras=["x", "y"],
              requires=[f"{b}; extra == 'x'" for b in wanted] + ["c; extra == 'y'", "packaging; extra == 'x'"])
    for b in wanted:
        index.add(b, "1.0")
    index.add("c", "1.0")
    index.together = {f"/simple/{b}/" for b in wanted}
    result = await make_planner(**only(index.url)).resolve([PackageSpec("a", "1.0", ["x"])])
    assert result.success and sorted(p.spec.name for p in result.packages) == ["a", *wanted, "packaging"]
    assert index.apart == 0
    assert index.page_hits("c") == 0 and index.page_hits("packaging") == 0 and not index.repeated()


async def test_no_request_is_made_that_the_walk_does_not_use(index, make_planner):
    index.add("a", "1.0", requires=["b", "c"])
    index.add("b", "1.0", requires=["d[x]", "e>=2"])
    index.add("c", "1.0", requires=["d[y]", "e==1.0"])
    index.add("d", "1.0", extras=["x", "y", "z"], requires=["f; extra == 'x'", "g; extra == 'y'", "h; extra == 'z'"])
    for name, version in [("e", "1.0"), ("e", "2.0"), ("f", "1.0"), ("g", "1.0"), ("h", "1.0")]:
        index.add(name, version)
    planner = make_planner(**only(index.url))
    result = await planner.resolve([PackageSpec("a", "1.0")])
    assert result.success and result.conflicts[0]["requested_version"] == "1.0"
    assert sorted(p.spec.name for p in result.packages) == ["a", "b", "c", "d", "e", "f", "g"]
    assert sorted(path.split("/")[2] for path in index.hits if path.startswith("/simple/")) == [
        "a", "b", "c", "d", "e", "f", "g"]
    metadata = sorted(path.rsplit("/", 1)[1] for path in index.hits if path.endswith(".metadata"))
    assert metadata == [f"{n}-{v}-py3-none-any.whl.metadata" for n, v in
                        [("a", "1.0"), ("b", "1.0"), ("c", "1.0"), ("d", "1.0"), ("e", "2.0"), ("f", "1.0"),
                         ("g", "1.0")]]
    assert not index.repeated() and planner.client.requests_made == index.total_hits()


def test_many_base_tags_cost_no_more_than_one(monkeypatch):
    # Only the first <base href> counts: joining every one onto a growing
    # base URL made such a page quadratic to read (16,000 tags: about 8 s).
    joins = []
    real = pic.urljoin
    monkeypatch.setattr(pic, "urljoin", lambda base, link: joins.append(len(base)) or real(base, link))
    text = '<base href="x/">' * 16000 + '<a href="a-1.0.tar.gz">a</a>'
    anchors, base = pic._links(text, "https://h/simple/p/", 10)
    assert base == "https://h/simple/p/x/" and [a["href"] for a in anchors] == ["a-1.0.tar.gz"]
    assert len(joins) == 1
