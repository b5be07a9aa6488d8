"""A generated package index served over HTTP on 127.0.0.1.

The index speaks the simple repository API, in its JSON form (or its HTML
form with ``html``): a page per project at ``/simple/<normalised name>/``
listing one wheel per release (a real zip file, made when first asked for)
and, where a release has one, a source archive; the release's core metadata
file is served beside the wheel (``<wheel url>.metadata``) and advertised
with its sha256 unless the release says otherwise. Byte ranges of the files
are served (206) unless ``ranges`` is off. The tests and the planner
benchmark fill it from a plain model and read back how often each path (and
each range of a path, as ``"<path> bytes=<range>"``) was asked for.

    index = IndexServer()
    index.add("Alpha", "1.0", requires=["beta>=2; extra == 'fast'"], extras=["fast"])
    index.start()            # background thread; index.url is the base URL
    ...
    index.stop()
"""

from __future__ import annotations

import collections
import hashlib
import html
import io
import json
import random
import re
import struct
import tarfile
import threading
import time
import zipfile
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SIMPLE_JSON = "application/vnd.pypi.simple.v1+json"


def normalize(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


@dataclass
class Release:
    requires: list[str] = field(default_factory=list)
    extras: list[str] = field(default_factory=list)
    yanked: bool = False
    has_metadata: bool = True
    metadata_status: int = 200
    corrupt_hash: bool = False
    wheel: bool = True
    wheel_tag: str = "py3-none-any"
    requires_python: str | None = None
    sdist: str | None = None         # Metadata-Version of the source archive's PKG-INFO; None: no archive
    dynamic: list[str] = field(default_factory=list)  # its Dynamic fields
    padding: int = 0                 # incompressible bytes in the wheel, before its metadata
    record: int = 0                  # bytes of RECORD, which follows the metadata
    zip64: bool = False              # METADATA with a zip64 local header
    members: int = 0                 # empty files before the metadata (over 65,535: a zip64 end record)
    lie: str | None = None           # how the wheel's zip directory lies, see IndexServer.wheel_bytes


@dataclass
class Project:
    name: str
    releases: dict[str, Release] = field(default_factory=dict)
    page_status: int = 200


class IndexServer:
    def __init__(self):
        self.projects: dict[str, Project] = {}
        self.hits: collections.Counter = collections.Counter()
        # path -> (status, body, content type): served as it stands.
        self.raw: dict[str, tuple[int, bytes, str]] = {}
        self.delay = 0.0  # seconds before each answer
        self.ranges = True  # serve byte ranges of files
        self.html = False  # project pages in the HTML form
        self._files: dict[str, bytes] = {}
        self.in_flight = 0  # requests being answered now
        self.peak = 0  # the most answered at once
        self.proxied = 0  # requests that came as to a proxy
        # Paths answered only once every one of them has been asked for (or
        # after `together_wait` seconds, counted in `apart`): shows that a
        # client asks for them at once rather than one after another.
        self.together: set[str] = set()
        self.together_wait = 10.0
        self.apart = 0
        self._arrived: set[str] = set()
        self._together_changed = threading.Condition()
        self._lock = threading.Lock()
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
        self._pages: dict[str, bytes] = {}

    # -- the model ----------------------------------------------------------

    def add(self, name: str, version: str, requires=(), extras=(), **release) -> Release:
        """Add (or replace) one release of a project; the index lists
        releases in the order they were added."""
        project = self.projects.setdefault(normalize(name), Project(name))
        rel = Release(list(requires), list(extras), **release)
        project.releases[version] = rel
        self._invalidate(normalize(name))
        return rel

    def project(self, name: str) -> Project:
        return self.projects[normalize(name)]

    def set_page_status(self, name: str, status: int) -> None:
        self.projects.setdefault(normalize(name), Project(name)).page_status = status
        self._invalidate(normalize(name))

    def _invalidate(self, key: str) -> None:
        with self._lock:
            self._pages.pop(key, None)
            for path in [p for p in self._files if p.startswith(f"/files/{key}/")]:
                del self._files[path]

    @staticmethod
    def wheel_name(project: Project, version: str, release: Release | None = None) -> str:
        tag = release.wheel_tag if release is not None else "py3-none-any"
        return f"{normalize(project.name).replace('-', '_')}-{version}-{tag}.whl"

    @staticmethod
    def sdist_name(project: Project, version: str) -> str:
        return f"{normalize(project.name).replace('-', '_')}-{version}.tar.gz"

    def wheel_bytes(self, project: Project, version: str, release: Release) -> bytes:
        """The release's wheel: the package, `padding` random bytes, then the
        .dist-info files and the zip directory, as build tools lay them out.
        `lie` spoils the directory entry of METADATA: "size" (an uncompressed
        size that is not its own), "offset" (the local header of another
        member), "huge" (a compressed size past the end of the file) or
        "directory" (the end record points the directory elsewhere)."""
        module = normalize(project.name).replace("-", "_")
        info = f"{module}-{version}.dist-info"
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr(f"{module}/__init__.py", f"VERSION = {version!r}\n")
            for i in range(release.members):
                archive.writestr(zipfile.ZipInfo(f"{module}/e{i}"), b"")
            if release.padding:
                noise = random.Random(release.padding).randbytes(release.padding)
                archive.writestr(f"{module}/data.bin", noise, compress_type=zipfile.ZIP_STORED)
            if release.zip64:
                with archive.open(f"{info}/METADATA", "w", force_zip64=True) as member:
                    member.write(self.metadata_text(project, version, release))
            else:
                archive.writestr(f"{info}/METADATA", self.metadata_text(project, version, release))
            archive.writestr(f"{info}/WHEEL", f"Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: {release.wheel_tag}\n")
            lines = "".join(f"{module}/m{i}.py,sha256={random.Random(i).randbytes(32).hex()},{i}\n"
                            for i in range(release.record // 100 + 1))
            archive.writestr(f"{info}/RECORD", lines[:release.record], compress_type=zipfile.ZIP_STORED)
        data = bytearray(buffer.getvalue())
        if release.lie:
            end = data.rindex(b"PK\x05\x06")
            if release.lie == "directory":
                struct.pack_into("<I", data, end + 16, len(data) + 1000)
                return bytes(data)
            entry = data.index(f"{info}/METADATA".encode(), struct.unpack_from("<I", data, end + 16)[0]) - 46
            if release.lie == "size":
                struct.pack_into("<I", data, entry + 24, struct.unpack_from("<I", data, entry + 24)[0] + 100)
            elif release.lie == "offset":
                struct.pack_into("<I", data, entry + 42, 0)
            elif release.lie == "huge":
                struct.pack_into("<I", data, entry + 20, 0x7FFFFFF0)
        return bytes(data)

    def sdist_bytes(self, project: Project, version: str, release: Release) -> bytes:
        top = f"{normalize(project.name).replace('-', '_')}-{version}"
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
            for name, body in ((f"{top}/setup.py", b"raise SystemExit('never run')\n"),
                               (f"{top}/PKG-INFO", self.metadata_text(project, version, release, release.sdist))):
                member = tarfile.TarInfo(name)
                member.size = len(body)
                archive.addfile(member, io.BytesIO(body))
        return buffer.getvalue()

    @staticmethod
    def metadata_text(project: Project, version: str, release: Release, metadata_version: str = "2.1") -> bytes:
        lines = [f"Metadata-Version: {metadata_version}", f"Name: {project.name}", f"Version: {version}"]
        if release.requires_python:
            lines.append(f"Requires-Python: {release.requires_python}")
        lines += [f"Dynamic: {d}" for d in release.dynamic]
        lines += [f"Provides-Extra: {e}" for e in release.extras]
        lines += [f"Requires-Dist: {r}" for r in release.requires]
        return ("\n".join(lines) + "\n").encode()

    def _render(self, key: str) -> bytes | None:
        project = self.projects.get(key)
        if project is None:
            return None
        files = []
        for version, release in project.releases.items():
            entries = []
            if release.wheel:
                wheel = self.wheel_name(project, version, release)
                entry = {"filename": wheel, "url": f"/files/{key}/{wheel}", "hashes": {"sha256": "0" * 64}}
                if release.has_metadata:
                    metadata = self.metadata_text(project, version, release)
                    digest = hashlib.sha256(metadata).hexdigest()
                    if release.corrupt_hash:
                        digest = "f" * 64
                    entry["core-metadata"] = {"sha256": digest}
                entries.append(entry)
            if release.sdist:
                sdist = self.sdist_name(project, version)
                entries.append({"filename": sdist, "url": f"/files/{key}/{sdist}", "hashes": {}})
            for entry in entries:
                if release.requires_python:
                    entry["requires-python"] = release.requires_python
                if release.yanked:
                    entry["yanked"] = True
            files += entries
        if self.html:
            anchors = []
            for entry in files:
                attributes = [f'href="{html.escape(entry["url"])}"']
                if "requires-python" in entry:
                    attributes.append(f'data-requires-python="{html.escape(entry["requires-python"])}"')
                if "core-metadata" in entry:
                    attributes.append(f'data-dist-info-metadata="sha256={entry["core-metadata"]["sha256"]}"')
                if entry.get("yanked"):
                    attributes.append('data-yanked=""')
                anchors.append(f"<a {' '.join(attributes)}>{html.escape(entry['filename'])}</a><br/>")
            return ("<!DOCTYPE html><html><body>\n" + "\n".join(anchors) + "\n</body></html>\n").encode()
        page = {"meta": {"api-version": "1.1"}, "name": key, "files": files,
                "versions": list(project.releases)}
        return json.dumps(page).encode()

    # -- serving ------------------------------------------------------------

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}/simple/"

    def start(self) -> "IndexServer":
        index = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path.startswith("http://"):  # asked as a proxy: serve it all the same
                    path = "/" + path.split("/", 3)[3] if path.count("/") >= 3 else "/"
                    with index._lock:
                        index.proxied += 1
                with index._lock:
                    index.in_flight += 1
                    index.peak = max(index.peak, index.in_flight)
                try:
                    self._serve(path)
                finally:
                    with index._lock:
                        index.in_flight -= 1

            def _serve(self, path):
                asked = self.headers.get("Range") if index.ranges else None
                with index._lock:
                    index.hits[f"{path} {asked}" if asked else path] += 1
                if index.delay:
                    time.sleep(index.delay)
                if path in index.together:
                    with index._together_changed:
                        index._arrived.add(path)
                        index._together_changed.notify_all()
                        if not index._together_changed.wait_for(lambda: index.together <= index._arrived,
                                                                index.together_wait):
                            index.apart += 1
                status, body, ctype = index._answer(path)
                extra = {}
                if asked and status == 200 and path.startswith("/files/"):
                    chosen = byte_range(asked, len(body))
                    if chosen is None:
                        status, extra, body = 416, {"Content-Range": f"bytes */{len(body)}"}, b""
                    else:
                        first, last = chosen
                        status, extra = 206, {"Content-Range": f"bytes {first}-{last}/{len(body)}"}
                        body = body[first:last + 1]
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                for name, value in extra.items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def handle(self):
                try:
                    super().handle()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client went away: it stopped reading an answer too large, or closed

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.01,), name="index-server", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(timeout=5)
            self._server = None

    def _answer(self, path: str) -> tuple[int, bytes, str]:
        if path in self.raw:
            return self.raw[path]
        match = re.fullmatch(r"/simple/([^/]+)/", path)
        if match:
            key = match.group(1)
            project = self.projects.get(key)
            if project is None:
                return 404, b"not found", "text/plain"
            if project.page_status != 200:
                return project.page_status, b"index failure", "text/plain"
            with self._lock:
                body = self._pages.get(key)
            if body is None:
                body = self._render(key)
                with self._lock:
                    self._pages[key] = body
            return 200, body, "text/html" if self.html else SIMPLE_JSON
        match = re.fullmatch(r"/files/([^/]+)/([^/]+\.(?:whl|tar\.gz))", path)
        if match:
            with self._lock:
                body = self._files.get(path)
            if body is None:
                body = self._file(match.group(1), match.group(2))
                if body is None:
                    return 404, b"not found", "text/plain"
                with self._lock:
                    self._files[path] = body
            return 200, body, "application/octet-stream"
        match = re.fullmatch(r"/files/([^/]+)/([^/]+)\.whl\.metadata", path)
        if match:
            project = self.projects.get(match.group(1))
            if project is not None:
                for version, release in project.releases.items():
                    if self.wheel_name(project, version, release) == match.group(2) + ".whl":
                        if release.metadata_status != 200:
                            return release.metadata_status, b"metadata failure", "text/plain"
                        return 200, self.metadata_text(project, version, release), "text/plain"
        return 404, b"not found", "text/plain"

    def _file(self, key: str, filename: str) -> bytes | None:
        project = self.projects.get(key)
        for version, release in (project.releases.items() if project is not None else ()):
            if release.wheel and filename == self.wheel_name(project, version, release):
                return self.wheel_bytes(project, version, release)
            if release.sdist and filename == self.sdist_name(project, version):
                return self.sdist_bytes(project, version, release)
        return None

    # -- what was asked -----------------------------------------------------

    def page_hits(self, name: str) -> int:
        return self.hits[f"/simple/{normalize(name)}/"]

    def metadata_hits(self) -> int:
        return sum(n for path, n in self.hits.items() if path.endswith(".metadata"))

    def file_hits(self) -> int:
        """Requests for whole files and for ranges of them."""
        return sum(n for path, n in self.hits.items() if path.startswith("/files/") and ".metadata" not in path)

    def repeated(self) -> dict[str, int]:
        """Requests (a path, or a range of one) made more than once."""
        return {path: n for path, n in self.hits.items() if n > 1}

    def total_hits(self) -> int:
        return sum(self.hits.values())


def byte_range(header: str, size: int) -> tuple[int, int] | None:
    """(first, last) of a one-range Range header over `size` bytes; None when unsatisfiable."""
    match = re.fullmatch(r"\s*bytes=(\d*)-(\d*)\s*", header)
    if match is None or (not match.group(1) and not match.group(2)):
        return None
    if not match.group(1):
        length = int(match.group(2))
        return (max(0, size - length), size - 1) if length and size else None
    first = int(match.group(1))
    last = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
    return (first, last) if first <= last else None
