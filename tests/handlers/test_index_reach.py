"""Queries, plans and pip itself reach the package sources the same way for
every pip setting that decides how: index-url, extra-index-url, find-links,
no-index, trusted-host, cert, client-cert, proxy (and its precedence over the
environment's proxy variables) and timeout, from pip's configuration file or
its PIP_* variables. Each case runs a query, a plan and real pip against the
same loopback servers and compares where their requests went. (pip's
retries is set to 0: queries and plans try each source once.)"""
from __future__ import annotations

import asyncio
import base64
import http.server
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

from qelvora_master.business_layer.package_manager import PackageManager
from qelvora_master.business_layer.packages.index_settings import index_settings
from qelvora_master.business_layer.packages.package_index_client import PackageIndexError
from qelvora_master.business_layer.pkgplanner import PackageSpec, PkgPlanner

from .loopback_index import ForwardProxy, LoopbackIndex, wheel_folder

PROXY_USER, PROXY_SECRET = "alice", "pr0xy-s3cret"
# What pip's HTTP library reads of the environment besides pip's settings.
ENVIRONMENT = ("http_proxy", "https_proxy", "no_proxy", "all_proxy", "requests_ca_bundle", "curl_ca_bundle")
# A host name that only the proxies know (they stand it for index A).
NAMED_HOST = "pkgs.example.test"


class Servers:
    def __init__(self, tmp, tls):
        wheels = wheel_folder(tmp / "wheels")
        self.indexes = {"A": LoopbackIndex(wheels), "B": LoopbackIndex(wheels), "L": LoopbackIndex(wheels),
                        "T": LoopbackIndex(wheels, tls=tls), "M": LoopbackIndex(wheels, tls=tls, client_ca=True),
                        "S": LoopbackIndex(wheels, hold=True)}
        self.indexes["R"] = LoopbackIndex(wheels, moved=self.indexes["B"].url)
        self.indexes["T6"] = LoopbackIndex(wheels, tls=tls, host="::1")
        # A trusted host that sends every request on to index T by another name.
        self.indexes["U"] = LoopbackIndex(wheels, moved=self.indexes["T"].url.replace("127.0.0.1", "localhost"))
        named = {NAMED_HOST: self.indexes["A"].port}
        self.proxies = {"P": ForwardProxy(f"{PROXY_USER}:{PROXY_SECRET}", named), "Q": ForwardProxy(None, named)}
        self.tls = tls

    def values(self) -> dict[str, str]:
        """What a case's settings may name."""
        values = {name: index.url for name, index in self.indexes.items()}
        values.update(T_PORT=str(self.indexes["T"].port), T6_PORT=str(self.indexes["T6"].port), A_PORT=str(self.indexes["A"].port),
                      P=self.proxies["P"].url(f"{PROXY_USER}:{PROXY_SECRET}"), Q=self.proxies["Q"].url(),
                      Q_BARE=self.proxies["Q"].url().removeprefix("http://"),
                      CA=str(self.tls.ca_file), CLIENT=str(self.tls.client_file), NAMED=NAMED_HOST)
        return values

    def clear(self) -> None:
        for server in [*self.indexes.values(), *self.proxies.values()]:
            server.connections.clear()
        for proxy in self.proxies.values():
            proxy.requests.clear()

    def where(self) -> set[str]:
        """Each server reached: "A" directly, "P>A" through proxy P (a
        refused tunnel still counts for the server it was meant for)."""
        by_port = {index.port: name for name, index in self.indexes.items()}
        by_port[80] = by_port[self.indexes["A"].port]  # the named host, for the proxies
        proxied = {}
        for proxy_name, proxy in self.proxies.items():
            for _, target, _ in proxy.requests:
                port = int(target.rpartition(":")[2]) if target.rpartition(":")[2].isdigit() else 80
                proxied.setdefault(by_port.get(port, target), proxy_name)
        reached = {name for name, index in self.indexes.items() if index.connections} | set(proxied)
        return {f"{proxied[name]}>{name}" if name in proxied else name for name in reached}

    def stop(self) -> None:
        for server in [*self.indexes.values(), *self.proxies.values()]:
            server.stop()


@pytest.fixture(scope="module")
def servers(tmp_path_factory, tls_files):
    s = Servers(tmp_path_factory.mktemp("reach"), tls_files)
    yield s
    s.stop()


CASES = [
    # id, where the settings are, settings, environment, where requests go, whether a version is found
    ("index-url", "file", {"index-url": "{A}/simple"}, {}, {"A"}, True),
    ("extra-index-url", "env", {"index-url": "{A}/simple", "extra-index-url": "{B}/simple"}, {}, {"A", "B"}, True),
    ("find-links", "file", {"index-url": "{A}/simple", "find-links": "{L}/links/"}, {}, {"A", "L"}, True),
    ("no-index", "env", {"index-url": "{A}/simple", "no-index": "true", "find-links": "{L}/links/"}, {}, {"L"},
     True),
    ("untrusted-tls", "file", {"index-url": "{T}/simple"}, {}, {"T"}, False),
    ("trusted-host", "file", {"index-url": "{T}/simple", "trusted-host": "127.0.0.1"}, {}, {"T"}, True),
    ("trusted-host-env", "env", {"index-url": "{T}/simple", "trusted-host": "localhost 127.0.0.1"}, {}, {"T"},
     True),
    ("trusted-host-port", "file", {"index-url": "{T}/simple", "trusted-host": "127.0.0.1:{T_PORT}"}, {}, {"T"},
     True),
    # A redirect leaves what the trusted host is trusted for behind: the next
    # host's certificate is checked.
    ("trusted-host-redirect", "file", {"index-url": "{U}/simple", "trusted-host": "127.0.0.1"}, {}, {"U", "T"},
     False),
    # An IPv6 address with or without its brackets, as pip takes either.
    ("trusted-host-ipv6", "file", {"index-url": "{T6}/simple", "trusted-host": "::1"}, {}, {"T6"}, True),
    ("trusted-host-ipv6-port", "env", {"index-url": "{T6}/simple", "trusted-host": "[::1]:{T6_PORT}"}, {},
     {"T6"}, True),
    ("trusted-host-other-port", "file", {"index-url": "{T}/simple", "trusted-host": "127.0.0.1:{A_PORT}"}, {},
     {"T"}, False),
    ("cert", "env", {"index-url": "{T}/simple", "cert": "{CA}"}, {}, {"T"}, True),
    # A bundle named in the environment replaces pip's cert.
    ("ca-bundle-variable", "file", {"index-url": "{T}/simple", "cert": "{CLIENT}"}, {"REQUESTS_CA_BUNDLE": "{CA}"},
     {"T"}, True),
    ("client-cert", "file", {"index-url": "{M}/simple", "cert": "{CA}", "client-cert": "{CLIENT}"}, {}, {"M"},
     True),
    ("no-client-cert", "file", {"index-url": "{M}/simple", "cert": "{CA}"}, {}, {"M"}, False),
    ("proxy", "file", {"index-url": "{A}/simple", "proxy": "{P}"}, {}, {"P>A"}, True),
    ("proxy-without-scheme", "file", {"index-url": "{A}/simple", "proxy": "{Q_BARE}"}, {}, {"Q>A"}, True),
    ("proxy-env", "env", {"index-url": "{A}/simple", "find-links": "{L}/links/", "proxy": "{P}"}, {},
     {"P>A", "P>L"}, True),
    ("proxy-redirect", "file", {"index-url": "{R}/simple", "proxy": "{P}"}, {}, {"P>R", "P>B"}, True),
    ("proxy-tunnel", "file", {"index-url": "{T}/simple", "cert": "{CA}", "proxy": "{P}"}, {}, {"P>T"}, True),
    # pip's proxy over the environment's: where NO_PROXY spares the host (every
    # pip: some let the environment's proxy win where it applies).
    ("proxy-over-environment", "file", {"index-url": "{A}/simple", "proxy": "{P}"},
     {"http_proxy": "{Q}", "https_proxy": "{Q}", "no_proxy": "127.0.0.1"}, {"P>A"}, True),
    ("environment-proxy", "file", {"index-url": "{A}/simple"}, {"http_proxy": "{Q}"}, {"Q>A"}, True),
    ("environment-proxy-tunnel", "file", {"index-url": "{T}/simple", "trusted-host": "127.0.0.1"},
     {"https_proxy": "{Q}", "http_proxy": "{A}"}, {"Q>T"}, True),
    ("environment-no-proxy", "file", {"index-url": "{A}/simple"}, {"http_proxy": "{Q}", "no_proxy": "127.0.0.1"},
     {"A"}, True),
    # Plain http elsewhere than this machine: read only from a trusted host.
    ("http-untrusted-host", "file", {"index-url": "http://{NAMED}/simple", "proxy": "{P}"}, {}, set(), False),
    ("http-trusted-host", "env", {"index-url": "http://{NAMED}/simple", "proxy": "{P}", "trusted-host": "{NAMED}"},
     {}, {"P>A"}, True),
    ("timeout", "file", {"index-url": "{A}/simple", "extra-index-url": "{S}/simple", "timeout": "1"}, {},
     {"A", "S"}, True),
    # The other names pip knows these settings by.
    ("default-timeout", "env", {"index-url": "{A}/simple", "extra-index-url": "{S}/simple",
                                "default-timeout": "1"}, {}, {"A", "S"}, True),
    ("pypi-url", "file", {"pypi-url": "{A}/simple"}, {}, {"A"}, True),
]


def apply_settings(tmp_path, monkeypatch, servers, where, settings, environment):
    for variable in ENVIRONMENT:
        for name in (variable, variable.upper()):
            monkeypatch.delenv(name, raising=False)
    values = servers.values()
    settings = {key: value.format(**values) for key, value in settings.items()}
    lines = ["[global]", "retries = 0", "disable-pip-version-check = true", "no-cache-dir = true"]
    if where == "file":
        lines += [f"{key} = {value}" for key, value in settings.items()]
    else:
        for key, value in settings.items():
            monkeypatch.setenv("PIP_" + key.upper().replace("-", "_"), value)
    config = tmp_path / "pip.conf"
    config.write_text("\n".join(lines) + "\n")
    monkeypatch.setenv("PIP_CONFIG_FILE", str(config))
    for name, value in environment.items():
        monkeypatch.setenv(name, value.format(**values))


async def query() -> bool:
    manager = PackageManager({"packages_dir": "packages"})
    try:
        return await manager.get_available_versions("tinypkg") == ["1.0"]
    except (PackageIndexError, LookupError):
        return False
    finally:
        await manager.aclose()


async def plan() -> bool:
    planner = PkgPlanner({})
    try:
        result = await planner.resolve([PackageSpec("tinypkg", "1.0")])
        return result.success
    finally:
        await planner.client.aclose()


def pip_download(tmp_path) -> bool:
    done = subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "-d", str(tmp_path / "got"),
                           "tinypkg==1.0"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    return done.returncode == 0 and os.listdir(tmp_path / "got") == ["tinypkg-1.0-py3-none-any.whl"]


# The credentials of the indexes, in the user's .netrc (pip's documented way):
# each index then answers 401 to a request without them. The IPv6 index is
# named by no entry (pip versions differ in how they read its host), so
# .netrc's default entry serves it.
NETRC_USER, NETRC_SECRET = "netrc-user", "n3trc-s3cret"
DEFAULT_USER, DEFAULT_SECRET = "default-user", "d3fault-s3cret"
NETRC = (f"machine 127.0.0.1 login {NETRC_USER} password {NETRC_SECRET}\n"
         f"machine localhost login {NETRC_USER} password {NETRC_SECRET}\n"
         f"machine {NAMED_HOST}\n  login {NETRC_USER}\n  password {NETRC_SECRET}\n"
         f"default login {DEFAULT_USER} password {DEFAULT_SECRET}\n")


@pytest.fixture
def index_credentials(servers, tmp_path, monkeypatch):
    """use(): the indexes ask for credentials, which only ~/.netrc holds."""
    def use():
        home = tmp_path / "home"
        home.mkdir()
        (home / ".netrc").write_text(NETRC)
        monkeypatch.setenv("HOME", str(home))
        monkeypatch.delenv("NETRC", raising=False)
        for name, index in servers.indexes.items():
            index.credentials = f"{DEFAULT_USER}:{DEFAULT_SECRET}" if name == "T6" else f"{NETRC_USER}:{NETRC_SECRET}"

    yield use
    for index in servers.indexes.values():
        index.credentials = None
        index.authorized.clear()


@pytest.mark.parametrize("netrc", [False, True], ids=["", "netrc"])
@pytest.mark.parametrize("where, settings, environment, reached, found",
                         [pytest.param(*case[1:], id=case[0]) for case in CASES])
async def test_queries_plans_and_pip_reach_the_same_servers(tmp_path, monkeypatch, servers, index_credentials,
                                                           where, settings, environment, reached, found, netrc,
                                                           caplog):
    apply_settings(tmp_path, monkeypatch, servers, where, settings, environment)
    if netrc:
        index_credentials()
    monkeypatch.chdir(tmp_path)
    seen = {}
    for name, run in (("pip", lambda: asyncio.to_thread(pip_download, tmp_path)), ("query", query),
                      ("plan", plan)):
        servers.clear()
        # With pip's timeout of 1 s a held source is given up long before
        # the queries' own default (15 s) or the planner's (30 s).
        outcome = await asyncio.wait_for(run(), 60 if name == "pip" else 10)
        # Which proxy was shown credentials (only the one pip is told of, with them).
        shown = {proxy_name: {auth is not None for _, _, auth in proxy.requests}
                 for proxy_name, proxy in servers.proxies.items() if proxy.requests}
        seen[name] = (outcome, servers.where(), shown)
    assert seen["pip"][:2] == (found, reached), seen
    assert seen["query"] == seen["pip"] and seen["plan"] == seen["pip"], seen
    # The credentials are sent, never shown.
    assert not [r for r in caplog.records if NETRC_SECRET in r.getMessage() or DEFAULT_SECRET in r.getMessage()]


# -- each query and a plan, on one manager, as a user meets them ------------------

async def every_query(manager: PackageManager) -> list:
    return [await manager.get_available_versions("tinypkg"), await manager.get_package_info("tinypkg"),
            await manager.get_package_extras("tinypkg", "1.0")]


ANSWERS = [["1.0"], {"name": "tinypkg", "latest_version": "1.0", "summary": "A tiny package"}, []]


@pytest.mark.parametrize("trusted", ["127.0.0.1", "127.0.0.1:{T_PORT}"], ids=["host", "host:port"])
async def test_a_trusted_host_is_read_without_checking_its_certificate(tmp_path, monkeypatch, servers, trusted,
                                                                      caplog):
    apply_settings(tmp_path, monkeypatch, servers, "file", {"index-url": "{T}/simple", "trusted-host": trusted},
                   {})
    manager = PackageManager({"packages_dir": str(tmp_path / "packages")})
    try:
        assert await every_query(manager) == ANSWERS
        assert await plan()
        # Trusted for that host (and port) only: the same index under another
        # name, or another port of it, is checked, and a failed check says so.
        monkeypatch.setenv("PIP_INDEX_URL", servers.indexes["T"].url.replace("127.0.0.1", "localhost") + "/simple")
        if ":" not in trusted:
            monkeypatch.setenv("PIP_TRUSTED_HOST", f"127.0.0.1:{servers.indexes['A'].port}")
        for ask in (lambda: manager.get_available_versions("tinypkg"), lambda: manager.get_package_info("tinypkg"),
                    lambda: manager.get_package_extras("tinypkg")):
            with pytest.raises(PackageIndexError) as failed:
                await ask()
            text = str(failed.value)
            assert "the server's certificate was not accepted (CERTIFICATE_VERIFY_FAILED" in text, text
            assert "Operation not permitted" not in text and "trusted-host" in text
        assert not await plan()
        # The manager still answers once the setting names the host again.
        monkeypatch.setenv("PIP_TRUSTED_HOST", "localhost")
        assert await every_query(manager) == ANSWERS
    finally:
        await manager.aclose()


async def test_pip_proxy_carries_queries_and_plans_and_its_credentials_stay_hidden(tmp_path, monkeypatch, servers,
                                                                                   caplog):
    apply_settings(tmp_path, monkeypatch, servers, "env", {"index-url": "{A}/simple", "proxy": "{P}"},
                   {"no_proxy": "127.0.0.1"})
    proxy = servers.proxies["P"]
    servers.clear()
    manager = PackageManager({"packages_dir": str(tmp_path / "packages")})
    try:
        assert await every_query(manager) == ANSWERS
        assert await plan()
        assert proxy.requests and servers.where() == {"P>A"}
        assert {auth for _, _, auth in proxy.requests} == {proxy.requests[0][2]} != {None}
        # Refused credentials, a proxy that is not there, then one that never
        # answers (within pip's timeout): each a failure that names the
        # proxy, never its password.
        failures = []
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen()  # connections wait in its backlog, never answered
        for setting in (f"http://{PROXY_USER}:wrong-{PROXY_SECRET}@127.0.0.1:{proxy.port}",
                        f"{PROXY_USER}:{PROXY_SECRET}@127.0.0.1:{closed_port()}",
                        f"{PROXY_USER}:{PROXY_SECRET}@127.0.0.1:{silent.getsockname()[1]}"):
            monkeypatch.setenv("PIP_PROXY", setting)
            monkeypatch.setenv("PIP_TIMEOUT", "1")
            with pytest.raises(PackageIndexError) as failed:
                await manager.get_available_versions("tinypkg")
            failures.append(str(failed.value))
            planner = PkgPlanner({})
            result = await planner.resolve([PackageSpec("tinypkg", "1.0")])
            await planner.client.aclose()
            assert not result.success
            failures += result.errors
        assert "answered 407" in failures[0] and "through the proxy http://127.0.0.1:" in failures[2], failures
        assert f"through the proxy http://127.0.0.1:{silent.getsockname()[1]} timed out after 1.0 s" in failures[4]
    finally:
        silent.close()
        await manager.aclose()
    shown = failures + [record.getMessage() for record in caplog.records]
    assert not [text for text in shown if PROXY_SECRET in text]


def test_the_settings_show_their_urls_masked(monkeypatch):
    # The settings hold the URLs whole (requests need them), but a log line or
    # a traceback that shows the settings (a client's cache key) masks them.
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("PIP_PROXY", f"{PROXY_USER}:{PROXY_SECRET}@127.0.0.1:3128")
    monkeypatch.setenv("PIP_INDEX_URL", f"https://{PROXY_USER}:{PROXY_SECRET}@127.0.0.1:1/simple")
    monkeypatch.setenv("PIP_EXTRA_INDEX_URL", f"https://{PROXY_SECRET}@127.0.0.1:2/simple")
    settings = index_settings()
    assert PROXY_SECRET in settings.proxy and PROXY_SECRET in settings.index_url
    for text in (repr(settings), str(settings), repr([settings])):
        assert PROXY_SECRET not in text and f"{PROXY_USER}:****@127.0.0.1:1/simple" in text, text


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("setting, message", [
    ("socks5://alice:{secret}@127.0.0.1:1080", "pip's proxy setting must be an http or https proxy: "
                                               "'socks5://alice:****@127.0.0.1:1080'"),
    ("http://alice:{secret}@127.0.0.1:port", "pip's proxy setting is not a URL: 'http://alice:****@127.0.0.1:port'"),
    # Named without a scheme, it is an http proxy, shown so.
    ("alice:{secret}@127.0.0.1:port", "pip's proxy setting is not a URL: 'http://alice:****@127.0.0.1:port'"),
    ("alice:{secret}@:3128", "pip's proxy setting must be an http or https proxy: 'http://alice:****@:3128'"),
], ids=["socks", "no-port-number", "no-scheme-no-port-number", "no-scheme-no-host"])
async def test_a_proxy_that_cannot_be_used_is_a_clear_error(tmp_path, monkeypatch, setting, message):
    monkeypatch.setenv("PIP_PROXY", setting.format(secret=PROXY_SECRET))
    monkeypatch.setenv("PIP_INDEX_URL", "http://127.0.0.1:9/simple")
    manager = PackageManager({"packages_dir": str(tmp_path)})
    with pytest.raises(ValueError) as failed:
        await manager.get_available_versions("tinypkg")
    assert str(failed.value) == message
    with pytest.raises(ValueError, match="pip's proxy setting"):
        PkgPlanner({})


# -- redirects, followed hop by hop -------------------------------------------------

class Redirecting:
    """An index on 127.0.0.1 that asks for `credentials` on every request and
    records (path, Authorization) of each; /simple/<name>/ redirects by its
    name: "same" to this origin by an absolute URL without credentials,
    "other" to this server under another name (another origin), "local" to
    a file: URL, "loop" to itself and "slow" to itself after a pause."""

    def __init__(self, credentials: str):
        self.seen: list[tuple[str, str | None]] = []
        expected = "Basic " + base64.b64encode(credentials.encode()).decode()
        index = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                shown = self.headers.get("Authorization")
                index.seen.append((self.path, shown))
                name = self.path.strip("/").split("/")[-1]
                base = f"http://127.0.0.1:{index.port}"
                if shown != expected:
                    return self.answer(401, b"")
                if self.path.startswith("/moved/"):
                    return self.answer(200, f'<a href="/files/{name}-1.0-py3-none-any.whl">w</a>'.encode())
                if name == "slow":
                    time.sleep(0.3)
                moved = {"same": f"{base}/moved/same/", "other": f"http://localhost:{index.port}/moved/other/",
                         "local": "file:///etc/passwd", "loop": self.path, "slow": self.path}[name]
                self.answer(302, b"", moved)

            def answer(self, status, body, location=None):
                self.send_response(status)
                if location:
                    self.send_header("Location", location)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def redirecting():
    index = Redirecting(f"{PROXY_USER}:{PROXY_SECRET}")
    yield index
    index.stop()


@pytest.mark.timed
async def test_redirects_keep_credentials_to_their_origin_refuse_other_schemes_and_are_bounded(
        tmp_path, monkeypatch, servers, redirecting, caplog):
    apply_settings(tmp_path, monkeypatch, servers, "env",
                   {"index-url": f"http://{PROXY_USER}:{PROXY_SECRET}@127.0.0.1:{redirecting.port}/simple",
                    "timeout": "1"}, {})
    manager = PackageManager({"packages_dir": str(tmp_path / "packages")})
    failures = []
    try:
        # The same origin by an absolute URL: the credentials go on with it.
        assert await manager.get_available_versions("same") == ["1.0"]
        for name, message in [
                # Another origin is not shown them (its 401 is the answer).
                ("other", "answered 401"),
                ("local", "redirected to 'file:///etc/passwd', which is not an http or https URL"),
                ("loop", "more than 10 redirects"),
                # One bound for the request, whatever number of redirects it follows.
                ("slow", "timed out after 1.0 s")]:
            began = time.monotonic()
            with pytest.raises(PackageIndexError) as failed:
                await manager.get_available_versions(name)
            failures.append(str(failed.value))
            assert message in failures[-1], failures[-1]
            assert time.monotonic() - began < 5
    finally:
        await manager.aclose()
    assert ("/moved/same/", None) not in redirecting.seen
    assert [shown for path, shown in redirecting.seen if path == "/moved/other/"] == [None]
    assert not [text for text in failures + [r.getMessage() for r in caplog.records] if PROXY_SECRET in text]
