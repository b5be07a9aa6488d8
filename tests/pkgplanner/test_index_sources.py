"""Where the index client gets dependencies when an index serves no core
metadata files (wheels read by ranges or whole, source archives), which
releases this interpreter can install, and how it follows pip's settings."""

from __future__ import annotations

import logging
import subprocess
import sys
from pathlib import Path

import pytest

from qelvora_master.business_layer.packages import package_index_client as pic
from qelvora_master.business_layer.packages.index_settings import index_settings, pip_configuration
from qelvora_master.business_layer.packages.package_index_client import PackageIndexClient, PackageIndexError
from qelvora_master.business_layer.pkgplanner import PackageSpec

from index_server import IndexServer


@pytest.fixture
async def client(index):
    c = PackageIndexClient({"package_index_url": index.url})
    yield c
    await c.aclose()


def requirement_names(dependencies):
    return [(d["name"], d["version_spec"]) for d in dependencies]


@pytest.mark.parametrize("html", [False, True], ids=["json", "html"])
@pytest.mark.parametrize("ranges, record", [(True, 0), (True, 300_000), (False, 300_000)],
                         ids=["ranges-small", "ranges-large", "whole-wheel"])
async def test_dependencies_from_the_wheel(index, client, html, ranges, record):
    index.html, index.ranges = html, ranges
    index.add("App", "1.0", requires=["dep>=1", "extra-dep; extra == 'x'"], extras=["x"], has_metadata=False,
              padding=100_000, record=record)
    assert await client.get_versions("app") == ["1.0"]
    deps = await client.get_dependencies("app", "1.0")
    assert requirement_names(deps) == [("dep", ">=1"), ("extra-dep", "")]
    assert await client.get_dependencies("App", "1.0") == deps
    assert await client.get_versions("dep") is None  # its page was asked for already, once
    wheel = "/files/app/app-1.0-py3-none-any.whl"
    asked = [path for path in index.hits if path.startswith(wheel)]
    if not ranges:
        assert asked == [wheel]  # the whole file, once
    else:
        # The end of the file; a large wheel's METADATA lies before it: one more range.
        assert all(" bytes=" in path for path in asked) and len(asked) == (2 if record else 1)
    assert index.metadata_hits() == 0 and not index.repeated()
    assert client.requests_made == index.total_hits()


async def test_zip64_wheels_are_read(index, client):
    # A zip64 local header; a zip64 end record (over 65,535 members) before a
    # directory of some megabytes, read by ranges.
    index.add("a", "1.0", requires=["b<3"], has_metadata=False, zip64=True, padding=100_000, record=100_000)
    index.add("a", "2.0", requires=["b<4"], has_metadata=False, members=70_000)
    assert requirement_names(await client.get_dependencies("a", "1.0")) == [("b", "<3")]
    assert requirement_names(await client.get_dependencies("a", "2.0")) == [("b", "<4")]
    assert not index.repeated()


async def test_an_advertised_metadata_file_that_is_missing_falls_back_to_the_wheel(index, client):
    index.add("a", "1.0", requires=["b"], metadata_status=404)
    assert requirement_names(await client.get_dependencies("a", "1.0")) == [("b", "")]


@pytest.mark.parametrize("sdist, dynamic, outcome", [
    ("2.2", [], [("b", ">=2")]),
    ("2.4", ["Summary"], [("b", ">=2")]),
    ("2.1", [], "a==1.0 has no wheel for this interpreter, and its source archive's metadata .version 2.1."),
    ("2.2", ["Requires-Dist"], "a==1.0 has no wheel for this interpreter, and its source archive marks "
                               "Requires-Dist dynamic"),
])
async def test_source_archive_only(index, client, sdist, dynamic, outcome):
    index.add("a", "1.0", requires=["b>=2"], wheel=False, sdist=sdist, dynamic=dynamic)
    assert await client.get_versions("a") == ["1.0"]
    if isinstance(outcome, list):
        assert requirement_names(await client.get_dependencies("a", "1.0")) == outcome
    else:
        with pytest.raises(PackageIndexError, match=outcome):
            await client.get_dependencies("a", "1.0")
    # Beside wheels for other interpreters only: a wheel's, when the archive
    # does not state them.
    index.add("other", "1.0", requires=["b>=2"], wheel_tag="cp27-cp27m-win32", sdist=sdist, dynamic=dynamic,
              has_metadata=False)
    assert requirement_names(await client.get_dependencies("other", "1.0")) == [("b", ">=2")]
    wheel_asked = any("other-1.0-cp27" in path for path in index.hits)
    assert wheel_asked == (not isinstance(outcome, list))


async def test_only_releases_this_interpreter_can_install(index, make_planner):
    # The newest release needs a Python this is not; another has only a
    # wheel for another interpreter; one of those also has a source archive.
    index.add("lib", "1.0", requires=["leaf"])
    index.add("lib", "1.5", wheel_tag="cp27-cp27m-win32")
    index.add("lib", "1.6", wheel_tag="cp27-cp27m-win32", sdist="2.2")
    index.add("lib", "2.0", requires_python=">=3.99", requires=["leaf>=9"])
    index.add("leaf", "1.0")
    index.add("app", "1.0", requires=["lib"])
    planner = make_planner()
    assert await planner.client.get_versions("lib") == ["1.0", "1.6"]
    assert await planner._resolve_best_version("lib", ">=1.0") == ("1.6", False)
    index.add("app", "1.0", requires=["lib<1.6"])
    planner = make_planner()
    result = await planner.resolve([PackageSpec("app", "1.0")])
    assert result.success, result.errors
    assert {p.spec.name: p.spec.version for p in result.packages} == {"app": "1.0", "lib": "1.0", "leaf": "1.0"}


@pytest.mark.parametrize("ranges", [True, False], ids=["ranges", "whole"])
@pytest.mark.parametrize("lie, message", [
    ("size", "holds .* bytes, its directory entry says"),
    ("offset", "File name in directory"),
    ("huge", "beyond the end of the file|larger than"),
    ("directory", "not a readable zip archive|beyond the end of the file"),
])
async def test_a_lying_zip_directory_is_a_clear_error(index, client, lie, message, ranges):
    index.ranges = ranges
    index.add("a", "1.0", requires=["b"], has_metadata=False, lie=lie)
    index.add("a", "2.0", requires=["c"], has_metadata=False)
    with pytest.raises(PackageIndexError, match=f"a-1.0-py3-none-any.whl of a==1.0.*({message})"):
        await client.get_dependencies("a", "1.0")
    # The client, and the index, still answer.
    assert requirement_names(await client.get_dependencies("a", "2.0")) == [("c", "")]


@pytest.mark.parametrize("case, message", [
    ("whole-wheel", "a==1.0: the server ignores range requests and the file is larger than 200000 bytes"),
    ("metadata-file", "a-1.0-py3-none-any.whl.metadata is larger than 20 bytes"),
    ("member", "METADATA is larger than 20 bytes"),
    ("page", "simple/a/ is larger than 200000 bytes"),
])
async def test_oversized_answers_are_refused(index, client, monkeypatch, case, message):
    index.add("a", "1.0", requires=["b"], padding=300_000, has_metadata=case == "metadata-file")
    monkeypatch.setattr(pic, "MAX_WHEEL_BYTES", 200_000)
    monkeypatch.setattr(pic, "MAX_METADATA_BYTES", 20)
    if case == "whole-wheel":
        index.ranges = False
    if case == "page":
        monkeypatch.setattr(pic, "MAX_PAGE_BYTES", 200_000)
        index.raw["/simple/a/"] = (200, b" " * 300_000, "application/vnd.pypi.simple.v1+json")
    with pytest.raises(PackageIndexError, match=message):
        await client.get_dependencies("a", "1.0")


async def test_a_partial_answer_without_its_range_is_refused(index, client):
    index.add("a", "1.0", has_metadata=False)
    index.raw["/files/a/a-1.0-py3-none-any.whl"] = (206, b"PK" * 10, "application/octet-stream")
    with pytest.raises(PackageIndexError, match="a==1.0: the server sent a partial answer without a usable"):
        await client.get_dependencies("a", "1.0")


async def test_requests_run_at_once_within_the_bound_per_host(index, make_planner):
    names = [f"dep{i}" for i in range(8)]
    index.add("app", "1.0", requires=names, has_metadata=False)
    for name in names:
        index.add(name, "1.0", requires=[f"{name}-leaf"], has_metadata=False)
        index.add(f"{name}-leaf", "1.0", has_metadata=False)
    index.delay = 0.05
    planner = make_planner(package_index_connections_per_host=3)
    result = await planner.resolve([PackageSpec("app", "1.0")])
    assert result.success and len(result.packages) == 17
    assert index.peak == 3 and not index.repeated()
    assert planner.client.requests_made == index.total_hits()


# -- pip's settings --------------------------------------------------------------

def write_simple_index(root: Path, project: str, files: dict[str, bytes]) -> None:
    """A file: index laid out as pip reads one: <root>/<project>/index.html
    linking to the files beside it."""
    folder = root / project
    folder.mkdir(parents=True)
    links = "".join(f'<a href="{name}">{name}</a>' for name in files)
    (folder / "index.html").write_text(f"<html><body>{links}</body></html>")
    for name, body in files.items():
        (folder / name).write_bytes(body)


async def test_file_index_find_links_and_missing_locations(tmp_path, index, caplog):
    index.add("remote", "1.0", requires=["x"])
    model = IndexServer()  # makes the local files, serves nothing
    for version in ("2.0", "3.0", "3.1"):
        model.add("remote", version, requires=[f"x>={version}"], sdist="2.2")
    project = model.project("remote")
    local_index = tmp_path / "simple"
    write_simple_index(local_index, "remote", {
        "remote-2.0-py3-none-any.whl": model.wheel_bytes(project, "2.0", project.releases["2.0"])})
    links = tmp_path / "links"
    links.mkdir()
    (links / "remote-3.0-py3-none-any.whl").write_bytes(model.wheel_bytes(project, "3.0", project.releases["3.0"]))
    (links / "remote-3.1.tar.gz").write_bytes(model.sdist_bytes(project, "3.1", project.releases["3.1"]))
    (links / "unrelated-1.0-py3-none-any.whl").write_bytes(b"")
    c = PackageIndexClient({"package_index_url": index.url,
                            "package_extra_index_urls": [local_index.as_uri(), str(tmp_path / "nowhere")],
                            "package_find_links": [str(links), str(tmp_path / "gone")]})
    try:
        with caplog.at_level(logging.WARNING):
            assert await c.get_versions("remote") == ["1.0", "2.0", "3.0", "3.1"]
        for version in ("2.0", "3.0", "3.1"):
            assert requirement_names(await c.get_dependencies("remote", version)) == [("x", f">={version}")]
        assert await c.get_versions("nothing") is None
        warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
        assert sorted(warnings) == sorted(
            f"Location '{p}' is ignored: it is either a non-existing path or lacks a specific scheme."
            for p in ((tmp_path / "nowhere").as_uri() + "/", (tmp_path / "gone").as_uri()))
    finally:
        await c.aclose()


def test_settings_follow_pip_configuration(tmp_path, monkeypatch):
    config = tmp_path / "pip.conf"
    config.write_text("[global]\nindex-url = http://127.0.0.1:1/global/\ncert = /no/such/bundle.pem\n"
                      "find-links = /a /b\n[install]\nextra-index-url =\n    http://127.0.0.1:1/x/\n"
                      "    http://127.0.0.1:1/y/\n[download]\nindex-url = http://127.0.0.1:1/not-read/\n")
    monkeypatch.setenv("PIP_CONFIG_FILE", str(config))
    monkeypatch.setenv("PIP_FIND_LINKS", "/from/env")
    shown = subprocess.run([sys.executable, "-m", "pip", "config", "list"], capture_output=True, text=True,
                           check=True).stdout
    assert "global.index-url='http://127.0.0.1:1/global/'" in shown and ":env:.find-links='/from/env'" in shown
    assert pip_configuration()["index-url"] == "http://127.0.0.1:1/global/"
    settings = index_settings()
    assert settings.index_url == "http://127.0.0.1:1/global/"
    assert settings.extra_index_urls == ("http://127.0.0.1:1/x/", "http://127.0.0.1:1/y/")
    assert settings.find_links == ("/from/env",) and settings.cert == "/no/such/bundle.pem"
    assert not settings.no_index
    # What the caller sets wins, each setting on its own.
    ours = index_settings(index_url="http://127.0.0.1:2/simple/", find_links=[])
    assert (ours.index_url, ours.extra_index_urls, ours.find_links) == (
        "http://127.0.0.1:2/simple/", ("http://127.0.0.1:1/x/", "http://127.0.0.1:1/y/"), ())
    monkeypatch.setenv("PIP_NO_INDEX", "yes")
    assert index_settings().no_index
    c = PackageIndexClient({"package_find_links": []})
    assert c.index_urls == [] and c.find_links == []


async def test_certificate_bundle_from_pip(tmp_path, monkeypatch):
    monkeypatch.setenv("PIP_CERT", str(tmp_path / "missing.pem"))
    c = PackageIndexClient({"package_index_url": "https://127.0.0.1:9/simple/"})
    try:
        with pytest.raises(PackageIndexError, match=r"certificate bundle .*missing.pem \(pip's cert setting\)"):
            await c.get_versions("a")
    finally:
        await c.aclose()


async def test_proxy_from_the_environment(index, monkeypatch):
    index.add("a", "1.0", requires=["b"], has_metadata=False)
    monkeypatch.setenv("HTTP_PROXY", index.url.split("/simple/")[0])
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.delenv("no_proxy", raising=False)
    # A host that only the proxy knows, read over plain http as pip reads it:
    # only once pip is told to trust it.
    monkeypatch.setenv("PIP_TRUSTED_HOST", "index.example.invalid")
    c = PackageIndexClient({"package_index_url": "http://index.example.invalid/simple/"})
    try:
        assert requirement_names(await c.get_dependencies("a", "1.0")) == [("b", "")]
        assert await c.get_versions("b") is None
        assert index.proxied == c.requests_made > 0
    finally:
        await c.aclose()


async def test_hints_fetch_only_what_the_walk_expands(index, make_planner):
    # c==2.0 loses to c==1.0 (reached first): its metadata is never fetched,
    # nor is anything only it needs; nor is the metadata of a package whose
    # installed version serves (packaging).
    index.add("app", "1.0", requires=["a", "b"], has_metadata=False)
    index.add("a", "1.0", requires=["c==1.0", "packaging"], has_metadata=False)
    index.add("b", "1.0", requires=["c==2.0"], has_metadata=False)
    index.add("c", "1.0", has_metadata=False)
    index.add("c", "2.0", requires=["only-c2"], has_metadata=False)
    index.add("only-c2", "1.0", has_metadata=False)
    planner = make_planner()
    result = await planner.resolve([PackageSpec("app", "1.0")])
    assert {p.spec.name: p.spec.version for p in result.packages}["c"] == "1.0"
    assert [c["requested_version"] for c in result.conflicts] == ["2.0"]
    fetched = {path.split(" ")[0].rsplit("/", 1)[-1] for path in index.hits if path.startswith("/files/")}
    assert fetched == {"app-1.0-py3-none-any.whl", "a-1.0-py3-none-any.whl", "b-1.0-py3-none-any.whl",
                       "c-1.0-py3-none-any.whl"}
    assert index.page_hits("only-c2") == 0 and index.page_hits("packaging") == 0 and not index.repeated()
