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
``query_timeout``
    Seconds an index request may take (15 by default).

Only a requirement is installed (a name with extras, a version specifier and
markers, as ``packaging`` reads one): options, URLs, paths and archive file
names are refused before pip runs, and pip runs in an empty working directory
of its own.
"""

from __future__ import annotations

import asyncio
import contextlib
import email.message
import importlib.metadata
import os
import shutil
import sys
import tempfile
from collections.abc import AsyncIterator, Mapping
from pathlib import Path

from packaging.requirements import InvalidRequirement, Requirement
from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion, Version

from ..logging_config import get_logger
from .packages.index_settings import default_index_url, index_settings
from .packages.package_index_client import PackageIndexClient

logger = get_logger(__name__)

READ_SIZE = 65536
# Names that pip reads as a local archive file when one of that name lies in
# its working directory.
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
        self.query_timeout = float(settings.get("query_timeout", 15.0))

    # Installation ----------------------------------------------------------------

    def folder_name(self, requirement: Requirement, version: str) -> str:
        """The folder under ``packages_dir`` of `requirement` installed at `version`:
        ``<name>-<version>``, with ``[<extras>]`` when extras were asked for."""
        extras = sorted({canonicalize_name(extra) for extra in requirement.extras})
        return f"{canonicalize_name(requirement.name)}-{version}" + (f"[{','.join(extras)}]" if extras else "")

    def pip_arguments(self, package_spec: str, target: Path) -> list[str]:
        """pip's command line for installing one requirement into `target`."""
        args = [*self.pip_command, "install", "--disable-pip-version-check", "--no-input", "--no-color",
                "--progress-bar", "off", "--upgrade", "--target", str(target)]
        if self.no_index:
            args.append("--no-index")
        else:
            if self.index_url:
                args += ["--index-url", self.index_url]
            for url in self.extra_index_urls:
                args += ["--extra-index-url", url]
        for link in self.find_links:
            args += ["--find-links", link]
        # Nothing after "--" is read as an option.
        return [*args, "--", package_spec]

    async def install_package(self, package_spec: str) -> AsyncIterator[tuple[str, str]]:
        """Install one requirement into a folder of its own under ``packages_dir``.

        pip installs into a new staging folder, from an empty working
        directory; the result then becomes the folder `folder_name` names. A
        folder of that name that is already there is kept as it is (a kernel
        may be importing from it) and reported instead.

        Yields ("stdout" | "stderr", line) while pip runs, then ("path",
        folder) and ("success", text), or ("error", text) when pip fails."""
        requirement = parse_requirement(package_spec)
        self.packages_dir.mkdir(parents=True, exist_ok=True)
        work = Path(tempfile.mkdtemp(prefix=".install-", dir=self.packages_dir))
        try:
            staging, workdir = work / "target", work / "cwd"
            workdir.mkdir()
            env = dict(os.environ, PYTHONUNBUFFERED="1", PYTHONIOENCODING="utf-8")
            process = await asyncio.create_subprocess_exec(
                *self.pip_arguments(package_spec, staging), stdin=asyncio.subprocess.DEVNULL,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env, cwd=workdir)
            queue: asyncio.Queue = asyncio.Queue()
            readers = [asyncio.create_task(_read_lines(process.stdout, "stdout", queue)),
                       asyncio.create_task(_read_lines(process.stderr, "stderr", queue))]
            try:
                open_streams = len(readers)
                while open_streams:
                    item = await queue.get()
                    if item is None:
                        open_streams -= 1
                        continue
                    yield item
                returncode = await process.wait()
            finally:
                if process.returncode is None:
                    process.kill()
                    await process.wait()
                for reader in readers:
                    reader.cancel()
            if returncode != 0:
                yield ("error", f"Installing {requirement} failed: pip exited with code {returncode}")
                return
            version = _installed_version(staging, requirement.name)
            if version is None:
                yield ("error", f"Installing {requirement} failed: pip installed no distribution named "
                                f"{requirement.name}")
                return
            folder = self.packages_dir / self.folder_name(requirement, version)
            try:
                staging.rename(folder)
            except OSError:
                if not folder.is_dir():
                    raise
            yield ("path", str(folder))
            yield ("success", f"Successfully installed {requirement}")
        finally:
            shutil.rmtree(work, ignore_errors=True)

    # Queries -----------------------------------------------------------------------

    async def get_available_versions(self, package_name: str) -> list[str]:
        """Every version the sources offer that this interpreter can install, newest first."""
        async with self._index() as client:
            releases = await self._releases(client, package_name)
        return [releases[v] for v in sorted(releases, reverse=True)]

    async def get_package_extras(self, package_name: str, version: str | None = None) -> list[str]:
        """The extras of `version` (the latest when none is given)."""
        async with self._index() as client:
            metadata = await self._metadata(client, package_name, version)
        return list(dict.fromkeys(metadata.get_all("Provides-Extra") or []))

    async def get_package_info(self, package_name: str) -> dict:
        """{"name", "latest_version", "summary"}, or {"error"} when no source knows the package."""
        try:
            async with self._index() as client:
                releases = await self._releases(client, package_name)
                latest = _latest(releases)
                metadata = await self._metadata(client, package_name, releases[latest], releases)
        except PackageNotFound as e:
            return {"error": str(e)}
        return {"name": metadata.get("Name") or package_name, "latest_version": releases[latest],
                "summary": metadata.get("Summary") or ""}

    @contextlib.asynccontextmanager
    async def _index(self):
        """An index client for one query, with the sources pip gets for an
        install: each of this manager's settings that is set, else pip's
        own configuration."""
        settings = self._settings
        client = PackageIndexClient({
            # pip's own index when none is set here (not the planner's override).
            "package_index_url": settings.get("index_url") or index_settings().index_url or default_index_url(),
            "package_extra_index_urls": settings.get("extra_index_urls") or None,
            "package_find_links": [str(p) for p in settings.get("find_links") or []] or None,
            "package_no_index": True if settings.get("no_index") else None,
            "package_index_timeout": self.query_timeout,
        })
        try:
            yield client
        finally:
            await client.aclose()

    @staticmethod
    async def _releases(client: PackageIndexClient, package_name: str) -> dict[Version, str]:
        """Version -> version text of every release this interpreter can install."""
        releases: dict[Version, str] = {}
        for text in await client.get_versions(package_name) or []:
            try:
                releases.setdefault(Version(text), text)
            except InvalidVersion:
                continue
        if not releases:
            raise PackageNotFound(f"Package {package_name!r} was not found")
        return releases

    async def _metadata(self, client: PackageIndexClient, package_name: str, version: str | None,
                        releases=None) -> email.message.Message:
        releases = releases if releases is not None else await self._releases(client, package_name)
        if version:
            try:
                chosen = Version(version)
            except InvalidVersion:
                raise PackageNotFound(f"Version {version!r} of {package_name!r} is not a version") from None
            if chosen not in releases:
                raise PackageNotFound(f"Version {version} of {package_name!r} was not found")
        else:
            chosen = _latest(releases)
        return await client.metadata(package_name, releases[chosen])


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


async def _read_lines(stream: asyncio.StreamReader, kind: str, queue: asyncio.Queue) -> None:
    """Puts (kind, line) for each line of `stream` as soon as it is read; a
    line longer than READ_SIZE goes in pieces. None when the stream ends."""
    pending = b""
    try:
        while chunk := await stream.read(READ_SIZE):
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                await queue.put((kind, line.rstrip(b"\r").decode("utf-8", "replace")))
            while len(pending) > READ_SIZE:
                await queue.put((kind, pending[:READ_SIZE].decode("utf-8", "replace")))
                pending = pending[READ_SIZE:]
        if pending:
            await queue.put((kind, pending.rstrip(b"\r").decode("utf-8", "replace")))
    finally:
        await queue.put(None)
