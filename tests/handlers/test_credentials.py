"""Credentials in index URLs never reach a log line, an exception's text, a
reply to the IDE or pip's command line: each shows the URL with its password
masked, and pip gets the URLs through its environment."""
from __future__ import annotations

import asyncio
import base64
import http.server
import json
import logging
import subprocess
import sys
import traceback

import pytest

from .conftest import IDE, WB

SECRET = "s3cr3t-Pa55"


class Refusing(http.server.BaseHTTPRequestHandler):
    """An index that fails (503) for the project "broken" and knows nothing else."""

    def do_GET(self):
        self.send_error(503 if self.path.startswith("/simple/broken/") else 404)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def index_host(http_server):
    with http_server(Refusing) as host:
        yield host


def everything_said(caplog, wired):
    """Every log record's text (with its exception, if any) and every message sent."""
    texts = [r.getMessage() + (r.exc_text or "") for r in caplog.records]
    texts += [json.dumps(m) for conn in (wired.ide, wired.kernel, wired.addin) for m in conn.messages]
    return texts


async def test_query_failures_show_the_index_url_masked(wired, index_host, tmp_path, caplog):
    from qelvora_master.business_layer.package_manager import PackageManager
    manager = PackageManager({"packages_dir": str(tmp_path), "index_url": f"http://user:{SECRET}@{index_host}/simple/",
                              "query_timeout": 5})
    for query in (manager.get_available_versions("broken"), manager.get_package_extras("broken", "1.0"),
                  manager.get_package_info("broken")):
        with pytest.raises(Exception) as raised:
            await query
        shown = "".join(traceback.format_exception(raised.value))
        assert SECRET not in shown and f"http://user:****@{index_host}/simple/broken/" in shown

    wired.h.init_handlers(wired.manager, manager, None)
    for kind in ("versions", "extras", "info"):
        await getattr(wired.h, f"handle_get_package_{kind}_request")(
            IDE, {"package_name": "broken", "version": "1.0", "request_id": kind})
    await wired.settle(timeout=30)
    replies = wired.ide.messages
    assert sorted(m["request_id"] for m in replies) == ["extras", "info", "versions"]  # in the order answered
    assert all("user:****@" in m["error"] for m in replies)
    assert len([r for r in caplog.records if r.levelno == logging.ERROR]) == 3
    assert not [text for text in everything_said(caplog, wired) if SECRET in text]


async def test_pip_gets_the_urls_through_its_environment_and_its_lines_are_masked(wired, index_host, tmp_path, caplog):
    from qelvora_master.business_layer.package_manager import PackageManager
    record = tmp_path / "pip-started.json"
    wrapper = tmp_path / "pip_wrapper.py"
    # pip as the package manager starts it, after noting how it was started
    # and saying where its index is (as a careless plugin might).
    wrapper.write_text(
        "import json, os, runpy, sys\n"
        f"with open({str(record)!r}, 'w') as f:\n"
        "    json.dump({'argv': sys.argv, 'env': {k: v for k, v in os.environ.items() if k.startswith('PIP_')}}, f)\n"
        "print('index from the environment:', os.environ.get('PIP_INDEX_URL'), flush=True)\n"
        "sys.argv = ['pip', *sys.argv[1:]]\n"
        "runpy.run_module('pip', run_name='__main__', alter_sys=True)\n")
    urls = {"index_url": f"http://user:{SECRET}@{index_host}/simple/",
            "extra_index_urls": [f"http://{SECRET}@{index_host}/extra/"],
            "find_links": [f"http://other:{SECRET}@{index_host}/links/"]}
    manager = PackageManager({"packages_dir": str(tmp_path / "packages"), "pip_command": [sys.executable, str(wrapper)],
                              **urls})
    wired.h.init_handlers(wired.manager, manager, None)
    await wired.h.handle_package_install_request(IDE, {"workbook_id": WB, "package": "nothing-here"})
    await wired.settle(timeout=120)

    started = json.loads(record.read_text())
    assert not [arg for arg in started["argv"] if SECRET in arg]
    assert started["env"]["PIP_INDEX_URL"] == urls["index_url"]
    assert started["env"]["PIP_EXTRA_INDEX_URL"] == urls["extra_index_urls"][0]
    assert started["env"]["PIP_FIND_LINKS"] == urls["find_links"][0]
    lines = [(m["output_type"], m["content"]) for m in wired.ide.messages]
    assert ("stdout", f"index from the environment: http://user:****@{index_host}/simple/") in lines
    assert lines[-1][0] == "error" and "pip exited with code" in lines[-1][1]
    assert not [text for text in everything_said(caplog, wired) if SECRET in text]


class Leaky:
    """A package manager whose output and failures name an index with its credentials."""

    url = f"https://token-{SECRET}@127.0.0.1:9/simple/"

    async def install_package(self, package_spec):
        yield ("stdout", f"Looking in indexes: {self.url}")
        yield ("stderr", f"WARNING: retrying {self.url}")
        yield ("error", f"Installing failed against {self.url}")
        raise RuntimeError(f"index {self.url} went away")

    async def get_available_versions(self, package_name):
        raise RuntimeError(f"index {self.url} went away")

    async def get_package_extras(self, package_name, version):
        return []

    async def get_package_info(self, package_name):
        return {"error": f"index {self.url} went away"}


async def test_handlers_mask_what_a_package_manager_lets_through(wired, caplog):
    wired.h.init_handlers(wired.manager, Leaky(), None)
    await wired.h.handle_package_install_request(IDE, {"workbook_id": WB, "package": "pkg"})
    await wired.h.handle_get_package_versions_request(IDE, {"package_name": "pkg", "request_id": "v"})
    await wired.h.handle_get_package_info_request(IDE, {"package_name": "pkg", "request_id": "i"})
    await wired.settle()
    said = everything_said(caplog, wired)
    assert len(wired.ide.messages) == 6 and not [text for text in said if SECRET in text]
    assert sum("https://****@127.0.0.1:9/simple/" in text for text in said) >= 8
    # A failure of the task itself, when the IDE cannot be told, is logged masked too.
    caplog.clear()

    async def lost(message):
        raise ConnectionError(f"connection to {Leaky.url} lost")

    wired.ide.send_json = lost
    await wired.h.handle_package_install_request(IDE, {"workbook_id": WB, "package": "pkg"})
    await wired.settle()
    masked = "connection to https://****@127.0.0.1:9/simple/ lost"
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        f"Error during package installation: {masked}", f"Package task failed: {masked}"]


async def test_a_pip_configuration_that_cannot_be_read_is_quoted_masked(wired, package_manager, tmp_path, monkeypatch,
                                                                         caplog):
    from qelvora_master.business_layer.packages.index_settings import pip_configuration
    from qelvora_master.business_layer.packages.package_index_client import PackageIndexClient
    from qelvora_master.business_layer.pkgplanner import PkgPlanner
    config = tmp_path / "pip.conf"
    # No [global] header: the parser's error quotes the first line.
    config.write_text(f"index-url = http://alice:{SECRET}@127.0.0.1:9/simple/\n")
    monkeypatch.setenv("PIP_CONFIG_FILE", str(config))
    caplog.set_level(logging.DEBUG)
    # Read on every query, by every client and planner made, and for pip's environment.
    assert "index-url" not in pip_configuration()
    settings = {"package_no_index": True, "package_find_links": [str(package_manager.find_links[0])]}
    await PackageIndexClient(settings).aclose()
    await PkgPlanner(settings).aclose()
    assert "PIP_INDEX_URL" not in package_manager.pip_environment()
    wired.h.init_handlers(wired.manager, package_manager, None)
    await wired.h.handle_get_package_versions_request(IDE, {"package_name": "tinypkg", "request_id": "v"})
    await wired.h.handle_get_package_info_request(IDE, {"package_name": "nothere", "request_id": "i"})
    # pip reads the file too, and says so in its own words.
    await wired.h.handle_package_install_request(IDE, {"workbook_id": WB, "package": "tinypkg"})
    await wired.settle(timeout=120)

    ignored = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Ignoring pip configuration file")]
    assert len(ignored) >= 4 and all("****@127.0.0.1:9/" in line for line in ignored)
    replies = {m.get("request_id"): m for m in wired.ide.messages}
    assert "1.2" in replies["v"]["versions"] and "error" in replies["i"]
    assert any(m.get("type") == "pip_output" for m in wired.ide.messages)
    assert not [said for said in everything_said(caplog, wired) if SECRET in said]


# A pip that prints one long line in the given writes, pausing between them
# so that each reaches the server in reads of its own.
LONG_LINE_PIP = """\
import pathlib, sys, time
stream = getattr(sys, sys.argv[1])
for part in pathlib.Path(sys.argv[2]).read_text().split("|"):
    stream.buffer.write(part.encode())
    stream.buffer.flush()
    time.sleep(0.2)
stream.buffer.write(b"\\nafter\\n")
"""
URL = f"http://alice:{SECRET}@127.0.0.1:9/simple/"
KIB = 1024


@pytest.mark.parametrize("stream, writes", [
    # The URL across the 64 KiB mark of a 200 KiB line, written at once...
    ("stdout", "x" * (64 * KIB - 10) + URL + "y" * (136 * KIB)),
    # ...and written across two reads, the scheme in one and the rest in the other.
    ("stderr", "x" * (64 * KIB - 10) + "http:|" + URL[5:] + "y" * (136 * KIB)),
    # A line longer than what is held whole, with blanks to cut at, the URL across that length.
    ("stdout", "word " * (1024 * KIB // 5 - 3) + URL + " z" * (100 * KIB)),
], ids=["one write", "two writes", "over a MiB"])
async def test_pip_lines_are_masked_whole_however_long(tmp_path, caplog, stream, writes):
    from qelvora_master.business_layer.package_manager import READ_SIZE, PackageManager
    from qelvora_master.business_layer.packages.redaction import redact_urls
    (tmp_path / "writes").write_text(writes)
    manager = PackageManager({"packages_dir": str(tmp_path / "packages"), "no_index": True,
                              "pip_command": [sys.executable, "-c", LONG_LINE_PIP, stream, str(tmp_path / "writes")]})
    items = [item async for item in manager.install_package("nothing-here")]
    said = [text for kind, text in items if kind == stream]
    assert all(len(text) <= READ_SIZE for text in said)
    line = writes.replace("|", "")
    assert said[-1] == "after" and "".join(said[:-1]) == redact_urls(line)
    assert "alice:****@127.0.0.1:9" in "".join(said)
    assert not [text for kind, text in items if SECRET in text]
    assert not [r for r in caplog.records if SECRET in r.getMessage()]


async def test_an_unbroken_run_of_user_names_and_passwords_is_hidden(tmp_path):
    from qelvora_master.business_layer.package_manager import MAX_LINE, PackageManager
    # Nothing to cut at for over MAX_LINE bytes: one URL whose user name runs on and on.
    run = "http://" + "u" * MAX_LINE + f":{SECRET}@127.0.0.1:9/simple/ done"
    (tmp_path / "writes").write_text(run)
    manager = PackageManager({"packages_dir": str(tmp_path / "packages"), "no_index": True,
                              "pip_command": [sys.executable, "-c", LONG_LINE_PIP, "stdout", str(tmp_path / "writes")]})
    said = "".join(text for kind, text in [item async for item in manager.install_package("x")] if kind == "stdout")
    assert SECRET not in said and said == "http://****/simple/ doneafter"


# Names that are no project names: a URL (to a host that is no configured
# source), a requirement naming a URL with credentials, a specifier, a path.
NOT_NAMES = ["http://127.0.0.1:{other}/simple/acme-core",
             f"acme-utils @ https://alice:{SECRET}@127.0.0.1:{{other}}/acme_utils-1.0-py3-none-any.whl",
             f"https://{SECRET}@127.0.0.1:{{other}}/simple/x", "acme-utils>=1.0", "../acme", "acme utils", "-acme"]


async def test_a_name_that_is_no_project_name_is_refused_before_any_request(wired, http_server, tmp_path, caplog):
    from qelvora_master.business_layer.package_manager import PackageManager
    from qelvora_master.business_layer.pkgplanner import PackageSpec, PkgPlanner
    hits = []

    class Recording(Refusing):
        def do_GET(self):
            hits.append(self.path)
            super().do_GET()

    with http_server(Recording) as index, http_server(Recording) as extra, http_server(Recording) as other:
        manager = PackageManager({"packages_dir": str(tmp_path), "index_url": f"http://{index}/simple/",
                                  "extra_index_urls": [f"http://{extra}/simple/"], "query_timeout": 5})
        wired.h.init_handlers(wired.manager, manager, None)
        names = [name.format(other=other.rpartition(":")[2]) for name in NOT_NAMES]
        for i, name in enumerate(names):
            for kind in ("versions", "extras", "info"):
                await getattr(wired.h, f"handle_get_package_{kind}_request")(
                    IDE, {"package_name": name, "version": "1.0", "request_id": f"{kind}-{i}"})
        await wired.settle(timeout=30)
        planner = PkgPlanner({"package_index_url": f"http://{index}/simple/",
                              "package_extra_index_urls": [f"http://{extra}/simple/"]})
        try:
            result = await planner.resolve([PackageSpec(name, "1.0") for name in names])
        finally:
            await planner.client.aclose()
        # The same index answers a query of a real name afterwards.
        with pytest.raises(Exception, match="503"):
            await manager.get_available_versions("broken")
        await manager.aclose()
    assert hits == ["/simple/broken/", "/simple/broken/"]
    replies = wired.ide.messages
    assert len(replies) == 3 * len(names)
    assert all("is not a valid project name" in m["error"] for m in replies), replies
    assert not result.success and len(result.errors) == len(names)
    assert all("is not a valid project name" in e for e in result.errors), result.errors
    assert not [text for text in everything_said(caplog, wired) + result.errors if SECRET in text]
    assert any(f"acme-utils @ https://alice:****@127.0.0.1:" in m["error"] for m in replies)


class AskingProxy(http.server.BaseHTTPRequestHandler):
    """A forward proxy that answers for every host itself: 401 to a request
    without credentials, else an empty page; `seen` records (URL, credentials)."""
    seen: list = []

    def do_GET(self):
        given = self.headers.get("Authorization")
        self.seen.append((self.path, base64.b64decode(given[6:]).decode() if given else None))
        body = b"<html><body></body></html>" if given else b""
        self.send_response(200 if given else 401)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


# An internationalised host name: pip finds its .netrc entry by the name's
# ASCII form ("xn--..."), however the URL writes the name, and never by the
# decoded one.
@pytest.mark.parametrize("written, entry, sent", [("xn--bcher-kva.example", "xn--bcher-kva.example", True),
                                                  ("bücher.example", "xn--bcher-kva.example", True),
                                                  ("bücher.example", "bücher.example", False)])
async def test_netrc_credentials_of_a_host_are_found_as_the_url_writes_it(http_server, tmp_path, monkeypatch,
                                                                         written, entry, sent):
    from qelvora_master.business_layer.packages.package_index_client import PackageIndexClient, PackageIndexError
    (tmp_path / ".netrc").write_text(f"machine {entry} login idn password {SECRET}\n", encoding="utf-8")
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("NETRC", raising=False)
    AskingProxy.seen = []
    with http_server(AskingProxy) as proxy:
        for name, value in (("PIP_PROXY", f"http://{proxy}"), ("PIP_TRUSTED_HOST", written),
                            ("PIP_INDEX_URL", f"http://{written}/simple/"), ("PIP_RETRIES", "0"),
                            ("PIP_DISABLE_PIP_VERSION_CHECK", "1")):
            monkeypatch.setenv(name, value)
        pip = await asyncio.to_thread(subprocess.run, [sys.executable, "-m", "pip", "download", "--no-deps", "-d",
                                                       str(tmp_path / "got"), "acme-x"], capture_output=True)
        by_pip, AskingProxy.seen = AskingProxy.seen, []
        client = PackageIndexClient(None)
        try:
            versions = await client.get_versions("acme-x")
        except PackageIndexError as e:
            versions = str(e)
        finally:
            await client.aclose()
    expected = ("http://xn--bcher-kva.example/simple/acme-x/", f"idn:{SECRET}" if sent else None)
    assert by_pip[:1] == [expected], (by_pip, pip.stderr)
    assert AskingProxy.seen == [expected]
    assert versions == [] if sent else "answered 401" in versions
