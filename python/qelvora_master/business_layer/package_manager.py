"""The routing server's package manager: installs packages with pip, each
requirement into a folder of its own, and answers version, extras and
information queries from the configured package index.

Settings (a mapping; every key optional):

``packages_dir``
    Directory under which each installed requirement gets a folder of its own,
    named after the distribution, version and extras that pip installed.
``index_url``, ``extra_index_urls``
    The package index (and extra ones) that pip and the queries read; each
    one not set is taken from pip's own configuration, by pip and by the
    queries alike (the index client reads it as pip does).
``find_links``
    Directories or pages of distribution files, for pip and the queries.
``no_index``
    True: pip and the queries read only ``find_links``.
``pip_command``
    How pip is started; ``[sys.executable, "-m", "pip"]`` by default.
    Relative paths in it, like every path setting (find-links folders, index
    paths, and pip's own settings that name files or folders: find-links,
    index, constraint, requirement, cert, client-cert, cache-dir, log, src,
    and the ``PIP_CONFIG_FILE`` that names pip's configuration file), are
    taken against this process's working directory.
``query_timeout``
    Seconds an index request may take; otherwise pip's ``timeout``, then 15.

Only a requirement is installed (a name with extras, a version specifier and
markers, as ``packaging`` reads one): options, URLs, paths and archive file
names are refused before pip runs, and pip runs in an empty working directory
of its own, in a process group (session) of its own: an install that is
cancelled or closed ends pip and everything pip started; so does the end of
this process, however it ends (a signal, a crash), through the launcher's
lifeline (``procwarden.Lifeline``), which also removes the install's staging
folder. pip gets its whole
configuration (its files and environment, as read here) through its
environment, never its command line (which any local user can read), but
for the settings of where it installs, which the requirement's own folder
replaces: a user's ``user = true`` or ``prefix`` changes nothing. Every line
pip writes has the credentials of its URLs masked before it is passed on.
The queries reach the sources as pip does (its certificate, client
certificate, trusted-host, proxy and timeout settings, read by
``index_settings`` as for pip's environment) and use one index client for as
long as those settings stay the same; ``aclose()`` closes it.
"""

from __future__ import annotations

import asyncio
import contextlib
import email.message
import functools
import importlib.metadata
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import AsyncIterator, Mapping
from pathlib import Path
from urllib.parse import urlsplit

from packaging.requirements import InvalidRequirement, Requirement
from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion, Version

from ..logging_config import get_logger
from .packages.index_settings import default_index_url, index_settings, pip_configuration
from .packages.package_index_client import BREATH, PackageIndexClient, PackageIndexError, _breathe
from .packages.redaction import MASK, redact_urls

try:
    import fcntl
except ImportError:  # pragma: no cover - Windows
    fcntl = None

logger = get_logger(__name__)

READ_SIZE = 65536
# The longest line of pip's output held whole: a longer one is passed on in parts.
MAX_LINE = 16 * READ_SIZE
# Seconds a stopped pip (and what it started) may take to go, and that its
# output pipes may stay open once pip has ended.
STOP_WAIT = 5.0
DEFAULT_QUERY_TIMEOUT = 15.0  # seconds, pip's own default
MANY_VERSIONS = 1024  # a project with more releases than this has them read and ordered in a thread
STAGING_PREFIX = ".install-"
# A staging folder while it is being locked, before it takes its staging name.
FRESH_PREFIX = ".new-install-"
LOCK_NAME = ".lock"
# pip's settings that name one file or folder, by each of the names pip
# takes for them (each is read against pip's working directory).
PATH_SETTINGS = ("cert", "client-cert", "cache-dir", "log", "log-file", "local-log", "src", "source", "source-dir",
                 "source-directory")
# Names that pip reads as a local archive file when one of that name lies in
# its working directory.
# pip's settings of where it installs: each contradicts --target.
LOCATION_SETTINGS = ("user", "prefix", "root", "target", "home")
ARCHIVE_SUFFIXES = (".whl", ".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz", ".tar.xz", ".txz",
                    ".tar.lz", ".tlz", ".tar.lzma")


def parse_requirement(package_spec: str) -> Requirement:
    """The requirement that `package_spec` states; ValueError for anything
    else (installer options, URLs, paths, archive file names)."""
    try:
        requirement = Requirement(package_spec)
    except InvalidRequirement:
        raise ValueError(f"Only a package requirement can be installed, not {package_spec!r}") from None
    if requirement.url is not None:
        raise ValueError(f"Only a package requirement can be installed, not a URL: {package_spec!r}")
    if requirement.name.lower().endswith(ARCHIVE_SUFFIXES):
        raise ValueError(f"Only a package requirement can be installed, not an archive file: {package_spec!r}")
    return requirement


class PackageNotFound(LookupError):
    """No source knows the package."""


class PackageManager:
    """Installs with pip and answers package queries (see the module's text)."""

    def __init__(self, settings: Mapping | None = None) -> None:
        settings = dict(settings or {})
        self._settings = settings
        self.packages_dir = Path(settings.get("packages_dir")
                                 or Path.home() / ".qelvora_master" / "packages")
        self.index_url = settings.get("index_url") or None
        self.extra_index_urls = list(settings.get("extra_index_urls") or [])
        self.find_links = [str(p) for p in settings.get("find_links") or []]
        self.no_index = bool(settings.get("no_index", False))
        self.pip_command = list(settings.get("pip_command") or [sys.executable, "-m", "pip"])
        self.query_timeout = float(settings["query_timeout"]) if settings.get("query_timeout") else None
        # The queries' index client, for as long as the sources it was made
        # for stay the same: (what it was made for, client).
        self._client: tuple[tuple, PackageIndexClient] | None = None
        self._leases: dict[PackageIndexClient, int] = {}  # queries running on each client

    async def aclose(self) -> None:
        """Closes the queries' index client (a later query makes another)."""
        current, self._client = self._client, None
        if current is not None:
            await current[1].aclose()

    # Installation ----------------------------------------------------------------

    def folder_name(self, requirement: Requirement, version: str) -> str:
        """The folder under ``packages_dir`` of `requirement` installed at `version`:
        ``<name>-<version>``, with ``[<extras>]`` when extras were asked for."""
        extras = sorted({canonicalize_name(extra) for extra in requirement.extras})
        return f"{canonicalize_name(requirement.name)}-{version}" + (f"[{','.join(extras)}]" if extras else "")

    def pip_arguments(self, package_spec: str, target: Path) -> list[str]:
        """pip's command line for installing one requirement into `target`.
        Where packages come from is in pip's environment (`pip_environment`)."""
        args = [*_absolute_command(self.pip_command), "install", "--disable-pip-version-check", "--no-input",
                "--no-color", "--progress-bar", "off", "--upgrade", "--target", str(target)]
        if self.no_index:
            args.append("--no-index")
        # Nothing after "--" is read as an option.
        return [*args, "--", package_spec]

    def pip_environment(self) -> dict[str, str]:
        """pip's whole configuration as PIP_* variables, in place of every
        PIP_* variable of this process: pip's configuration files and
        environment as pip itself reads them for an install (the sources
        overridden by each of this manager's settings that is set), every
        path made absolute against this process's working directory (pip
        runs in an empty one of its own), with PIP_CONFIG_FILE set to the
        null device so that pip reads no file again. The settings of where
        pip installs (user, prefix, root, target, home) are left out, and
        PIP_USER is off: a workbook's install goes into its own folder
        (--target), which any of them contradicts. URLs go as they are: they
        may carry credentials, and a process's environment, unlike its
        command line, is readable by its own user only; nothing is written
        to a file."""
        config = pip_configuration()

        def locations(own: list[str], key: str) -> str:
            return " ".join(_absolute_location(v) for v in (own or (config.get(key) or "").split()))

        env = {_variable(key): value for key, value in config.items() if key not in LOCATION_SETTINGS}
        for key in ("index-url", "extra-index-url", "find-links", "constraint", "requirement"):
            env.pop(_variable(key), None)
        if not self.no_index:
            index_url = self.index_url or (config.get("index-url") or "").strip()
            if index_url:
                env["PIP_INDEX_URL"] = _absolute_location(index_url)
            extra = locations(self.extra_index_urls, "extra-index-url")
            if extra:
                env["PIP_EXTRA_INDEX_URL"] = extra
        for variable, own, key in (("PIP_FIND_LINKS", self.find_links, "find-links"),
                                   ("PIP_CONSTRAINT", [], "constraint"),
                                   ("PIP_REQUIREMENT", [], "requirement")):
            value = locations(own, key)
            if value:
                env[variable] = value
        for key in PATH_SETTINGS:
            value = (config.get(key) or "").strip()
            if value:
                env[_variable(key)] = str(Path(value).expanduser().absolute())
        env["PIP_USER"] = "0"
        env["PIP_CONFIG_FILE"] = os.devnull
        return env

    async def install_package(self, package_spec: str) -> AsyncIterator[tuple[str, str]]:
        """Install one requirement into a folder of its own under ``packages_dir``.

        pip installs into a new staging folder, from an empty working
        directory; the result then becomes the folder `folder_name` names. A
        folder of that name that is already there is kept as it is (a kernel
        may be importing from it) and reported instead. Staging folders that
        an install ended without removing (the process was killed) go first.

        Yields ("stdout" | "stderr", line) while pip runs, then ("path",
        folder) and ("success", text), or ("error", text) when pip fails. A
        requirement whose marker does not hold here installs nothing: only
        ("success", text)."""
        requirement = parse_requirement(package_spec)
        packages_dir = self.packages_dir.absolute()
        packages_dir.mkdir(parents=True, exist_ok=True)
        _remove_abandoned_staging(packages_dir)
        work, lock = _new_staging(packages_dir)
        lifeline = None
        try:
            staging, workdir = work / "target", work / "cwd"
            workdir.mkdir()
            env = {name: value for name, value in os.environ.items() if not name.startswith("PIP_")}
            env.update(PYTHONUNBUFFERED="1", PYTHONIOENCODING="utf-8", **self.pip_environment())
            loop = asyncio.get_running_loop()
            # pip's group (and the staging folder) end with this process,
            # however it ends: a signal skips every cleanup written here.
            lifeline, tie = _lifeline(work), {}
            lifeline.prepare(tie)
            transport, pip = await loop.subprocess_exec(
                lambda: _PipProtocol(loop), *self.pip_arguments(package_spec, staging),
                stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
                env=env, cwd=workdir, **_OWN_GROUP, **tie)
            try:
                lifeline.attach(transport.get_extra_info("subprocess"))
                while (item := await pip.lines.get()) is not None:
                    yield item
                returncode = await pip.exited
            finally:
                await pip.stop(transport)
            if returncode != 0:
                yield ("error", f"Installing {requirement} failed: pip exited with code {returncode}")
                return
            version = _installed_version(staging, requirement.name)
            if version is None:
                if requirement.marker is not None and not _holds_distributions(staging):
                    yield ("success", f"Nothing to install for {requirement}: its marker does not hold here")
                    return
                yield ("error", f"Installing {requirement} failed: pip installed no distribution named "
                                f"{requirement.name}")
                return
            folder = packages_dir / self.folder_name(requirement, version)
            try:
                staging.rename(folder)
            except OSError:
                if not folder.is_dir():
                    raise
            yield ("path", str(folder))
            yield ("success", f"Successfully installed {requirement}")
        finally:
            shutil.rmtree(work, ignore_errors=True)
            lock.close()
            if lifeline is not None:
                # Only now: its watcher removes the staging folder, which
                # holds what is renamed into place above.
                lifeline.close()

    # Queries -----------------------------------------------------------------------

    async def get_available_versions(self, package_name: str) -> list[str]:
        """Every version the sources offer that this interpreter can install, newest first."""
        async with self._index() as client:
            texts = await client.get_versions(package_name) or []
            # Thousands of releases are ordered in a thread, as their page was read.
            newest = await client._off_loop(len(texts), _newest_first, texts, over=MANY_VERSIONS, one_at_a_time=True)
            if not newest:
                raise PackageNotFound(f"Package {package_name!r} was not found")
            return newest

    async def get_package_extras(self, package_name: str, version: str | None = None) -> list[str]:
        """The extras of `version` (the latest when none is given)."""
        async with self._index() as client:
            metadata = await self._metadata(client, package_name, version)
        return list(dict.fromkeys(metadata.get_all("Provides-Extra") or []))

    async def get_package_info(self, package_name: str) -> dict:
        """{"name", "latest_version", "summary"}, or {"error"} when no source knows the package."""
        try:
            async with self._index() as client:
                releases = await self._releases(client, package_name, _only_latest)
                latest = next(iter(releases))
                metadata = await self._metadata(client, package_name, releases[latest], releases)
        except PackageNotFound as e:
            return {"error": str(e)}
        return {"name": metadata.get("Name") or package_name, "latest_version": releases[latest],
                "summary": metadata.get("Summary") or ""}

    @contextlib.asynccontextmanager
    async def _index(self):
        """The index client of the queries, with the sources pip gets for an
        install: each of this manager's settings that is set, else pip's
        own configuration. One client serves every query (and keeps what it
        has read) while those sources stay the same; a client made for
        others is closed once the queries on it have ended."""
        client = None
        try:
            client = await self._current_client()
            self._leases[client] = self._leases.get(client, 0) + 1
            try:
                yield client
            finally:
                self._leases[client] -= 1
                if not self._leases[client]:
                    del self._leases[client]
                    if self._client is None or self._client[1] is not client:
                        await client.aclose()
        except PackageNotFound:
            raise
        except Exception as e:
            # An error may name an index URL with its credentials.
            shown = redact_urls(str(e))
            if shown != str(e):
                raise PackageIndexError(shown) from None
            raise

    async def _current_client(self) -> PackageIndexClient:
        settings, pip = self._settings, index_settings()
        client_settings = {
            # pip's own index when none is set here (not the planner's override).
            "package_index_url": settings.get("index_url") or pip.index_url or default_index_url(),
            "package_extra_index_urls": settings.get("extra_index_urls") or None,
            "package_find_links": [str(p) for p in settings.get("find_links") or []] or None,
            "package_no_index": True if settings.get("no_index") else None,
            "package_index_timeout": self.query_timeout or pip.timeout or DEFAULT_QUERY_TIMEOUT,
        }
        # The sources as the client reads them: pip's configuration may change.
        made_for = (index_settings(index_url=client_settings["package_index_url"],
                                   extra_index_urls=client_settings["package_extra_index_urls"],
                                   find_links=client_settings["package_find_links"],
                                   no_index=client_settings["package_no_index"]),
                    client_settings["package_index_timeout"])
        if self._client is not None and self._client[0] == made_for:
            return self._client[1]
        client = PackageIndexClient(client_settings)
        old, self._client = self._client, (made_for, client)
        if old is not None and old[1] not in self._leases:
            await old[1].aclose()
        return client

    @staticmethod
    async def _releases(client: PackageIndexClient, package_name: str, then=None):
        """Version -> version text of every release this interpreter can
        install; `then(those)` when given. A project of thousands of
        releases is read in a thread, as its page was, in one step with
        `then`: its parsed versions are let go before the next large
        answer's work starts, never held while answers queue for their turn
        (thousands of objects each, that the collector would go through
        again and again)."""
        texts = await client.get_versions(package_name) or []
        found = await client._off_loop(len(texts), _read_releases, texts, then, over=MANY_VERSIONS,
                                       one_at_a_time=True)
        if found is None:
            raise PackageNotFound(f"Package {package_name!r} was not found")
        return found

    async def _metadata(self, client: PackageIndexClient, package_name: str, version: str | None,
                        releases=None) -> email.message.Message:
        unknown = None
        if releases is None:
            try:
                releases = await self._releases(client, package_name,
                                                functools.partial(_only_version, version) if version else _only_latest)
            except PackageNotFound as e:
                if not version:
                    raise
                releases, unknown = {}, e  # its only releases may be yanked ones
        if version:
            try:
                chosen = Version(version)
            except InvalidVersion:
                raise PackageNotFound(f"Version {version!r} of {package_name!r} is not a version") from None
            if chosen not in releases:
                # A release the index marks yanked is still found when it is
                # asked for exactly, as pip installs "name==version" of it;
                # only ranges and "latest" pass it by.
                listed = await client.get_yanked_versions(package_name)
                if listed is None and unknown is not None:
                    raise unknown
                yanked = {}
                for text in listed or []:
                    with contextlib.suppress(InvalidVersion):
                        yanked.setdefault(Version(text), text)
                if chosen not in yanked:
                    raise PackageNotFound(f"Version {version} of {package_name!r} was not found")
                logger.warning(f"Version {yanked[chosen]} of {package_name!r} is yanked; its extras are read "
                               "because it is asked for exactly")
                return await client.metadata(package_name, yanked[chosen])
        else:
            chosen = _latest(releases)  # one or a few: see _only_latest
        return await client.metadata(package_name, releases[chosen])


def _parsed_versions(texts: list[str]) -> dict[Version, str]:
    releases: dict[Version, str] = {}
    for i, text in enumerate(texts):
        if not i % BREATH:
            _breathe()  # lets the event loop's thread in
        try:
            releases.setdefault(Version(text), text)
        except InvalidVersion:
            continue
    return releases


def _read_releases(texts: list[str], then=None):
    """_parsed_versions(texts), or then() of it; None when no text is a version."""
    releases = _parsed_versions(texts)
    if not releases:
        return None
    return releases if then is None else then(releases)


def _only_latest(releases: dict[Version, str]) -> dict[Version, str]:
    """The latest release alone (see _latest), as {Version: text}."""
    latest = _latest(releases)
    return {latest: releases[latest]}


def _only_version(version: str, releases: dict[Version, str]) -> dict[Version, str]:
    """The release of that version alone, if it is one of them."""
    try:
        chosen = Version(version)
    except InvalidVersion:
        return {}
    return {chosen: releases[chosen]} if chosen in releases else {}


def _newest_first(texts: list[str]) -> list[str]:
    """The version texts, newest first, each version once (as first spelled),
    those that are no version left out. Ordered by the versions' keys
    (plain tuples, what Version compares and hashes by), each Version let
    go at once: thousands of them held at once are thousands of objects
    that the collector goes through, again and again, while they live."""
    keyed: dict[tuple, str] = {}
    for i, text in enumerate(texts):
        if not i % BREATH:
            _breathe()  # lets the event loop's thread in
        try:
            keyed.setdefault(Version(text)._key, text)
        except InvalidVersion:
            continue
    return [keyed[key] for key in sorted(keyed, reverse=True)]


def _installed_version(target: Path, name: str) -> str | None:
    """The version of the distribution `name` installed in `target`, in its
    normal form, or None when there is none (or its version is not one)."""
    wanted = canonicalize_name(name)
    for dist in importlib.metadata.distributions(path=[str(target)]):
        if canonicalize_name(dist.metadata["Name"] or "") == wanted:
            try:
                return str(Version(dist.version))
            except InvalidVersion:
                return None
    return None


def _latest(releases) -> Version:
    final = [v for v in releases if not v.is_prerelease]
    return max(final or releases)


def _holds_distributions(target: Path) -> bool:
    return any(True for _ in importlib.metadata.distributions(path=[str(target)]))


def _variable(key: str) -> str:
    """The environment variable of one of pip's settings."""
    return "PIP_" + key.upper().replace("-", "_")


def _absolute_location(value: str) -> str:
    """A URL as it is; a path made absolute against the working directory
    (as a file: URL when it holds whitespace, which would split the value of
    pip's environment variable)."""
    value = value.strip()
    if len(urlsplit(value).scheme) > 1:  # one letter is a Windows drive
        return value
    path = Path(value).expanduser().absolute()
    return path.as_uri() if any(c.isspace() for c in str(path)) else str(path)


def _absolute_command(command: list[str]) -> list[str]:
    """pip_command with its relative paths taken against the working
    directory: the program when it names a path (a bare name is looked up on
    PATH), and each argument that names a path that is there."""
    absolute = []
    for i, part in enumerate(str(p) for p in command):
        is_path = os.sep in part or (os.altsep is not None and os.altsep in part)
        if (is_path and not os.path.isabs(part) and not part.startswith("-")
                and (i == 0 or os.path.exists(part))):
            part = os.path.abspath(part)
        absolute.append(part)
    return absolute


def _lifeline(folder: Path):
    """The launcher's lifeline (it ends the add-in server with its launcher),
    here for pip: pip's group ends, and `folder` is removed, when this
    process ends or the lifeline is closed."""
    from ..addin_launcher.procwarden import Lifeline
    return Lifeline(str(folder))


# pip, and whatever it starts, in a process group of its own.
_OWN_GROUP = ({"creationflags": subprocess.CREATE_NEW_PROCESS_GROUP} if sys.platform == "win32"
              else {"start_new_session": True})


def _end_group(pid: int) -> None:
    """Ends the process group that pip leads (pip may be gone already)."""
    if sys.platform == "win32":
        subprocess.run(["taskkill", "/F", "/T", "/PID", str(pid)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        return
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _new_staging(packages_dir: Path):
    """(folder, open lock file): a new staging folder under `packages_dir`,
    locked for as long as the lock file stays open. The folder is made and
    locked under a name that sweeps leave alone, and takes its staging name
    only once locked: no sweep ever sees it unlocked."""
    if fcntl is None:  # no sweeps here (and no renaming a folder with a file open in it)
        work = Path(tempfile.mkdtemp(prefix=STAGING_PREFIX, dir=packages_dir))
        return work, open(work / LOCK_NAME, "w")
    fresh = Path(tempfile.mkdtemp(prefix=FRESH_PREFIX, dir=packages_dir))
    try:
        handle = open(fresh / LOCK_NAME, "w")
    except BaseException:
        shutil.rmtree(fresh, ignore_errors=True)
        raise
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        work = packages_dir / (STAGING_PREFIX + fresh.name[len(FRESH_PREFIX):])
        fresh.rename(work)  # a name of mkdtemp's own: no other install has it
    except BaseException:
        handle.close()
        shutil.rmtree(fresh, ignore_errors=True)
        raise
    return work, handle


def _remove_abandoned_staging(packages_dir: Path) -> None:
    """Removes the staging folders no install holds any more (an install
    whose process was killed leaves its own). Only where a lock tells a live
    install from a dead one."""
    if fcntl is None:
        return
    # Folders that an install was locking when its process was killed: a
    # live one holds that name for the few system calls it takes to lock it.
    for entry in packages_dir.glob(FRESH_PREFIX + "*"):
        if entry.is_dir() and not entry.is_symlink() and _older_than(entry, STOP_WAIT * 12):
            shutil.rmtree(entry, ignore_errors=True)
    for entry in packages_dir.glob(STAGING_PREFIX + "*"):
        if not entry.is_dir() or entry.is_symlink():
            continue
        try:
            with open(entry / LOCK_NAME, "rb") as handle:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
                shutil.rmtree(entry, ignore_errors=True)
        except FileNotFoundError:
            # Being removed by its own install or another sweep, or left without a lock.
            if _older_than(entry, STOP_WAIT * 12):
                shutil.rmtree(entry, ignore_errors=True)
        except OSError:
            continue  # held by a running install


def _older_than(path: Path, seconds: float) -> bool:
    try:
        return time.time() - path.stat().st_mtime > seconds
    except OSError:
        return False


# Where a cut never splits a URL's scheme from its user name and password,
# nor ends a user name and password early: at a blank, or before a '?', '#'
# or a '/' that is not one of a "://" (each ends a URL's user name,
# password and host).
_SAFE_CUT = re.compile(r"[\s?#]|(?<![:/])/")
_SAFE_CUT_BYTES = re.compile(_SAFE_CUT.pattern.encode())
# Enough to hold any URL scheme and its "://".
_SCHEME_ROOM = 40


def _safe_cut(pending: bytearray) -> tuple[int, bool]:
    """(where to cut `pending`, which is longer than MAX_LINE, at most
    MAX_LINE bytes in; whether what follows the cut goes on with a user name
    and password to hide). Where the first MAX_LINE bytes hold no place that
    is safe to cut at, they hold one long run of URLs, user names and
    passwords with nothing to tell them apart, or a long run without any
    URL: the first is shown up to its first "://", and its rest is hidden
    (shown as a mask) up to the next safe place; the second is cut where no
    URL's scheme can reach the cut."""
    cut = max(pending.rfind(b"?", 0, MAX_LINE), pending.rfind(b"#", 0, MAX_LINE))
    for blank in b" \t\r\f\v":
        cut = max(cut, pending.rfind(bytes([blank]), 0, MAX_LINE) + 1)
    slash = pending.rfind(b"/", 0, MAX_LINE)
    while slash > max(cut, 0) and pending[slash - 1] in b":/":
        slash = pending.rfind(b"/", 0, slash - 1)
    cut = max(cut, slash)
    if cut > 0:
        return cut, False
    scheme = pending.find(b"://", 0, MAX_LINE)
    if scheme >= 0:
        return scheme + 3, True
    cut = MAX_LINE - _SCHEME_ROOM
    while pending[cut] & 0xC0 == 0x80:  # not inside a character
        cut -= 1
    return cut, False


class _PipProtocol(asyncio.SubprocessProtocol):
    """pip's output as (kind, line) items in `lines`, None once both pipes
    are closed; `exited` holds pip's exit code. When pip ends, whatever it
    started and left running goes with its group, and pipes that something
    outside the group still holds are closed after STOP_WAIT."""

    KINDS = {1: "stdout", 2: "stderr"}

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.lines: asyncio.Queue = asyncio.Queue()
        self.exited: asyncio.Future = loop.create_future()
        self.transport: asyncio.SubprocessTransport | None = None
        self._pending = {1: bytearray(), 2: bytearray()}
        self._hiding = {1: False, 2: False}
        self._open = {1, 2}
        self._linger: asyncio.TimerHandle | None = None

    def connection_made(self, transport) -> None:
        self.transport = transport

    def _put(self, fd: int, raw: bytes, whole: bool = True) -> None:
        """Queues one line (`whole`) or part of one, masked whole, then cut
        into items of at most READ_SIZE characters."""
        text = (raw.rstrip(b"\r") if whole else raw).decode("utf-8", "replace")
        if self._hiding[fd]:  # the rest of a user name and password cut off earlier
            end = _SAFE_CUT.search(text)
            if end is None and not whole:
                return
            text = MASK + (text[end.start():] if end is not None else "")
            self._hiding[fd] = False
        text = redact_urls(text)
        for start in range(0, max(len(text), 1), READ_SIZE):
            self.lines.put_nowait((self.KINDS[fd], text[start:start + READ_SIZE]))

    def pipe_data_received(self, fd: int, data: bytes) -> None:
        pending = self._pending[fd]
        start = 0
        while (end := data.find(b"\n", start)) >= 0:
            pending += data[start:end]
            self._put(fd, bytes(pending))
            pending.clear()
            start = end + 1
        pending += data[start:]
        # A line with no end in sight goes in parts, each cut where no URL
        # (user name and password included) can straddle the cut.
        while len(pending) > MAX_LINE:
            cut, hide = _safe_cut(pending)
            self._put(fd, bytes(pending[:cut]), whole=False)
            del pending[:cut]
            if hide:
                self._hiding[fd] = True

    def pipe_connection_lost(self, fd: int, exc) -> None:
        if fd not in self._open:
            return
        self._open.discard(fd)
        if self._pending[fd] or self._hiding[fd]:
            self._put(fd, bytes(self._pending[fd]))
            self._pending[fd].clear()
        if not self._open:
            self.lines.put_nowait(None)
            if self._linger is not None:
                self._linger.cancel()

    def process_exited(self) -> None:
        pid = self.transport.get_pid()
        _end_group(pid)
        if not self.exited.done():
            self.exited.set_result(self.transport.get_returncode())
        if self._open:
            self._linger = self.loop.call_later(STOP_WAIT, self._close_pipes)

    def _close_pipes(self) -> None:
        for fd in list(self._open):
            pipe = self.transport.get_pipe_transport(fd)
            if pipe is not None:
                pipe.close()
            self.pipe_connection_lost(fd, None)

    async def stop(self, transport: asyncio.SubprocessTransport) -> None:
        """Ends pip and its group if it still runs, waiting at most STOP_WAIT
        for it to go; then closes the pipes."""
        if transport.get_returncode() is None:
            _end_group(transport.get_pid())
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(asyncio.shield(self.exited), STOP_WAIT)
        if self._linger is not None:
            self._linger.cancel()
        transport.close()
