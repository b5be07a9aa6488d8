"""Client of a package index's simple repository API (the JSON form).

The planner asks it three things:

- ``await get_versions(name)``: the version texts the index lists for a
  package, in the index's order, without releases whose every file is
  yanked; None when the index does not know the package.
- ``await get_dependencies(name, version)``: the requirements of one
  release, read from its core metadata file (the ``.metadata`` file the
  index serves beside a distribution file), as dicts with "name",
  "version_spec", "markers" and "extras". Raises ``PackageIndexError`` when
  the package, the release or its metadata cannot be had.
- ``check_specifier_in_dist(name, version_spec, extras)``: the version of
  the package installed in this interpreter when it meets the specifier
  (and provides the extras), else None.

Settings (read once, from the settings manager given to the constructor):

- ``package_index_url``: the index's base URL (ending in ``/simple/`` or
  the like); otherwise ``QELVORA_PACKAGE_INDEX_URL``, then
  ``PIP_INDEX_URL`` from the environment, then pip's own default index.
- ``package_index_timeout``: seconds for one request (30).
- ``package_index_cache_ttl``: seconds a fetched page or metadata file is
  kept (300). Each client keeps its own cache, so one planner asks the
  index once per package and once per release; concurrent requests for the
  same page share one fetch.

The settings manager may be a mapping, an object with ``get_setting(key,
default)`` or ``get(key, default)``, or None.
"""

from __future__ import annotations

import asyncio
import email.parser
import hashlib
import importlib.metadata
import json
import os
import re
import sys
import time
from typing import Any
from urllib.parse import urljoin, urlsplit

import aiohttp

try:
    from packaging.requirements import InvalidRequirement, Requirement
    from packaging.specifiers import InvalidSpecifier, SpecifierSet
    from packaging.version import InvalidVersion, Version

    PACKAGING_AVAILABLE = True
except ImportError:  # pragma: no cover - packaging is a pinned dependency
    PACKAGING_AVAILABLE = False

from qelvora_master.logging_config import get_logger

logger = get_logger(__name__)

SIMPLE_JSON = "application/vnd.pypi.simple.v1+json"
DEFAULT_TIMEOUT = 30.0
DEFAULT_CACHE_TTL = 300.0
MAX_PAGE_BYTES = 64 * 1024 * 1024
MAX_METADATA_BYTES = 8 * 1024 * 1024

_NAME_RUNS = re.compile(r"[-_.]+")
# name [extras] (specifier) ; marker -- the requirement form, for when the
# packaging library is missing.
_REQUIREMENT = re.compile(
    r"^\s*(?P<name>[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)\s*"
    r"(?:\[(?P<extras>[^\]]*)\])?\s*"
    r"\(?(?P<spec>[^;()]*)\)?\s*"
    r"(?:;\s*(?P<marker>.*))?$")
_EXACT_PIN = re.compile(r"^\s*==\s*([0-9][0-9a-zA-Z._-]*)\s*$")
_ARCHIVE_SUFFIXES = (".tar.gz", ".tar.bz2", ".tar.xz", ".zip", ".tgz")


class PackageIndexError(Exception):
    """The index could not answer a question about a package."""


def normalize_name(name: str) -> str:
    """The index's form of a project name: lower case, runs of -_. as one -."""
    return _NAME_RUNS.sub("-", name).lower()


def _read_setting(settings: Any, key: str, default: Any = None) -> Any:
    if settings is None:
        return default
    for method in ("get_setting", "get"):
        getter = getattr(settings, method, None)
        if callable(getter):
            try:
                value = getter(key, default)
            except TypeError:
                continue
            return default if value is None else value
    value = getattr(settings, key, None)
    return default if value is None else value


def _default_index_url() -> str | None:
    for variable in ("QELVORA_PACKAGE_INDEX_URL", "PIP_INDEX_URL"):
        value = os.environ.get(variable, "").strip()
        if value:
            return value
    try:  # pip's default index, so that no address is written here
        from pip._internal.models.index import PyPI
        return PyPI.simple_url
    except Exception:  # pragma: no cover - pip without that layout
        return None


def _file_version(filename: str, project: str) -> str | None:
    """The version part of a distribution file's name, or None."""
    if filename.endswith(".whl"):
        parts = filename[:-4].split("-")
        return parts[1] if len(parts) >= 5 else None
    for suffix in _ARCHIVE_SUFFIXES:
        if filename.endswith(suffix):
            stem = filename[: -len(suffix)]
            if "-" not in stem:
                return None
            name, _, version = stem.rpartition("-")
            return version if normalize_name(name) == project else None
    return None


def _same_version(a: str, b: str) -> bool:
    if a == b:
        return True
    if not PACKAGING_AVAILABLE:
        return False
    try:
        return Version(a) == Version(b)
    except InvalidVersion:
        return False


def _parse_requirement(line: str) -> tuple[str, str, str, tuple[str, ...]]:
    """(name, specifier, marker, extras) of one Requires-Dist line."""
    if PACKAGING_AVAILABLE:
        try:
            req = Requirement(line)
        except InvalidRequirement as e:
            raise PackageIndexError(f"invalid requirement {line!r}: {e}") from None
        return (req.name, str(req.specifier), str(req.marker) if req.marker is not None else "",
                tuple(sorted(req.extras)))
    match = _REQUIREMENT.match(line)
    if match is None:
        raise PackageIndexError(f"invalid requirement {line!r}")
    extras = [e.strip() for e in (match["extras"] or "").split(",") if e.strip()]
    return (match["name"], match["spec"].strip(), (match["marker"] or "").strip(), tuple(sorted(extras)))


class _Cache:
    """Finished fetches by key, each kept for ``ttl`` seconds; a fetch in
    flight is shared by everyone who asks for the same key meanwhile. A
    failed fetch is not kept."""

    def __init__(self, ttl: float):
        self.ttl = ttl
        self._done: dict[Any, tuple[float, Any]] = {}
        self._pending: dict[Any, asyncio.Future] = {}

    async def get(self, key, fetch):
        entry = self._done.get(key)
        if entry is not None and time.monotonic() - entry[0] < self.ttl:
            return entry[1]
        task = self._pending.get(key)
        if task is None:
            task = asyncio.ensure_future(fetch())
            self._pending[key] = task

            def settle(done: asyncio.Future) -> None:
                if self._pending.get(key) is done:
                    del self._pending[key]
                if not done.cancelled() and done.exception() is None:
                    self._done[key] = (time.monotonic(), done.result())

            task.add_done_callback(settle)
        return await asyncio.shield(task)


# What the client keeps of a project page, as a plain tuple of texts (which
# the cyclic collector stops looking at, however many pages a planner keeps):
# (versions in index order without releases whose every file is yanked,
#  {version text: (file name, link, sha256 or None)} of the file whose core
#  metadata describes the release best, the page's URL).
Project = tuple


def _project_from_page(page: dict, project: str, page_url: str) -> Project:
    # One pass over what may be thousands of files: links are resolved
    # only for the files whose metadata is fetched.
    live: dict[str, bool] = {}
    best: dict[str, tuple[bool, tuple[str, str, str | None]]] = {}
    for file in page.get("files", ()):
        if type(file) is not dict:
            continue
        filename = file.get("filename")
        if type(filename) is not str:
            continue
        version = _file_version(filename, project)
        if version is None:
            continue
        live[version] = live.get(version, False) or not file.get("yanked", False)
        metadata = file.get("core-metadata") or file.get("dist-info-metadata")
        if not metadata:
            continue
        wheel = filename.endswith(".whl")
        if version in best and (best[version][0] or not wheel):
            continue  # wheels beat source archives: their metadata is final
        sha = metadata.get("sha256") if type(metadata) is dict else None
        best[version] = (wheel, (filename, str(file.get("url", "")), str(sha).lower() if sha else None))
    listed = page.get("versions")
    if isinstance(listed, list):
        versions = tuple(str(v) for v in listed if live.get(str(v), True))
    else:
        versions = tuple(v for v, alive in live.items() if alive)
    return (versions, {v: entry for v, (_, entry) in best.items()}, page_url)


def _metadata_file(project: Project, version: str) -> tuple[str, str, str | None] | None:
    """(file name, absolute URL, sha256 or None) of the file for the version
    as spelled, else for an equal version spelled otherwise (1.0 for 1.0.0)."""
    _, files, page_url = project
    entry = files.get(version)
    if entry is None:
        entry = next((e for text, e in files.items() if _same_version(text, version)), None)
    if entry is None:
        return None
    filename, url, sha = entry
    return filename, urljoin(page_url, url).split("#", 1)[0], sha


class PackageIndexClient:
    """Asks one package index for versions and dependencies of packages."""

    def __init__(self, settings_manager: Any = None):
        self.settings_manager = settings_manager
        url = _read_setting(settings_manager, "package_index_url") or _default_index_url()
        if url is not None:
            url = str(url)
            if urlsplit(url).scheme not in ("http", "https"):
                raise ValueError(f"package index URL must be http or https: {url!r}")
            if not url.endswith("/"):
                url += "/"
        self.index_url: str | None = url
        self.timeout = float(_read_setting(settings_manager, "package_index_timeout", DEFAULT_TIMEOUT))
        ttl = float(_read_setting(settings_manager, "package_index_cache_ttl", DEFAULT_CACHE_TTL))
        self._pages = _Cache(ttl)
        self._metadata = _Cache(ttl)
        self._ttl = ttl
        self._installed: dict[str, tuple[float, Any]] = {}
        self._names: tuple[float, set[str]] | None = None
        self._session: aiohttp.ClientSession | None = None
        self.requests_made = 0

    # -- HTTP ---------------------------------------------------------------

    def _get_session(self) -> aiohttp.ClientSession:
        loop = asyncio.get_running_loop()
        session = self._session
        if session is None or session.closed or session._loop is not loop:
            session = aiohttp.ClientSession(
                timeout=aiohttp.ClientTimeout(total=self.timeout),
                headers={"User-Agent": "qelvora-master-planner"})
            self._session = session
        return session

    async def aclose(self) -> None:
        """Close the HTTP session (a later request opens a new one)."""
        session, self._session = self._session, None
        if session is not None and not session.closed:
            await session.close()

    async def _get(self, url: str, accept: str, limit: int) -> tuple[int, str, bytes]:
        session = self._get_session()
        self.requests_made += 1
        try:
            async with session.get(url, headers={"Accept": accept}) as response:
                if response.status != 200:
                    return response.status, "", b""
                if response.content_length is not None and response.content_length > limit:
                    raise PackageIndexError(f"{url} is larger than {limit} bytes")
                body = bytearray()
                async for chunk in response.content.iter_chunked(65536):
                    body += chunk
                    if len(body) > limit:
                        raise PackageIndexError(f"{url} is larger than {limit} bytes")
                return 200, response.content_type, bytes(body)
        except aiohttp.ClientError as e:
            raise PackageIndexError(f"request to {url} failed: {e}") from None
        except asyncio.TimeoutError:
            raise PackageIndexError(f"request to {url} timed out after {self.timeout} s") from None

    def _project_url(self, project: str) -> str:
        if self.index_url is None:
            raise PackageIndexError("no package index URL is configured (setting 'package_index_url')")
        return urljoin(self.index_url, project + "/")

    async def _fetch_page(self, project: str) -> "Project | None":
        url = self._project_url(project)
        status, content_type, body = await self._get(url, SIMPLE_JSON, MAX_PAGE_BYTES)
        if status == 404:
            return None
        if status != 200:
            raise PackageIndexError(f"package index answered {status} for {url}")
        if content_type not in (SIMPLE_JSON, "application/json"):
            raise PackageIndexError(f"package index sent {content_type or 'no type'} for {url}, not JSON")
        try:
            page = json.loads(body)
        except ValueError as e:
            raise PackageIndexError(f"package index sent invalid JSON for {url}: {e}") from None
        if (not isinstance(page, dict) or not isinstance(page.get("files", []), list)
                or not isinstance(page.get("meta", {}), dict)):
            raise PackageIndexError(f"package index sent an unexpected page for {url}")
        api = str(page.get("meta", {}).get("api-version", "1.0"))
        if api.split(".")[0] != "1":
            raise PackageIndexError(f"package index speaks API version {api}, not 1.x")
        return _project_from_page(page, project, url)

    async def _page(self, package_name: str) -> "Project | None":
        project = normalize_name(package_name)
        return await self._pages.get(project, lambda: self._fetch_page(project))

    # -- What the planner asks ----------------------------------------------

    async def get_versions(self, package_name: str) -> list[str] | None:
        """Version texts the index lists for the package, or None if unknown."""
        page = await self._page(package_name)
        return None if page is None else list(page[0])

    async def get_dependencies(self, package_name: str, version: str) -> list[dict]:
        """The requirements of package_name==version from its core metadata."""
        page = await self._page(package_name)
        if page is None:
            raise PackageIndexError(f"package {package_name} is not on the index")
        project = normalize_name(package_name)
        requirements = await self._metadata.get(
            (project, version), lambda: self._fetch_requirements(page, package_name, version))
        return [{"name": name, "version_spec": spec, "markers": markers, "extras": list(extras)}
                for name, spec, markers, extras in requirements]

    async def _fetch_requirements(self, page: Project, package_name: str, version: str) -> tuple:
        chosen = _metadata_file(page, version)
        if chosen is None:
            raise PackageIndexError(f"no core metadata file for {package_name}=={version} on the index")
        filename, file_url, hashes = chosen
        url = file_url + ".metadata"
        status, _, body = await self._get(url, "*/*", MAX_METADATA_BYTES)
        if status != 200:
            raise PackageIndexError(f"package index answered {status} for {url}")
        if isinstance(hashes, str) and hashlib.sha256(body).hexdigest() != hashes:
            raise PackageIndexError(f"metadata of {filename} does not match its sha256 hash")
        message = email.parser.BytesHeaderParser().parsebytes(body)
        # Kept as tuples of texts: the collector stops looking at them.
        return tuple(_parse_requirement(str(line)) for line in message.get_all("Requires-Dist") or [])

    def check_specifier_in_dist(self, package_name: str, version_spec: str, extras: list | None):
        """The installed version of the package when it meets version_spec
        and provides the extras; None otherwise."""
        dist = self._installed_dist(package_name)
        if dist is None:
            return None
        version = dist.version
        if not _meets(version, version_spec):
            return None
        if extras:
            provided = {normalize_name(e) for e in dist.metadata.get_all("Provides-Extra") or []}
            if any(normalize_name(str(e)) not in provided for e in extras):
                return None
            if not self._extras_installed(dist, extras):
                return None
        return version

    def _installed_dist(self, package_name: str):
        # Packages get installed while the process runs: look again after the ttl.
        key = normalize_name(package_name)
        now = time.monotonic()
        entry = self._installed.get(key)
        if entry is None or now - entry[0] >= self._ttl:
            dist = None
            if key in self._installed_names(now):
                try:
                    dist = importlib.metadata.distribution(package_name)
                except (importlib.metadata.PackageNotFoundError, ValueError):
                    dist = None
            entry = self._installed[key] = (now, dist)
        return entry[1]

    def _installed_names(self, now: float) -> set[str]:
        """Normalised names of the distributions on sys.path, from the names
        of their metadata folders: one listing per path entry and ttl, so
        that asking for the many packages that are not installed is cheap."""
        if self._names is None or now - self._names[0] >= self._ttl:
            names = set()
            for entry in sys.path:
                try:
                    listing = os.listdir(entry or ".")
                except OSError:
                    continue
                for item in listing:
                    if item.endswith((".dist-info", ".egg-info")):
                        names.add(normalize_name(item.rsplit(".", 1)[0].split("-", 1)[0]))
            self._names = (now, names)
        return self._names[1]

    def _extras_installed(self, dist, extras: list) -> bool:
        if not PACKAGING_AVAILABLE:
            return True
        for line in dist.requires or []:
            try:
                req = Requirement(line)
            except InvalidRequirement:
                continue
            if req.marker is None or not any(req.marker.evaluate({"extra": str(e)}) for e in extras):
                continue
            if req.marker.evaluate({"extra": ""}):
                continue  # a base requirement, not the extra's
            installed = self._installed_dist(req.name)
            if installed is None or not _meets(installed.version, str(req.specifier)):
                return False
        return True


def _meets(version: str, version_spec: str) -> bool:
    if not version_spec or not version_spec.strip():
        return True
    if not PACKAGING_AVAILABLE:
        match = _EXACT_PIN.match(version_spec)
        return match is not None and match.group(1) == version
    try:
        return SpecifierSet(version_spec).contains(Version(version), prereleases=True)
    except (InvalidSpecifier, InvalidVersion):
        return False
