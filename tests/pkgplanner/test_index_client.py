"""The package index client against the generated index on loopback."""

from __future__ import annotations

import asyncio
import importlib.metadata

import pytest

from qelvora_master.business_layer.packages.package_index_client import PackageIndexClient, PackageIndexError

pytestmark = pytest.mark.python_only  # the index client is Python


@pytest.fixture
async def client(index):
    c = PackageIndexClient({"package_index_url": index.url})
    yield c
    await c.aclose()


async def test_versions_and_dependencies(index, client):
    index.add("Some.Pkg", "1.0")
    index.add("Some.Pkg", "2.0rc1", extras=["cli"], requires=[
        "click (>=8,<9)", "Rich[jupyter]>=13; extra == 'cli'", "tomli; python_version < \"3.11\""])
    index.add("Some.Pkg", "0.5", yanked=True)
    assert await client.get_versions("some_pkg") == ["1.0", "2.0rc1"]
    assert await client.get_dependencies("Some-Pkg", "2.0rc1") == [
        {"name": "click", "version_spec": "<9,>=8", "markers": "", "extras": []},
        {"name": "Rich", "version_spec": ">=13", "markers": 'extra == "cli"', "extras": ["jupyter"]},
        {"name": "tomli", "version_spec": "", "markers": 'python_version < "3.11"', "extras": []},
    ]
    assert await client.get_dependencies("some.pkg", "1.0") == []
    # One page and one metadata file per release, however often asked; the
    # page of a package that a release needs (click) is fetched at once, the
    # one of a package needed only for an extra (rich) is not.
    await client.get_versions("SOME-PKG")
    await client.get_dependencies("Some-Pkg", "2.0rc1")
    await client.get_versions("click")
    await client.get_versions("tomli")  # its page may still be on its way when nothing waits for it
    assert index.page_hits("some-pkg") == 1 and index.metadata_hits() == 2
    assert index.page_hits("click") == 1 and index.page_hits("rich") == 0
    await client.get_versions("tomli")  # started beside click's (unless installed): let it end before counting
    assert client.requests_made == index.total_hits() and not index.repeated()


async def test_missing_package(index, client):
    assert await client.get_versions("nowhere") is None
    with pytest.raises(PackageIndexError, match="nowhere is not on the index"):
        await client.get_dependencies("nowhere", "1.0")


@pytest.mark.parametrize("release, message", [
    ({"metadata_status": 500}, "answered 500 for .*a-1.0-py3-none-any.whl.metadata"),
    ({"has_metadata": False, "wheel": False}, "no file of a==1.0 on the index"),
    ({"corrupt_hash": True}, "does not match its sha256 hash"),
    ({"requires": ["not a requirement !!"]}, "invalid requirement"),
])
async def test_dependency_failures(index, client, release, message):
    index.add("a", "1.0", **release)
    with pytest.raises(PackageIndexError, match=message):
        await client.get_dependencies("a", "1.0")


async def test_unknown_release(index, client):
    index.add("a", "1.0")
    with pytest.raises(PackageIndexError, match="no file of a==9 on the index"):
        await client.get_dependencies("a", "9")


@pytest.mark.parametrize("status", [500, 503, 403])
async def test_server_error_is_raised_and_not_kept(index, client, status):
    index.add("flaky", "1.0")
    index.set_page_status("flaky", status)
    with pytest.raises(PackageIndexError, match=f"answered {status}"):
        await client.get_versions("flaky")
    index.set_page_status("flaky", 200)
    assert await client.get_versions("flaky") == ["1.0"]


async def test_dead_index_is_a_clear_error():
    c = PackageIndexClient({"package_index_url": "http://127.0.0.1:9/simple/", "package_index_timeout": 5})
    try:
        with pytest.raises(PackageIndexError, match="request to http://127.0.0.1:9/simple/a/ failed"):
            await c.get_versions("a")
    finally:
        await c.aclose()


async def test_cache_expires_after_its_ttl(index):
    index.add("a", "1.0")
    c = PackageIndexClient({"package_index_url": index.url, "package_index_cache_ttl": 0})
    try:
        await c.get_versions("a")
        index.add("a", "1.1")
        assert await c.get_versions("a") == ["1.0", "1.1"]
    finally:
        await c.aclose()


@pytest.mark.parametrize("setting", ["package_index_url", "package_extra_index_urls", "package_find_links"])
def test_locations_must_be_urls_or_paths(setting):
    value = "ftp://127.0.0.1/simple/"
    with pytest.raises(ValueError, match="must be http, https, file or a local path"):
        PackageIndexClient({setting: value if setting == "package_index_url" else [value]})


def test_check_specifier_in_dist():
    c = PackageIndexClient({"package_index_url": "http://127.0.0.1:9/simple/"})
    installed = importlib.metadata.version("packaging")
    assert c.check_specifier_in_dist("packaging", "", None) == installed
    assert c.check_specifier_in_dist("Packaging", f"=={installed}", []) == installed
    assert c.check_specifier_in_dist("packaging", "<1", None) is None
    assert c.check_specifier_in_dist("packaging", "", ["no-such-extra"]) is None
    assert c.check_specifier_in_dist("no-such-distribution-here", "", None) is None


async def test_a_fetch_asked_for_as_it_ends_is_not_made_again():
    from qelvora_master.business_layer.packages.package_index_client import _Cache
    cache = _Cache(300)
    calls = []

    async def fetch():
        calls.append(1)
        return "page"

    cache.start("a", fetch)
    await asyncio.sleep(0)  # the fetch has ended; the cache has not heard yet
    assert await cache.get("a", fetch) == "page"
    cache.start("a", fetch)
    assert await cache.get("a", fetch) == "page" and len(calls) == 1

    async def fail():
        calls.append(2)
        raise PackageIndexError("no")

    cache.start("b", fail)  # a hint's failure is kept for the first who asks, then dropped
    await asyncio.sleep(0)
    await asyncio.sleep(0)
    with pytest.raises(PackageIndexError):
        await cache.get("b", fail)
    with pytest.raises(PackageIndexError):
        await cache.get("b", fail)
    assert calls == [1, 2, 2]
