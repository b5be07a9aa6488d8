"""A package source that refuses (401, 403), is not there (a find-links
page answering 404) or fails is skipped with a warning, its credentials
masked, while another answers; only when none answers does a query fail,
naming each source's reason."""
from __future__ import annotations

import http.server
import logging

import pytest

from qelvora_master.business_layer.packages.package_index_client import PackageIndexClient, PackageIndexError
from qelvora_master.business_layer.pkgplanner import PackageSpec

SECRET = "expired-T0ken"


class Refusing(http.server.BaseHTTPRequestHandler):
    """Answers every request with the status its path starts with: /401/...,
    /403/..., /404/..."""

    def do_GET(self):
        status = int(self.path.split("/")[1])
        self.send_response(status)
        if status == 401:
            self.send_header("WWW-Authenticate", 'Basic realm="index"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def refusing(http_server):
    with http_server(Refusing) as host:
        yield host


def warnings(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


@pytest.mark.parametrize("role, status", [
    ("extra index", 401), ("extra index", 403),
    ("find-links", 401), ("find-links", 403), ("find-links", 404),
])
async def test_a_refusing_source_is_skipped_with_a_masked_warning(index, refusing, caplog, role, status):
    index.add("a", "1.0", requires=["b"])
    index.add("b", "2.0")
    url = f"http://user:{SECRET}@{refusing}/{status}/{'simple/' if role == 'extra index' else 'links/'}"
    settings = {"package_index_url": index.url, "package_extra_index_urls": [url] if role == "extra index" else [],
                "package_find_links": [url] if role == "find-links" else []}
    client = PackageIndexClient(settings)
    try:
        assert await client.get_versions("a") == ["1.0"]
        assert [d["name"] for d in await client.get_dependencies("a", "1.0")] == ["b"]
        assert await client.get_versions("nothing-here") is None  # the good index's 404 is an answer
    finally:
        await client.aclose()
    said = warnings(caplog)
    assert said and all(w.startswith("Skipping a package source for ") and f"answered {status}" in w for w in said)
    assert f"user:****@{refusing}" in said[0] and not [r for r in caplog.records if SECRET in r.getMessage()]


async def test_no_source_answering_is_a_failure_naming_each(refusing, caplog):
    client = PackageIndexClient({"package_index_url": f"http://user:{SECRET}@{refusing}/401/simple/",
                                 "package_extra_index_urls": [f"http://{refusing}/403/simple/"],
                                 "package_find_links": [f"http://{refusing}/404/links/"]})
    try:
        with pytest.raises(PackageIndexError) as raised:
            await client.get_versions("a")
    finally:
        await client.aclose()
    text = str(raised.value)
    assert text.startswith("no package source answered for a: ")
    assert "answered 401 (the credentials were refused or are missing) for http://user:****@" in text
    assert "answered 403" in text and "find-links location answered 404" in text and SECRET not in text


async def test_a_plan_succeeds_with_an_extra_index_that_refuses(index, refusing, make_planner, caplog):
    index.add("a", "1.0", requires=["b>=2"])
    index.add("b", "2.0")
    planner = make_planner(package_extra_index_urls=[f"http://__token__:{SECRET}@{refusing}/401/simple/"])
    result = await planner.resolve([PackageSpec("a", "1.0")])
    assert result.success and result.errors == [], result.errors
    assert sorted(p.spec.name for p in result.packages) == ["a", "b"]
    assert len(warnings(caplog)) >= 2 and not [r for r in caplog.records if SECRET in r.getMessage()]
