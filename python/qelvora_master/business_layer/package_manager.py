"""The routing server's package manager: installs packages with pip, one
target directory per workbook, and answers version, extras and information
queries from the configured package index.

Settings (a mapping; every key optional):

``packages_dir``
    Directory under which each workbook gets its own target directory.
``index_url``, ``extra_index_urls``
    The package index (and extra ones) that pip and the queries read. The
    queries use the index's JSON simple API.
``find_links``
    Local directories of distribution files, for pip and the queries.
``no_index``
    True: pip and the queries read only ``find_links``.
``pip_command``
    How pip is started; ``[sys.executable, "-m", "pip"]`` by default.
``query_timeout``
    Seconds an index request may take (15 by default).

Only a requirement is installed (a name with extras, a version specifier and
markers, as ``packaging`` reads one): options, URLs and paths are refused
before pip runs.
"""

from __future__ import annotations

import asyncio
import email.message
import email.parser
import hashlib
import json
import os
import re
import sys
import urllib.error
import urllib.parse
import urllib.request
import zipfile
from collections.abc import AsyncIterator, Mapping
from pathlib import Path

from packaging.requirements import InvalidRequirement, Requirement
from packaging.utils import (InvalidSdistFilename, InvalidWheelFilename, canonicalize_name,
                             parse_sdist_filename, parse_wheel_filename)
from packaging.version import InvalidVersion, Version

from ..logging_config import get_logger

logger = get_logger(__name__)

DEFAULT_INDEX_URL = "https://pypi.org/simple"
SIMPLE_JSON = "application/vnd.pypi.simple.v1+json"
READ_SIZE = 65536


def parse_requirement(package_spec: str) -> Requirement:
    """The requirement that `package_spec` states; ValueError for anything
    else (installer options, URLs, paths)."""
    try:
        requirement = Requirement(package_spec)
    except InvalidRequirement:
        raise ValueError(f"Only a package requirement can be installed, not {package_spec!r}") from None
    if requirement.url is not None:
        raise ValueError(f"Only a package requirement can be installed, not a URL: {package_spec!r}")
    return requirement


class PackageNotFound(LookupError):
    """No source knows the package."""


class PackageManager:
    """Installs with pip and answers package queries (see the module's text)."""

    def __init__(self, settings: Mapping | None = None) -> None:
        settings = dict(settings or {})
        self.packages_dir = Path(settings.get("packages_dir")
                                 or Path.home() / ".qelvora_master" / "packages")
        self.index_url = settings.get("index_url") or None
        self.extra_index_urls = list(settings.get("extra_index_urls") or [])
        self.find_links = [str(p) for p in settings.get("find_links") or []]
        self.no_index = bool(settings.get("no_index", False))
        self.pip_command = list(settings.get("pip_command") or [sys.executable, "-m", "pip"])
        self.query_timeout = float(settings.get("query_timeout", 15.0))

    # Installation ----------------------------------------------------------------

    def target_dir(self, workbook_id: str | None) -> Path:
        """The workbook's own target directory, always inside ``packages_dir``."""
        name = re.sub(r"[^A-Za-z0-9._-]", "_", workbook_id or "shared")
        if name in {".", ".."} or name != (workbook_id or "shared"):
            # Ids that are not plain names get a stable digest, so two ids never share a directory.
            name = f"{name[:40]}-{hashlib.sha256((workbook_id or '').encode()).hexdigest()[:16]}"
        return self.packages_dir / name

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

    async def install_package(self, package_spec: str,
                              workbook_id: str | None = None) -> AsyncIterator[tuple[str, str]]:
        """Install one requirement into the workbook's target directory.

        Yields ("stdout" | "stderr", line) while pip runs, then ("path",
        target) and ("success", text), or ("error", text) when pip fails."""
        requirement = parse_requirement(package_spec)
        target = self.target_dir(workbook_id)
        target.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, PYTHONUNBUFFERED="1", PYTHONIOENCODING="utf-8")
        process = await asyncio.create_subprocess_exec(
            *self.pip_arguments(package_spec, target), stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env)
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
        if returncode == 0:
            yield ("path", str(target))
            yield ("success", f"Successfully installed {requirement}")
        else:
            yield ("error", f"Installing {requirement} failed: pip exited with code {returncode}")

    # Queries -----------------------------------------------------------------------

    async def get_available_versions(self, package_name: str) -> list[str]:
        """Every version the sources offer, newest first."""
        releases = await self._releases(package_name)
        return [str(v) for v in sorted(releases, reverse=True)]

    async def get_package_extras(self, package_name: str, version: str | None = None) -> list[str]:
        """The extras of `version` (the latest when none is given)."""
        metadata = await self._metadata(package_name, version)
        return list(dict.fromkeys(metadata.get_all("Provides-Extra") or []))

    async def get_package_info(self, package_name: str) -> dict:
        """{"name", "latest_version", "summary"}, or {"error"} when no source knows the package."""
        try:
            releases = await self._releases(package_name)
            latest = _latest(releases)
            metadata = await self._metadata(package_name, str(latest), releases)
        except PackageNotFound as e:
            return {"error": str(e)}
        return {"name": metadata.get("Name") or package_name, "latest_version": str(latest),
                "summary": metadata.get("Summary") or ""}

    async def _releases(self, package_name: str) -> dict[Version, list[tuple[str, str | None]]]:
        """Version -> [(location, metadata location or None)] over every source."""
        wanted = canonicalize_name(package_name)
        releases: dict[Version, list[tuple[str, str | None]]] = {}
        for directory in self.find_links:
            for path in sorted(Path(directory).glob("*")):
                found = _distribution(path.name)
                if found and found[0] == wanted:
                    releases.setdefault(found[1], []).append((str(path), None))
        if not self.no_index:
            for index in [self.index_url or DEFAULT_INDEX_URL, *self.extra_index_urls]:
                for version, entry in (await asyncio.to_thread(self._index_files, index, wanted)).items():
                    releases.setdefault(version, []).extend(entry)
        if not releases:
            raise PackageNotFound(f"Package {package_name!r} was not found")
        return releases

    def _index_files(self, index: str, name: str) -> dict[Version, list[tuple[str, str | None]]]:
        url = f"{index.rstrip('/')}/{name}/"
        request = urllib.request.Request(url, headers={"Accept": SIMPLE_JSON})
        try:
            with urllib.request.urlopen(request, timeout=self.query_timeout) as response:
                if not response.headers.get("Content-Type", "").startswith(SIMPLE_JSON):
                    raise RuntimeError(f"The package index at {index} does not offer its JSON API")
                page = json.load(response)
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return {}
            raise
        files: dict[Version, list[tuple[str, str | None]]] = {}
        for entry in page.get("files", []):
            found = _distribution(entry.get("filename", ""))
            if not found or entry.get("yanked"):
                continue
            location = urllib.parse.urljoin(url, entry["url"])
            has_metadata = entry.get("core-metadata") or entry.get("data-dist-info-metadata")
            files.setdefault(found[1], []).append((location, location + ".metadata" if has_metadata else None))
        return files

    async def _metadata(self, package_name: str, version: str | None, releases=None) -> email.message.Message:
        releases = releases if releases is not None else await self._releases(package_name)
        if version:
            try:
                chosen = Version(version)
            except InvalidVersion:
                raise PackageNotFound(f"Version {version!r} of {package_name!r} is not a version") from None
            if chosen not in releases:
                raise PackageNotFound(f"Version {version} of {package_name!r} was not found")
        else:
            chosen = _latest(releases)
        for location, metadata_location in releases[chosen]:
            text = await asyncio.to_thread(self._read_metadata, location, metadata_location)
            if text is not None:
                return email.parser.HeaderParser().parsestr(text)
        return email.message.Message()  # no metadata offered: no extras, no summary

    def _read_metadata(self, location: str, metadata_location: str | None) -> str | None:
        if metadata_location:
            with urllib.request.urlopen(metadata_location, timeout=self.query_timeout) as response:
                return response.read().decode("utf-8", "replace")
        if location.endswith(".whl") and os.path.isfile(location):
            with zipfile.ZipFile(location) as wheel:
                for member in wheel.namelist():
                    if member.count("/") == 1 and member.endswith(".dist-info/METADATA"):
                        return wheel.read(member).decode("utf-8", "replace")
        return None


def _distribution(filename: str):
    """(canonical name, version) of a wheel or source archive's file name, or None."""
    try:
        if filename.endswith(".whl"):
            name, version, _, _ = parse_wheel_filename(filename)
            return name, version
        if filename.endswith((".tar.gz", ".zip")):
            return parse_sdist_filename(filename)
    except (InvalidWheelFilename, InvalidSdistFilename, InvalidVersion):
        pass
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
