"""A generated package index served over HTTP on 127.0.0.1.

The index speaks the JSON form of the simple repository API: a page per
project at ``/simple/<normalised name>/`` listing one wheel per release, with
the release's core metadata file beside the wheel (``<wheel url>.metadata``)
and its sha256 on the page. The tests and the planner benchmark fill it from
a plain model and read back how often each path was asked for.

    index = IndexServer()
    index.add("Alpha", "1.0", requires=["beta>=2; extra == 'fast'"], extras=["fast"])
    index.start()            # background thread; index.url is the base URL
    ...
    index.stop()
"""

from __future__ import annotations

import collections
import hashlib
import json
import re
import threading
import time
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

    @staticmethod
    def wheel_name(project: Project, version: str) -> str:
        return f"{normalize(project.name).replace('-', '_')}-{version}-py3-none-any.whl"

    @staticmethod
    def metadata_text(project: Project, version: str, release: Release) -> bytes:
        lines = ["Metadata-Version: 2.1", f"Name: {project.name}", f"Version: {version}"]
        lines += [f"Provides-Extra: {e}" for e in release.extras]
        lines += [f"Requires-Dist: {r}" for r in release.requires]
        return ("\n".join(lines) + "\n").encode()

    def _render(self, key: str) -> bytes | None:
        project = self.projects.get(key)
        if project is None:
            return None
        files = []
        for version, release in project.releases.items():
            wheel = self.wheel_name(project, version)
            url = f"/files/{key}/{wheel}"
            entry = {"filename": wheel, "url": url, "hashes": {"sha256": "0" * 64}}
            if release.has_metadata:
                metadata = self.metadata_text(project, version, release)
                digest = hashlib.sha256(metadata).hexdigest()
                if release.corrupt_hash:
                    digest = "f" * 64
                entry["core-metadata"] = {"sha256": digest}
            if release.yanked:
                entry["yanked"] = True
            files.append(entry)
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
                with index._lock:
                    index.hits[path] += 1
                if index.delay:
                    time.sleep(index.delay)
                status, body, ctype = index._answer(path)
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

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
            return 200, body, SIMPLE_JSON
        match = re.fullmatch(r"/files/([^/]+)/([^/]+)\.whl\.metadata", path)
        if match:
            project = self.projects.get(match.group(1))
            if project is not None:
                for version, release in project.releases.items():
                    if self.wheel_name(project, version) == match.group(2) + ".whl":
                        if release.metadata_status != 200:
                            return release.metadata_status, b"metadata failure", "text/plain"
                        return 200, self.metadata_text(project, version, release), "text/plain"
        return 404, b"not found", "text/plain"

    # -- what was asked -----------------------------------------------------

    def page_hits(self, name: str) -> int:
        return self.hits[f"/simple/{normalize(name)}/"]

    def metadata_hits(self) -> int:
        return sum(n for path, n in self.hits.items() if path.endswith(".metadata"))

    def total_hits(self) -> int:
        return sum(self.hits.values())
