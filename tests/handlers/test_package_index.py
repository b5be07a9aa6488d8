"""The package manager's queries against a package index's JSON API, served on 127.0.0.1."""
from __future__ import annotations

import asyncio
import hashlib
import http.server
import json

import pytest

from qelvora_master.business_layer.package_manager import PackageManager
from qelvora_master.business_layer.packages.package_index_client import PackageIndexError
from timing import SANITIZED, worst_stall

JSON_TYPE = "application/vnd.pypi.simple.v1+json"
METADATA = "Metadata-Version: 2.1\nName: IdxPkg\nVersion: {v}\nSummary: From the index {v}\nProvides-Extra: cli\n"
PAGES = {
    "/simple/idxpkg/": (JSON_TYPE, json.dumps({"name": "idxpkg", "files": [
        {"filename": "idxpkg-1.0-py3-none-any.whl", "url": "../../files/idxpkg-1.0-py3-none-any.whl",
         "core-metadata": {"sha256": hashlib.sha256(METADATA.format(v="1.0").encode()).hexdigest()}},
        {"filename": "idxpkg-1.5-py3-none-any.whl", "url": "/files/idxpkg-1.5-py3-none-any.whl",
         "core-metadata": True},
        {"filename": "idxpkg-1.5.tar.gz", "url": "/files/idxpkg-1.5.tar.gz"},
        {"filename": "idxpkg-3.0-py3-none-any.whl", "url": "/files/idxpkg-3.0-py3-none-any.whl", "yanked": True},
    ]})),
    "/files/idxpkg-1.0-py3-none-any.whl.metadata": ("text/plain", METADATA.format(v="1.0")),
    "/files/idxpkg-1.5-py3-none-any.whl.metadata": ("text/plain", METADATA.format(v="1.5")),
    "/html/idxpkg/": ("text/html", '<html><body><a href="/files/idxpkg-1.5-py3-none-any.whl" '
                                   'data-dist-info-metadata="true">idxpkg-1.5-py3-none-any.whl</a>'
                                   '<a href="/files/idxpkg-2.0-py3-none-any.whl" data-requires-python="&gt;=3.99">'
                                   'idxpkg-2.0-py3-none-any.whl</a></body></html>'),
    "/text/idxpkg/": ("text/plain", "idxpkg-1.0-py3-none-any.whl"),
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        page = PAGES.get(self.path)
        if page is None:
            self.send_error(404)
            return
        body = page[1].encode()
        self.send_response(200)
        self.send_header("Content-Type", page[0])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def index_url(http_server):
    with http_server(Handler) as host:
        yield f"http://{host}"


def manager(tmp_path, index):
    return PackageManager({"packages_dir": str(tmp_path), "index_url": index, "query_timeout": 5})


async def test_queries_read_the_index(tmp_path, index_url):
    pm = manager(tmp_path, f"{index_url}/simple/")
    assert await pm.get_available_versions("IdxPkg") == ["1.5", "1.0"]  # yanked files left out
    assert await pm.get_package_extras("idxpkg", "1.0") == ["cli"]
    assert await pm.get_package_info("IDXPKG") == {"name": "IdxPkg", "latest_version": "1.5",
                                                    "summary": "From the index 1.5"}
    assert await pm.get_package_info("unknown") == {"error": "Package 'unknown' was not found"}


async def test_an_html_index_is_read_as_pip_reads_it(tmp_path, index_url):
    # 2.0 needs a Python this is not.
    pm = manager(tmp_path, f"{index_url}/html")
    assert await pm.get_available_versions("idxpkg") == ["1.5"]
    assert await pm.get_package_extras("idxpkg") == ["cli"]


async def test_an_index_that_is_no_simple_index_is_a_failure(tmp_path, index_url):
    with pytest.raises(PackageIndexError, match="sent text/plain for .*, not a simple page"):
        await manager(tmp_path, f"{index_url}/text").get_available_versions("idxpkg")


async def test_queries_ask_the_index_pip_is_configured_with(tmp_path, index_url, monkeypatch):
    # No index in the manager's settings: pip's, as the install would use
    # (not the planner's own override).
    monkeypatch.setenv("PIP_INDEX_URL", f"{index_url}/simple/")
    monkeypatch.setenv("QELVORA_PACKAGE_INDEX_URL", "http://127.0.0.1:9/simple/")
    pm = PackageManager({"packages_dir": str(tmp_path), "query_timeout": 5})
    assert await pm.get_available_versions("idxpkg") == ["1.5", "1.0"]
    assert "--index-url" not in pm.pip_arguments("idxpkg", tmp_path)


@pytest.mark.timed
async def test_queries_at_once_share_one_client_off_the_loop(tmp_path, index_url, monkeypatch):
    from pip._vendor import certifi  # a full bundle of authorities: loading it takes tens of milliseconds
    monkeypatch.setenv("PIP_CERT", certifi.where())
    pm = manager(tmp_path, f"{index_url}/simple/")

    def twenty():
        asks = (lambda: pm.get_available_versions("idxpkg"), lambda: pm.get_package_extras("idxpkg", "1.0"),
                lambda: pm.get_package_info("idxpkg"))
        return asyncio.gather(*(asks[i % 3]() for i in range(20)))

    try:
        # Loading the bundle on the loop would take it tens of milliseconds of
        # its own CPU time in one go.
        stall = await worst_stall(twenty)
        print(f"the loop worked for {stall * 1000:.1f} ms at most without a pause")
        # The sanitizers' allocator slows every allocation a few times over.
        bound = 0.05 if SANITIZED else 0.02
        assert stall <= bound, f"the loop worked for {stall * 1000:.0f} ms without a pause"
        client = pm._client[1]
        made = client.requests_made
        assert made == 3  # the page and two metadata files, once each
        await twenty()
        assert pm._client[1] is client and client.requests_made == made  # kept, with what it has read
        # Other sources: another client, and the old one closed.
        monkeypatch.setenv("PIP_EXTRA_INDEX_URL", f"{index_url}/html/")
        assert await pm.get_available_versions("idxpkg") == ["1.5", "1.0"]
        assert pm._client[1] is not client and client._session is None
        client = pm._client[1]
    finally:
        await pm.aclose()
    assert pm._client is None and client._session is None
