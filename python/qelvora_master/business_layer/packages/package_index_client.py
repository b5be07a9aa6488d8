"""Client of package indexes (the simple repository API, JSON and HTML forms)
and of find-links locations, as pip reads them.

The planner asks it three things:

- ``await get_versions(name)``: the version texts of the releases that this
  interpreter can install, in the index's order: releases whose every file
  is yanked, whose every file's ``requires-python`` excludes this Python, or
  that have neither a wheel that fits this interpreter nor a source archive,
  are left out. None when no source knows the package.
- ``await get_dependencies(name, version)``: the requirements of one
  release, as dicts with "name", "version_spec", "markers" and "extras".
  They are read, in this order, from the core metadata file that the index
  advertises beside a file (its sha256 checked); else from the ``METADATA``
  of the wheel that fits this interpreter best (then of any pure-Python
  wheel), read with HTTP range requests (the end of the file for the zip
  directory, then the one member), or whole up to ``MAX_WHEEL_BYTES`` when
  the server ignores ranges; else from the ``PKG-INFO`` of the source
  archive when that is metadata 2.2 or later and does not mark
  ``Requires-Dist`` dynamic; else, when the release has wheels for other
  interpreters only, from one of those. Nothing is built and no code is
  run. Raises ``PackageIndexError`` naming the release when none of that
  works. Every answer is bounded in size, and every archive read is checked
  against its directory.
- ``check_specifier_in_dist(name, version_spec, extras)``: the version of
  the package installed in this interpreter when it meets the specifier
  (and provides the extras), else None.

It also takes two hints (plain calls): ``prefetch_dependencies(name,
version)``, that a release's dependencies will be asked for soon, and
``prefetch_versions(name, version_spec, extras)``, that a version of the
package will be chosen soon: the fetch starts at once, beside the others.
When the planner asks for a release's requirements, the pages of the
packages they name (but for those needed only by an extra, or served by this
interpreter's own installation) are fetched at once too; those that a hinted
release's extras add, as soon as its requirements are known. Only a page or file on a
``file:`` location may link to files on this machine; a page from the
network that does is read as if those files were not listed. A source that
cannot be reached, refuses (401, 403), is not there (a find-links page
answering 404) or sends what is no page is skipped with a warning while
another answers; when none answers, the error names each one's reason. At
most ``MAX_PAGE_FETCHES`` page fetches are in flight at once: the pages that
a long list of requirements needs wait their turn, and those a walk asked
for are dropped when it ends. Every
text the client writes or raises shows URLs with their passwords masked.
Every page, metadata file and archive is read in time linear in its size;
those longer than a few tens of kilobytes (and long lists made from them)
are read in a thread, one answer at a time and in slices with a pause
between them (a JSON page too, at every depth of its lists and objects:
the standard decoder would hold the interpreter for the whole text; what
the client does not read of it is checked and let go as it is read), so
that the event loop is never held for long; a short one is read on the
loop at once, never behind long ones. A
name that is not a valid project name (a URL, ``name @ url``, a specifier)
is refused (PackageIndexError) before any request is made. Every page and every release's metadata is fetched once per
client and ttl, however often and however concurrently it is asked for, and
dropped at its ttl or when the client is closed; what the module keeps of
the texts of pages (which tags and which requires-python texts fit here) is
bounded.

Settings (read once, from the settings manager given to the constructor):

- ``package_index_url``: the index's base URL (http, https or file, or a
  local folder); otherwise ``QELVORA_PACKAGE_INDEX_URL``, then pip's
  ``index-url`` (environment or configuration files), then pip's default.
- ``package_extra_index_urls``, ``package_find_links``: lists; otherwise
  pip's ``extra-index-url`` and ``find-links``. ``package_no_index``:
  otherwise pip's ``no-index``.
- How the servers are reached is pip's, as :mod:`index_settings` reads it:
  the certificate bundle is pip's ``cert``, else the system's, with pip's
  ``client-cert`` shown to every https server, both loaded in a thread when
  the first request needs them; a host that pip's ``trusted-host`` names
  (with its port, where the entry gives one) has its certificate not
  checked. pip's ``proxy`` carries every request (its credentials sent to
  it, never shown), the environment's proxy variables then ignored, as pip
  ignores them; without it, proxies come from the environment
  (``HTTP_PROXY``, ``HTTPS_PROXY``, ``NO_PROXY``). A request to a host
  whose URL carries no credentials sends those that the user's ``.netrc``
  (``NETRC``, else ``~/.netrc``, else ``~/_netrc``) holds for the host, with
  or without a proxy, as pip does; a proxy is never sent them.
- ``package_index_timeout``: seconds for one request; otherwise pip's
  ``timeout``, then 30.
- ``package_index_cache_ttl``: seconds a page or metadata file is kept (300).
- ``package_index_connections_per_host``: requests in flight at once to one
  host (16), over one connection pool per client.

The settings manager may be a mapping, an object with ``get_setting(key,
default)`` or ``get(key, default)``, or None.
"""

from __future__ import annotations

import asyncio
import base64
import email.message
import email.parser
import functools
import hashlib
import html
import importlib.metadata
import json
import operator
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.request
import warnings
from pathlib import Path
from typing import Any, NamedTuple
from urllib.parse import unquote, urljoin, urlsplit

import aiohttp
from yarl import URL

from .archives import (ArchiveError, MissingRange, RangedFile, open_zip, read_member, sdist_metadata,
                       wheel_metadata_member)
from .index_settings import IndexSettings, default_index_url, index_settings
from .redaction import redact_url, redact_urls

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
SIMPLE_HTML = "application/vnd.pypi.simple.v1+html"
PAGE_ACCEPT = f"{SIMPLE_JSON}, {SIMPLE_HTML};q=0.2, text/html;q=0.01"
DEFAULT_TIMEOUT = 30.0
DEFAULT_CACHE_TTL = 300.0
DEFAULT_CONNECTIONS_PER_HOST = 16
MAX_PAGE_BYTES = 64 * 1024 * 1024
MAX_METADATA_BYTES = 8 * 1024 * 1024
MAX_WHEEL_BYTES = 64 * 1024 * 1024       # a whole wheel, from a server that ignores ranges
MAX_SDIST_BYTES = 64 * 1024 * 1024
MAX_UNPACKED_BYTES = 256 * 1024 * 1024   # what a source archive may unpack to before its PKG-INFO
MAX_DIRECTORY_BYTES = 16 * 1024 * 1024   # one range of a wheel's zip directory
TAIL_BYTES = 64 * 1024 + 22              # the end of a wheel: end record, longest comment
MAX_RANGE_ROUNDS = 6
MAX_REDIRECTS = 10                       # redirects one request follows, as aiohttp's own limit
_REDIRECTS = (301, 302, 303, 307, 308)
HEADER_SLACK = 1024                      # bytes read past a member's local header for its extra field
THREAD_OVER_BYTES = 256 * 1024           # archive work on more bytes than this leaves the event loop
PAGE_THREAD_OVER = 32 * 1024             # a page or metadata file longer than this is read in a thread
MANY_ITEMS = 1024                        # lists longer than this are worked through in a thread
MAX_PAGE_FILES = 100_000                 # files one page may list
MAX_PAGE_FETCHES = 32                    # page fetches in flight at once; hinted ones wait their turn

_NAME_RUNS = re.compile(r"[-_.]+")
# name [extras] (specifier) ; marker -- the requirement form, for when the
# packaging library is missing.
_REQUIREMENT = re.compile(
    r"^\s*(?P<name>[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)\s*"
    r"(?:\[(?P<extras>[^\]]*)\])?\s*"
    r"\(?(?P<spec>[^;()]*)\)?\s*"
    r"(?:;\s*(?P<marker>.*))?$")
_EXACT_PIN = re.compile(r"^\s*==\s*([0-9][0-9a-zA-Z._-]*)\s*$")
_SDIST_SUFFIXES = (".tar.gz", ".tar.bz2", ".tar.xz", ".zip", ".tgz")
_ALL_ANY = re.compile(r"any(?:\.any)*")  # the platform field of a pure-Python wheel
_CONTENT_RANGE = re.compile(r"^\s*bytes\s+(\d+)-(\d+)/(\d+)\s*$")
# The extra a requirement's marker asks for, as the planner reads it: the first such condition.
_MARKER_EXTRA = re.compile(r"extra\s*==\s*['\"]([^'\"]+)['\"]")


class PackageIndexError(Exception):
    """The index could not answer a question about a package. Its text
    shows every URL with its credentials masked."""

    def __init__(self, *args):
        super().__init__(*(redact_urls(a) if isinstance(a, str) else a for a in args))


class _Unreachable(PackageIndexError):
    """A source could not be reached or would not answer: no connection, no
    answer in time, a refusal or a server error."""


def _reason(status: int) -> str:
    """What an HTTP status that refuses says, for a person to read."""
    if status in (401, 403):
        return " (the credentials were refused or are missing)"
    return ""


def normalize_name(name: str) -> str:
    """The index's form of a project name: lower case, runs of -_. as one -."""
    return _NAME_RUNS.sub("-", name).lower()


# A project name as the packaging standards allow it: letters, digits and
# ".", "_", "-" inside. Anything else (a URL, a path, "name @ url", a
# specifier) is no name, and is never put into a request.
_PROJECT_NAME = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?")


def valid_name(name: Any) -> bool:
    return type(name) is str and _PROJECT_NAME.fullmatch(name) is not None


def check_name(name: Any) -> None:
    """Refuses what is not a project name, before any request is made; the
    error shows it with the credentials of any URL in it masked."""
    if not valid_name(name):
        shown = name if type(name) is str else type(name).__name__
        raise PackageIndexError(f"{shown!r} is not a valid project name: only letters, digits and '.', '_', '-' "
                                "inside, as in 'acme-utils'")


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


# -- this interpreter ---------------------------------------------------------

_TAG_PRIORITY: dict[tuple[str, str, str], int] | None = None
_TAG_PARTS: tuple[frozenset, frozenset, frozenset] | None = None
_PYTHON_VERSION = ".".join(str(n) for n in sys.version_info[:3])
# What is worked out from a page's texts is kept for the texts that come back
# on page after page, a bounded number of short ones: a hostile page full of
# distinct or long texts neither grows these caches nor stays in them.
FIT_CACHE_ENTRIES = 4096
FIT_CACHE_TEXT = 256   # longer texts are worked out each time they are met


def _tag_priority() -> dict[tuple[str, str, str], int]:
    """(interpreter, abi, platform) -> rank among this interpreter's tags,
    best 0, in rank order."""
    global _TAG_PRIORITY
    if _TAG_PRIORITY is None:
        try:
            from packaging.tags import sys_tags
            ranks = {}
            for rank, tag in enumerate(sys_tags()):
                ranks.setdefault((tag.interpreter, tag.abi, tag.platform), rank)
        except ImportError:  # pragma: no cover - without packaging every wheel counts
            ranks = {}
        _TAG_PRIORITY = ranks
    return _TAG_PRIORITY


def _tag_parts() -> tuple[frozenset, frozenset, frozenset]:
    """The interpreters, abis and platforms that this interpreter's tags name."""
    global _TAG_PARTS
    if _TAG_PARTS is None:
        ranks = _tag_priority()
        _TAG_PARTS = tuple(frozenset(tag[i] for tag in ranks) for i in range(3))
    return _TAG_PARTS


def _known_parts(field: str, known: frozenset) -> set:
    """The dotted parts of a tag field that are in `known`. A long field is
    searched for each known part instead of being cut into its parts."""
    if len(field) <= FIT_CACHE_TEXT:
        return {part for part in field.split(".") if part in known}
    dotted = f".{field}."
    return {part for part in known if f".{part}." in dotted}


def _wheel_rank(pythons: str, abis: str, platforms: str) -> int:
    """The best rank of a wheel's tags here; -1 when none fits. Linear in the
    tags' length: each dotted part is looked up among those this
    interpreter knows, and only the few that it knows are combined (or,
    when their combinations outnumber this interpreter's tags, each of its
    tags, best first, is looked up in them)."""
    ranks = _tag_priority()
    if not ranks:
        return 0
    known_pythons, known_abis, known_platforms = _tag_parts()
    py_set = _known_parts(pythons, known_pythons)
    abi_set = _known_parts(abis, known_abis) if py_set else ()
    plat_set = _known_parts(platforms, known_platforms) if abi_set else ()
    if not plat_set:
        return -1
    if len(py_set) * len(abi_set) * len(plat_set) > len(ranks):
        for (py, abi, plat), rank in ranks.items():
            if py in py_set and abi in abi_set and plat in plat_set:
                return rank
        return -1
    best = -1
    for py in py_set:
        for abi in abi_set:
            for plat in plat_set:
                rank = ranks.get((py, abi, plat))
                if rank is not None and (best < 0 or rank < best):
                    best = rank
    return best


SPECIFIERS_AT_ONCE = 16  # of a long requires-python text


def _specifier_fits(requires_python: str) -> bool:
    """Whether this Python meets the text; a text that does not parse is
    ignored (it fits), as pip ignores it. A long text is checked a few
    specifiers at a time, each group let go before the next: all of them at
    once make a graph of objects whose collection and release hold the
    interpreter for tens of milliseconds at a time."""
    parts = requires_python.split(",")
    fits = True
    try:
        for start in range(0, len(parts), SPECIFIERS_AT_ONCE):
            group = SpecifierSet(",".join(parts[start:start + SPECIFIERS_AT_ONCE]))
            fits = group.contains(_PYTHON_VERSION, prereleases=True) and fits
    except InvalidSpecifier:
        return True
    return fits


_PYTHON_FITS = functools.lru_cache(maxsize=FIT_CACHE_ENTRIES)(_specifier_fits)


def _python_fits(requires_python: str | None) -> bool:
    if not requires_python or not PACKAGING_AVAILABLE:
        return True
    if len(requires_python) > FIT_CACHE_TEXT:
        return _specifier_fits(requires_python)
    return _PYTHON_FITS(requires_python)


# -- pages ----------------------------------------------------------------------

# A file as a page lists it: (file name, link as written, requires-python or
# None, yanked, core metadata: None not advertised / "" advertised / sha256,
# size or -1). A file of a project: an IndexFile, kept as the plain tuple of
# its fields (the cyclic collector stops looking at plain tuples of texts and
# numbers, never at a named tuple's instances, however many pages a planner
# keeps) and read through IndexFile (_records). Links are resolved only for
# the files that are fetched.


class IndexFile(NamedTuple):
    """One file of a project, as the client keeps it."""
    filename: str
    link: str                    # as the page wrote it
    kind: str                    # "wheel" or "sdist"
    rank: int                    # of its tags here; -1: no fit; source archives 0
    pure: bool                   # a pure-Python wheel
    requires_python: str | None
    yanked: bool
    metadata: str | None         # None: not advertised; "": advertised; else its sha256
    size: int                    # -1: not known
    page_url: str                # the URL the link is relative to


def _records(kept: tuple) -> tuple[IndexFile, ...]:
    """The files of a release as kept (plain tuples), as IndexFile records."""
    return tuple(map(IndexFile._make, kept))


def _metadata_attr(value) -> str | None:
    if value is None or value is False:
        return None
    if isinstance(value, dict):
        sha = value.get("sha256")
        return str(sha).lower() if isinstance(sha, str) else ""
    if isinstance(value, str):
        value = value.strip()
        if value.lower() == "false":
            return None
        if value.startswith("sha256="):
            return value[7:].lower()
        return ""
    return "" if value else None


def _filename_of(url: str) -> str:
    return unquote(urlsplit(url).path.rsplit("/", 1)[-1])


def _file_url(file: IndexFile) -> str:
    return urljoin(file.page_url, file.link).split("#", 1)[0]


def _remote_link(base: str, link: str) -> bool:
    """Whether a link of a page read from `base` leads to http or https. (A
    link without a ':' names no scheme: it stays on the page's.)"""
    return urlsplit(urljoin(base, link)).scheme in ("http", "https")


def _local_file(file: IndexFile, url: str) -> str | None:
    """The path of a file to read from disk: its link is a file: URL on a
    page that was itself read from a file: location. None for a file to
    fetch over HTTP; a file: link on any other page is refused."""
    if urlsplit(url).scheme != "file":
        return None
    if not file.page_url.startswith("file:"):
        raise PackageIndexError(f"{file.filename}: a page read from the network links to a local file")
    return _local_path(url)


# Work on a large page runs in a thread that pauses after each SLICE_SECONDS
# of work (checked every BREATH items). The pause is a short real sleep: it
# lets go of the interpreter lock and of the core, so that the event loop's
# thread (and whatever else shares a machine of few cores) runs at once. A
# sleep of 0 gives up neither for long enough: measured on two cores, a
# small answer took nearly twice as long behind a burst of large pages.
BREATH = 32
SLICE_SECONDS = 0.001  # a pause costs the worker a few per cent of its time
BREATH_PAUSE = 0.00005  # seconds
_pauses = threading.local()
# A JSON text longer than this is decoded in slices (_json_loads); a shorter
# one holds the interpreter no longer than a few milliseconds, whatever its
# shape (a text of many tiny lists takes the standard decoder over 100 ns a
# byte).
SLICED_JSON_OVER = 64 * 1024
# Inside a sliced text, a list or object that ends within this many
# characters (and nests at most four deep) is decoded at once; a longer one
# is gone through item by item, at every depth.
JSON_ITEM_WHOLE = 16 * 1024
_JSON_GAP = re.compile(r"[ \t\n\r]*")
_JSON = json.JSONDecoder()


def _json_nest(inner: str) -> str:
    return r'[\[{](?:[^\[\]{}"]++|"(?:[^"\\]++|\\.)*+"|' + inner + r")*+[\]}]"


# A list or object nested at most four deep, brackets counted and strings
# skipped (the decoder checks the rest): matched up to a bound (endpos), so
# that finding a long one out costs no more than the bound.
_JSON_NESTED = _json_nest(_json_nest(_json_nest(_json_nest(r"(?!)"))))
_JSON_SMALL = re.compile(_JSON_NESTED)
# Items of a list, each a scalar or such a list or object, each followed by
# a comma: decoded together, as one list, in one call of the decoder.
_JSON_RUN = re.compile(r'(?:(?:"(?:[^"\\]++|\\.)*+"|[^\[\]{}",: \t\n\r]++|' + _JSON_NESTED
                       + r")[ \t\n\r]*,[ \t\n\r]*)++")


def _breathe() -> None:
    """A pause in a worker thread once it has worked SLICE_SECONDS since its
    last one (none on the event loop's own thread)."""
    if asyncio._get_running_loop() is None:
        now = time.perf_counter()
        if now - getattr(_pauses, "at", 0.0) >= SLICE_SECONDS:
            time.sleep(BREATH_PAUSE)  # gives up the interpreter lock to a thread waiting for it
            _pauses.at = time.perf_counter()


class _Slicing:
    """The state of one sliced decoding: items gone through since the last
    pause, the size of a list or object decoded at once, and what becomes of
    each item of the top-level object's "files" list."""

    __slots__ = ("count", "whole", "each_file")

    def __init__(self, whole: int, each_file):
        self.count, self.whole, self.each_file = 0, whole, each_file


# What a sliced decoding keeps (`keep`): None, every value; _CHECK_ONLY, no
# value (it is checked, then let go); a dict, of an object the members it
# names, each kept as its own entry says, of a list each item as the dict
# says (a value decoded at once is kept whole). Values nobody reads (a long
# list beside a page's files) are then never built whole, nor released at
# once: the release of a million small lists holds the interpreter too.
_CHECK_ONLY = object()


def _json_loads(body: bytes, whole_up_to: int | None = None, item_up_to: int | None = None,
                each_file=None, keep=None) -> Any:
    """json.loads(body), in slices: a long text is gone through list item by
    list item and member by member, at every depth, a list or object that
    ends within `item_up_to` characters decoded at once, with a pause every
    BREATH items. The standard decoder holds the interpreter for the whole
    text, tens of milliseconds for a page of thousands of files (or for one
    long list nested in a value). A text of at most `whole_up_to` bytes is
    decoded whole. `each_file`, when given, is applied to each item of the
    "files" list of a top-level object as soon as it is decoded (a page's
    files are then never all held as decoded objects at once); `keep` says
    which members of the objects of a long text are kept (see _CHECK_ONLY).
    What json.loads refuses, this refuses (ValueError; RecursionError past
    the depth the interpreter allows)."""
    if len(body) <= (SLICED_JSON_OVER if whole_up_to is None else whole_up_to):
        value = json.loads(body)
        if each_file is not None and type(value) is dict and type(value.get("files")) is list:
            value["files"] = [each_file(f) for f in value["files"]]
        return value
    text = body.decode(json.detect_encoding(body), "surrogatepass")
    state = _Slicing(JSON_ITEM_WHOLE if item_up_to is None else item_up_to, each_file)
    pos = _JSON_GAP.match(text, 0).end()
    value, pos = _json_value(text, pos, state, keep, True)
    pos = _JSON_GAP.match(text, pos).end()
    if pos != len(text):
        raise json.JSONDecodeError("Extra data", text, pos)
    return value


def _json_value(text: str, pos: int, state: _Slicing, keep: Any = None, top: bool = False) -> tuple[Any, int]:
    """The value at pos (no gap before it), as `keep` says, and the position
    after it."""
    opening = text[pos:pos + 1]
    if opening != "[" and opening != "{":
        return _JSON.raw_decode(text, pos)
    if not top and state.whole and _JSON_SMALL.match(text, pos, pos + state.whole) is not None:
        return _JSON.raw_decode(text, pos)
    gap = _JSON_GAP.match
    checking = keep is _CHECK_ONLY
    closing = "]" if opening == "[" else "}"
    items: Any = [] if opening == "[" else {}
    pos = gap(text, pos + 1).end()
    if text.startswith(closing, pos):
        return (None if checking else items), pos + 1
    while True:
        state.count += 1
        if not state.count % BREATH:
            _breathe()
        if opening == "[":
            run, pos = _json_run(text, pos, state)
            if run is not None:
                if not checking:
                    items += run
                continue
            item, pos = _json_value(text, pos, state, keep)
            if not checking:
                items.append(item)
        else:
            if not text.startswith('"', pos):
                raise json.JSONDecodeError("Expecting property name enclosed in double quotes", text, pos)
            key, pos = _JSON.raw_decode(text, pos)
            pos = gap(text, pos).end()
            if not text.startswith(":", pos):
                raise json.JSONDecodeError("Expecting ':' delimiter", text, pos)
            pos = gap(text, pos + 1).end()
            inner = keep if checking or keep is None else keep.get(key, _CHECK_ONLY)
            if top and key == "files" and state.each_file is not None and text.startswith("[", pos):
                item, pos = _json_files(text, pos, state, inner)
            else:
                item, pos = _json_value(text, pos, state, inner)
            if inner is not _CHECK_ONLY:
                items[key] = item
        pos = gap(text, pos).end()
        if text.startswith(",", pos):
            pos = gap(text, pos + 1).end()
            continue
        if text.startswith(closing, pos):
            return (None if checking else items), pos + 1
        raise json.JSONDecodeError("Expecting ',' delimiter", text, pos)


def _json_run(text: str, pos: int, state: _Slicing) -> tuple[list | None, int]:
    """The items of a list from pos on that end, each followed by a comma,
    within `state.whole` characters, and the position after them; (None,
    pos) when there are none, or when they do not decode (then each is
    decoded alone, and the error names the place of the fault)."""
    if not state.whole:
        return None, pos
    run = _JSON_RUN.match(text, pos, pos + state.whole)
    if run is None:
        return None, pos
    wrapped = "[" + text[pos:run.end()] + "0]"
    try:
        items, end = _JSON.raw_decode(wrapped)
    except (ValueError, RecursionError):
        return None, pos
    if end != len(wrapped):
        return None, pos
    items.pop()
    _breathe()  # a run is as much work as BREATH items or more
    return items, _JSON_GAP.match(text, run.end()).end()  # the bound may have cut the gap after it


def _json_files(text: str, pos: int, state: _Slicing, keep: Any) -> tuple[list, int]:
    """The list of files whose "[" is at pos, each item as each_file makes it."""
    gap, each_file = _JSON_GAP.match, state.each_file
    files: list = []
    pos = gap(text, pos + 1).end()
    if text.startswith("]", pos):
        return files, pos + 1
    while True:
        state.count += 1
        if not state.count % BREATH:
            _breathe()
        run, pos = _json_run(text, pos, state)
        if run is not None:
            files += map(each_file, run)
            continue
        item, pos = _json_value(text, pos, state, keep)
        files.append(each_file(item))
        pos = gap(text, pos).end()
        if text.startswith(",", pos):
            pos = gap(text, pos + 1).end()
            continue
        if text.startswith("]", pos):
            return files, pos + 1
        raise json.JSONDecodeError("Expecting ',' delimiter", text, pos)


def _file_entry(file: Any) -> tuple | None:
    """A file of a JSON page as kept (see IndexFile), or None for an entry
    that is no file (not an object, no file name or URL)."""
    if type(file) is not dict:
        return None
    filename, link = file.get("filename"), file.get("url")
    if type(filename) is not str or type(link) is not str:
        return None
    rp = file.get("requires-python")
    size = file.get("size")
    metadata = file.get("core-metadata", file.get("dist-info-metadata"))
    return (filename, link, rp if type(rp) is str else None, bool(file.get("yanked", False)),
            None if metadata is None else _metadata_attr(metadata),
            size if type(size) is int and size >= 0 else -1)


# What the client reads of a JSON page (the keep of _json_loads).
_PAGE_KEYS = {"meta": {"api-version": None}, "versions": None, "files": dict.fromkeys(
    ("filename", "url", "requires-python", "yanked", "core-metadata", "dist-info-metadata", "size"))}


def _json_page(body: bytes, url: str) -> tuple[list, list | None, str, int]:
    try:
        page = _json_loads(body, each_file=_file_entry, keep=_PAGE_KEYS)
    except ValueError as e:
        raise PackageIndexError(f"package index sent invalid JSON for {url}: {e}") from None
    except RecursionError:  # the decoder's own bound, as json.loads has it
        raise PackageIndexError(f"package index sent invalid JSON for {url}: nested too deeply") from None
    if (not isinstance(page, dict) or not isinstance(page.get("files", []), list)
            or not isinstance(page.get("meta", {}), dict)):
        raise PackageIndexError(f"package index sent an unexpected page for {url}")
    api = str(page.get("meta", {}).get("api-version", "1.0"))
    if api.split(".")[0] != "1":
        raise PackageIndexError(f"package index speaks API version {api}, not 1.x")
    listed = page.get("files", ())
    if len(listed) > MAX_PAGE_FILES:
        raise PackageIndexError(f"{url} lists more than {MAX_PAGE_FILES} files")
    files = [file for file in listed if file is not None]
    versions = page.get("versions")
    return files, [str(v) for v in versions] if isinstance(versions, list) else None, url, len(body)


# The HTML form is read by a tokenizer that goes through the text once: every
# step moves forward, and a tag left open at the end of the text (a quote
# never closed, a '<' never followed by '>') ends the reading. The standard
# HTMLParser scans again from each '<' that does not start a complete tag, so
# that a page such as "<a<a<a..." takes time quadratic in its length.
_TAG_NAME = re.compile(r"[A-Za-z][^\s/>]*")
_ATTRIBUTE_GAP = re.compile(r"[\s/]*")
_ATTRIBUTE_NAME = re.compile(r"[^\s/>=]+|=[^\s/>=]*")
_EQUALS = re.compile(r"\s*=\s*")
_UNQUOTED = re.compile(r"[^\s>]*")
_RAW_TEXT = {"script": re.compile(r"</script", re.I), "style": re.compile(r"</style", re.I)}


def _tag_attributes(text: str, pos: int) -> tuple[dict | None, int]:
    """(attributes, position after the tag) of the tag whose attributes start
    at pos; (None, -1) when the text ends inside the tag."""
    attributes: dict[str, str | None] = {}
    end = len(text)
    while True:
        pos = _ATTRIBUTE_GAP.match(text, pos).end()
        if pos >= end:
            return None, -1
        if text[pos] == ">":
            return attributes, pos + 1
        name = _ATTRIBUTE_NAME.match(text, pos)
        pos = name.end()
        value = None
        equals = _EQUALS.match(text, pos)
        if equals is not None:
            pos = equals.end()
            if pos >= end:
                return None, -1
            quote = text[pos]
            if quote in "\"'":
                close = text.find(quote, pos + 1)
                if close < 0:
                    return None, -1
                value, pos = html.unescape(text[pos + 1:close]), close + 1
            else:
                unquoted = _UNQUOTED.match(text, pos)
                value, pos = html.unescape(unquoted.group()), unquoted.end()
        attributes[name.group().lower()] = value


def _links(text: str, url: str, limit: int) -> tuple[list[dict], str]:
    """The attributes of the <a> tags that have an href, in page order, and
    the URL their links are relative to (the page's, as <base> tags change
    it: the first one with an href counts, as in a browser, so a page of
    many <base> tags costs no more than one). More than `limit` of them
    raise PackageIndexError."""
    base, anchors, pos, based, steps = url, [], 0, False, 0
    while True:
        steps += 1
        if not steps % BREATH:
            _breathe()
        start = text.find("<", pos)
        if start < 0:
            break
        mark = text[start + 1:start + 2]
        if mark in ("!", "/", "?"):  # a comment, a declaration, an end tag, an instruction
            if text.startswith("<!--", start):
                close, width = text.find("-->", start + 4), 3
            else:
                close, width = text.find(">", start + 2), 1
            if close < 0:
                break
            pos = close + width
            continue
        name = _TAG_NAME.match(text, start + 1)
        if name is None:  # a '<' that starts no tag is text
            pos = start + 1
            continue
        attributes, pos = _tag_attributes(text, name.end())
        if attributes is None:
            break
        tag = name.group().lower()
        if tag == "a":
            if attributes.get("href"):
                if len(anchors) >= limit:
                    raise PackageIndexError(f"{url} lists more than {limit} files")
                anchors.append(attributes)
        elif tag == "base":
            if attributes.get("href") and not based:
                base, based = urljoin(base, attributes["href"]), True
        elif tag in _RAW_TEXT:
            close = _RAW_TEXT[tag].search(text, pos)
            if close is None:
                break
            pos = close.start()
    return anchors, base


def _html_page(body: bytes, url: str) -> tuple[list, None, str, int]:
    anchors, base = _links(body.decode("utf-8", "replace"), url, MAX_PAGE_FILES)
    files = []
    for i, anchor in enumerate(anchors):
        if not i % BREATH:
            _breathe()
        link = urljoin(base, anchor["href"]).split("#", 1)[0]
        metadata = anchor.get("data-core-metadata", anchor.get("data-dist-info-metadata"))
        files.append((_filename_of(link), link, anchor.get("data-requires-python"), "data-yanked" in anchor,
                      _metadata_attr(metadata) if metadata is not None else None, -1))
    return files, None, url, len(body)


def _tags_fit(tags: str) -> tuple[int, bool]:
    pythons, abis, platforms = tags.split("-")
    pure = abis == "none" and _ALL_ANY.fullmatch(platforms) is not None
    return _wheel_rank(pythons, abis, platforms), pure


_RANKS = functools.lru_cache(maxsize=FIT_CACHE_ENTRIES)(_tags_fit)


def _wheel_fit(tags: str) -> tuple[int, bool]:
    """(rank here or -1, pure Python) of a wheel's "python-abi-platform" tags."""
    return _tags_fit(tags) if len(tags) > FIT_CACHE_TEXT else _RANKS(tags)


class Project:
    """What the client keeps of a project's pages: ``versions``, the
    installable versions in index order; ``files``, {version text: (files
    as kept, ...)} (see _records); ``yanked``, the versions left out only because every file of theirs
    is yanked. Built off the event loop, in time linear in the pages' size."""

    __slots__ = ("versions", "files", "yanked", "_by_value")

    def __init__(self, versions: tuple, files: dict, yanked: tuple, by_value: dict | None = None):
        self.versions, self.files, self.yanked, self._by_value = versions, files, yanked, by_value

    def by_value(self) -> dict:
        """{Version: files} of the versions that parse, the first spelling
        listed of each value: for a version asked for as spelled otherwise
        (1.0 for 1.0.0). Worked out once, when first needed."""
        if self._by_value is None:
            self._by_value = _files_by_value(self.files)
        return self._by_value


def _files_by_value(files: dict) -> dict:
    found: dict = {}
    if PACKAGING_AVAILABLE:
        for i, (text, entries) in enumerate(files.items()):
            if not i % BREATH:
                _breathe()
            try:
                found.setdefault(Version(text), entries)
            except InvalidVersion:
                continue
    return found


def _lookup_by_value(by_value: dict, version: str) -> tuple:
    if not PACKAGING_AVAILABLE:
        return ()
    try:
        return by_value.get(Version(version), ())
    except InvalidVersion:
        return ()


def _project(sources: list, project: str) -> Project:
    """The project's files and installable versions from its pages, each a
    (files listed, versions listed or None, base URL, size) of _json_page,
    _html_page or a find-links folder."""
    order: dict[str, None] = {}
    # Each file as (the place of its version among those met first, what is
    # kept of it): plain tuples, grouped by version at the end. A list per
    # version while the pages are gone through would be thousands of
    # containers that live long enough for the collector to keep going
    # through them.
    first: dict[str, int] = {}
    kept_files: list[tuple] = []
    names: dict[str, bool] = {}  # a file name's project part -> it is this project
    for listed, versions, base, _ in sources:
        appeared = []
        remote = not base.startswith("file:")
        for i, (filename, link, rp, yanked, metadata, size) in enumerate(listed):
            if not i % BREATH:
                _breathe()
            if remote and ":" in link and not link.startswith(("https://", "http://")) \
                    and not _remote_link(base, link):
                continue  # a page from the network is no way into this machine's disk
            if filename.endswith(".whl"):
                parts = filename[:-4].split("-")
                if len(parts) not in (5, 6):
                    continue
                ours = names.get(parts[0])
                if ours is None:
                    ours = names[parts[0]] = normalize_name(parts[0]) == project
                if not ours:
                    continue
                rank, pure = _wheel_fit("-".join(parts[-3:]))
                version, kept = parts[1], IndexFile(filename, link, "wheel", rank, pure, rp, yanked, metadata,
                                                    size, base)
            else:
                suffix = next((x for x in _SDIST_SUFFIXES if filename.endswith(x)), None)
                if suffix is None:
                    continue
                name, _, version = filename[: -len(suffix)].rpartition("-")
                if not name or normalize_name(name) != project:
                    continue
                kept = IndexFile(filename, link, "sdist", 0, False, rp, yanked, metadata, size, base)
            kept_files.append((first.setdefault(version, len(first)), tuple(kept)))
            appeared.append(version)
        for version in versions if versions is not None else ():
            order.setdefault(version, None)
        for version in appeared:  # files of versions the page's list left out
            order.setdefault(version, None)
    frozen = _grouped(first, kept_files)
    by_value = None
    installable = []
    for i, version in enumerate(order):
        if not i % BREATH:
            _breathe()
        entries = frozen.get(version)
        if entries is None:  # listed, with files spelled otherwise (or none)
            if by_value is None:
                by_value = _files_by_value(frozen)
            entries = _lookup_by_value(by_value, version)
        for f in map(IndexFile._make, entries):
            if not f.yanked and f.rank >= 0 and _python_fits(f.requires_python):
                installable.append(version)
                break
    chosen = set(installable)
    yanked = []
    for i, (version, entries) in enumerate(frozen.items()):
        if not i % BREATH:
            _breathe()
        if version not in chosen:
            records = _records(entries)
            if all(f.yanked for f in records) and any(f.rank >= 0 and _python_fits(f.requires_python)
                                                      for f in records):
                yanked.append(version)
    return Project(tuple(installable), frozen, tuple(yanked), by_value)


def _grouped(first: dict[str, int], kept_files: list[tuple]) -> dict[str, tuple]:
    """{version: its files as kept, in page order}, the versions in the order
    they were first met."""
    kept_files.sort(key=_PLACE)  # stable: each version's files stay in page order
    versions = list(first)
    grouped: dict[str, tuple] = {}
    current, group = -1, []  # one version's files at a time: each list goes at once
    for place, kept in kept_files:
        if place != current:
            if group:
                grouped[versions[current]] = tuple(group)
                if not len(grouped) % BREATH:
                    _breathe()
            current, group = place, [kept]
        else:
            group.append(kept)
    if group:
        grouped[versions[current]] = tuple(group)
    return grouped


_PLACE = operator.itemgetter(0)


def _metadata_candidates(files: tuple) -> list[tuple]:
    """The release's files in the order their metadata is tried: wheels that
    fit here (best first), pure-Python wheels, other wheels, source archives;
    installable files before the others."""
    live = [f for f in files if not f.yanked] or list(files)

    def order(f):
        if f.kind == "wheel":
            group = 0 if f.rank >= 0 else (1 if f.pure else 2)
        else:
            group = 3
        return (not _python_fits(f.requires_python), group, f.rank if f.rank >= 0 else 0)
    return sorted(live, key=order)


# -- requirements ---------------------------------------------------------------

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


def _metadata_version(text: str | None) -> tuple[int, ...]:
    try:
        return tuple(int(p) for p in (text or "").strip().split("."))
    except ValueError:
        return ()


def _sdist_requirements_problem(body: bytes, release: str) -> str | None:
    """Why a source archive's PKG-INFO does not state the release's
    requirements (metadata before 2.2, or Requires-Dist marked dynamic); None
    when it does."""
    message = email.parser.BytesHeaderParser().parsebytes(body)
    meta_version = message.get("Metadata-Version")
    if _metadata_version(meta_version) < (2, 2):
        return (f"{release} has no wheel for this interpreter, and its source archive's metadata "
                f"(version {meta_version}) does not state its requirements; they are known only by building it")
    dynamic = {str(d).strip().lower() for d in message.get_all("Dynamic") or []}
    if "requires-dist" in dynamic:
        return (f"{release} has no wheel for this interpreter, and its source archive marks Requires-Dist "
                "dynamic; its requirements are known only by building it")
    return None


def _folder_listing(path: str, location: str) -> tuple[list, None, str, int]:
    """A find-links folder as a page lists it."""
    names = sorted(os.listdir(path))
    return ([(name, Path(path, name).as_uri(), None, False, None, -1) for name in names], None, location,
            sum(len(name) for name in names))


def _sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def _requirements(body: bytes, origin: str, release: str) -> tuple:
    """The requirements a release's metadata states, as tuples of texts (the
    collector stops looking at them)."""
    if origin == "sdist":
        problem = _sdist_requirements_problem(body, release)
        if problem is not None:
            raise PackageIndexError(problem)
    message = email.parser.BytesHeaderParser().parsebytes(body)
    return tuple(_parse_requirement(str(line)) for line in message.get_all("Requires-Dist") or [])


def _base_requirements(requirements: tuple) -> list[tuple[str, str, tuple]]:
    """(name, specifier, extras) of the requirements that no extra adds."""
    return [(name, spec, needed) for name, spec, markers, needed in requirements if "extra" not in markers]


def _extra_requirements(requirements: tuple, extras: set) -> list[tuple[str, str, tuple]]:
    """(name, specifier, extras) of the requirements that one of the extras adds."""
    found = []
    for name, spec, markers, needed in requirements:
        match = _MARKER_EXTRA.search(markers) if "extra ==" in markers else None
        if match is not None and match.group(1) in extras:
            found.append((name, spec, needed))
    return found


def _requirement_entries(requirements: tuple) -> list[dict]:
    return [{"name": name, "version_spec": spec, "markers": markers, "extras": list(extras)}
            for name, spec, markers, extras in requirements]


_CURRENT = object()  # the task running now


class _Cache:
    """Finished fetches by key, each kept for ``ttl`` seconds; a fetch in
    flight is shared by everyone who asks for the same key meanwhile. A
    failed fetch is not kept, except that one started by ``start`` and not
    yet awaited keeps its failure for the first ``get``, so that a hint never
    makes a request twice; that failure goes when the task that gave the
    hint (the planner's walk) ends unless someone has awaited it by then.
    Finished fetches are dropped at their ttl (by a timer on the event loop
    that kept the last of them, and whenever the cache is used) and by
    ``cancel``."""

    def __init__(self, ttl: float):
        self.ttl = ttl
        self._done: dict[Any, tuple[float, Any]] = {}
        self._pending: dict[Any, asyncio.Future] = {}
        self._awaited: set = set()
        self._hints: dict[Any, asyncio.Task | None] = {}  # key -> the task that started its fetch
        self._hinters: set[asyncio.Task] = set()  # those tasks, while they run
        self._timer: tuple[Any, asyncio.TimerHandle] | None = None  # (loop, drop of the oldest entry)

    def _fresh(self, key) -> bool:
        self._expire()
        return key in self._done

    def _keep(self, key, value) -> None:
        if self.ttl <= 0:
            return
        self._done.pop(key, None)  # the entries stay in the order they expire
        self._done[key] = (time.monotonic(), value)
        self._arm()

    def _expire(self) -> None:
        """Drops the entries past their ttl: the oldest come first."""
        done = self._done
        now = time.monotonic()
        expired = []
        for key, (kept, _) in done.items():
            if now - kept < self.ttl:
                break
            expired.append(key)
        for key in expired:
            del done[key]

    def _tick(self) -> None:
        self._timer = None
        self._expire()
        self._arm()

    def _arm(self) -> None:
        """Schedules the drop of the oldest entry on the running loop (again
        when the last timer was set on another loop)."""
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            return
        if self._timer is not None:
            if self._timer[0] is loop:
                return
            self._timer[1].cancel()
            self._timer = None
        if not self._done or self.ttl >= 1e9:
            return
        oldest = next(iter(self._done.values()))[0]
        handle = loop.call_later(max(0.0, oldest + self.ttl - time.monotonic()) + 0.001, self._tick)
        self._timer = (loop, handle)

    def _task(self, key, fetch) -> asyncio.Future:
        task = self._pending.get(key)
        if task is not None and task.get_loop() is not asyncio.get_running_loop():
            task = None  # left from another event loop
        if task is None:
            task = asyncio.ensure_future(fetch())
            self._pending[key] = task
            self._awaited.discard(key)
            task.add_done_callback(lambda done: self._settle(key, done, consumed=False))
        return task

    def _settle(self, key, done: asyncio.Future, consumed: bool) -> None:
        """Keeps a finished fetch's result; drops a failed one once someone
        has seen its failure. Called when the fetch ends and by the first
        ``get`` that sees it ended, whichever comes first."""
        if self._pending.get(key) is not done:
            return
        if not done.cancelled() and done.exception() is None:
            self._keep(key, done.result())
            del self._pending[key]
            self._hints.pop(key, None)
        elif consumed or key in self._awaited or self._hint_over(key):
            del self._pending[key]
            self._hints.pop(key, None)

    def _hint_over(self, key) -> bool:
        hinter = self._hints.get(key, False)
        return hinter is None or (hinter is not False and hinter.done())

    def _hinter_ended(self, hinter: asyncio.Task) -> None:
        """A task that gave hints ended: the failures that nobody saw go."""
        self._hinters.discard(hinter)
        for key in [k for k, by in self._hints.items() if by is hinter]:
            task = self._pending.get(key)
            if task is not None and task.done() and key not in self._awaited:
                self._settle(key, task, consumed=False)

    def start(self, key, fetch, hinter: Any = _CURRENT) -> asyncio.Future | None:
        """Starts the fetch unless its result is at hand (None then), for the
        task that gives the hint (the current one unless named)."""
        if self._fresh(key):
            return None
        task = self._task(key, fetch)
        if key not in self._awaited and not task.done():
            if hinter is _CURRENT:
                hinter = asyncio.current_task()
            self._hints[key] = hinter
            if hinter is not None and hinter not in self._hinters:
                self._hinters.add(hinter)
                hinter.add_done_callback(self._hinter_ended)
        return task

    async def get(self, key, fetch):
        if self._fresh(key):
            return self._done[key][1]
        task = self._task(key, fetch)
        self._awaited.add(key)
        try:
            return await asyncio.shield(task)
        finally:
            if task.done():
                self._settle(key, task, consumed=True)

    def cancel(self) -> None:
        """Stops the fetches in flight and drops every entry."""
        for task in self._pending.values():
            task.cancel()
        self._pending.clear()
        self._hints.clear()
        self._done.clear()
        if self._timer is not None:
            self._timer[1].cancel()
            self._timer = None


_SYSTEM_TLS = (True, False)  # aiohttp's: the system's certificates checked; none checked


def _proxy(setting: str | None) -> tuple[str | None, aiohttp.BasicAuth | None]:
    """pip's proxy setting as (URL without credentials, its credentials or
    None): a proxy named without a scheme is an http one, as in pip, and is
    shown so (masked only where a scheme marks it as a URL). The URL that is
    kept holds no password.

    The credentials go as aiohttp's proxy_auth, deprecated for headers: only
    it reaches every request, a plain one sent to the proxy after a redirect
    to another host included (aiohttp sends proxy headers on a tunnel's
    CONNECT only, and drops a Proxy-Authorization header on such a
    redirect)."""
    if not setting:
        return None, None
    url = setting if "://" in setting else f"http://{setting}"
    try:
        parts = urlsplit(url)
        parts.port  # noqa: B018 - a port that is no number raises here
    except ValueError:
        raise ValueError(redact_urls(f"pip's proxy setting is not a URL: {url!r}")) from None
    if parts.scheme.lower() not in ("http", "https") or not parts.hostname:
        raise ValueError(redact_urls(f"pip's proxy setting must be an http or https proxy: {url!r}"))
    auth = None
    if parts.username is not None or parts.password is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            auth = aiohttp.BasicAuth(unquote(parts.username or ""), unquote(parts.password or ""))
    host = parts.netloc.rpartition("@")[2]
    return f"{parts.scheme}://{host}", auth


def _local_path(url: str) -> str:
    return urllib.request.url2pathname(urlsplit(url).path)


def _environment_proxy(target: URL) -> tuple[URL | None, aiohttp.BasicAuth | None]:
    """The proxy that the environment's variables (HTTP_PROXY, HTTPS_PROXY,
    NO_PROXY) name for the URL, and its credentials: only those written in
    the proxy's URL. (aiohttp, left to read the environment itself, would
    also send a proxy the .netrc entry of its host, which pip never does.)"""
    if target.host is None or urllib.request.proxy_bypass(target.host):
        return None, None
    setting = urllib.request.getproxies().get(target.scheme)
    if not setting:
        return None, None
    try:
        proxy = URL(setting if "://" in setting else f"http://{setting}")
    except ValueError:
        return None, None
    if proxy.scheme not in ("http",) or not proxy.host:
        return None, None  # as aiohttp: an https proxy is not supported, and is not used
    auth = None
    if proxy.user is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # proxy_auth: see _proxy
            auth = aiohttp.BasicAuth(proxy.user, proxy.password or "")
    return proxy.with_user(None), auth


def _netrc_file() -> str | None:
    """The .netrc file that pip's HTTP library reads: the one NETRC names,
    else ~/.netrc, else ~/_netrc; None when there is none."""
    named = os.environ.get("NETRC")
    for location in (named,) if named is not None else ("~/.netrc", "~/_netrc"):
        path = os.path.expanduser(location)
        if os.path.exists(path):
            return path
    return None


def _netrc_entries(path: str) -> Any:
    """The parsed file, or None when it cannot be read or parsed (then,
    as for pip, no credentials come from it)."""
    import netrc
    try:
        return netrc.netrc(path)
    except (netrc.NetrcParseError, OSError, UnicodeDecodeError) as e:
        logger.warning(f"Ignoring the credentials file {path}: it cannot be read ({type(e).__name__})")
        return None


class PackageIndexClient:
    """Asks package indexes and find-links locations about packages."""

    def __init__(self, settings_manager: Any = None):
        self.settings_manager = settings_manager
        given = _read_setting(settings_manager, "package_index_url") or \
            os.environ.get("QELVORA_PACKAGE_INDEX_URL", "").strip() or None
        self.settings: IndexSettings = index_settings(
            index_url=given,
            extra_index_urls=_read_setting(settings_manager, "package_extra_index_urls"),
            find_links=_read_setting(settings_manager, "package_find_links"),
            no_index=_read_setting(settings_manager, "package_no_index"))
        indexes = [] if self.settings.no_index else \
            [self.settings.index_url or default_index_url(), *self.settings.extra_index_urls]
        self.index_urls = [self._location(str(u), "package index URL", folder=True) for u in indexes]
        self.index_url: str | None = self.index_urls[0] if self.index_urls else None
        self.find_links = [self._location(str(u), "find-links location") for u in self.settings.find_links]
        self.timeout = float(_read_setting(settings_manager, "package_index_timeout", None)
                             or self.settings.timeout or DEFAULT_TIMEOUT)
        self._proxy, self._proxy_auth = _proxy(self.settings.proxy)
        self.connections_per_host = int(_read_setting(settings_manager, "package_index_connections_per_host",
                                                      DEFAULT_CONNECTIONS_PER_HOST))
        ttl = float(_read_setting(settings_manager, "package_index_cache_ttl", DEFAULT_CACHE_TTL))
        self._pages = _Cache(ttl)
        self._links = _Cache(ttl)
        self._metadata = _Cache(ttl)
        self._requirements = _Cache(ttl)
        self._ttl = ttl
        self._warned: set[str] = set()
        self._background: set[asyncio.Future] = set()  # hints worked out in a thread
        self._installed: dict[str, tuple[float, Any]] = {}
        self._names: tuple[float, set[str]] | None = None
        self._session: aiohttp.ClientSession | None = None
        self.requests_made = 0
        self._gate: tuple[Any, asyncio.Lock] | None = None
        # Page fetches waiting for a place among those in flight (hints), and
        # the fetches in flight, per event loop.
        self._waiting: dict[str, asyncio.Task | None] = {}
        self._slots: tuple[Any, asyncio.Semaphore] | None = None
        self._hinted: set[asyncio.Future] = set()  # hinted page fetches started and not ended
        # Worked out once, here rather than in the middle of a resolution.
        _tag_priority()
        # The TLS contexts (checked, and for trusted hosts unchecked), made
        # in a thread when the first request needs them.
        self._ssl: Any = None if self.settings.cert or self.settings.client_cert else _SYSTEM_TLS
        self._ssl_task: asyncio.Future | None = None
        # The .netrc credentials as last read: ((path, mtime, size), parsed or None).
        self._netrc: tuple[tuple, Any] | None = None

    @staticmethod
    def _ssl_context(cert: str | None, client_cert: str | None = None):
        """The TLS contexts (checked, unchecked): pip's bundle (a file or a
        folder), else the system's, each showing pip's client certificate
        when it names one; or the PackageIndexError that a file that cannot
        be read gives."""
        if not cert and not client_cert:
            return _SYSTEM_TLS
        try:
            if cert and not os.path.exists(cert):
                raise OSError("no such file or folder")
            checked = ssl.create_default_context(cafile=cert if cert and os.path.isfile(cert) else None,
                                                 capath=cert if cert and os.path.isdir(cert) else None)
        except (OSError, ssl.SSLError) as e:
            return PackageIndexError(f"certificate bundle {cert} (pip's cert setting) cannot be read: {e}")
        unchecked = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        unchecked.check_hostname = False
        unchecked.verify_mode = ssl.CERT_NONE
        if client_cert:
            try:
                for context in (checked, unchecked):
                    context.load_cert_chain(client_cert)
            except (OSError, ssl.SSLError) as e:
                return PackageIndexError(f"client certificate {client_cert} (pip's client-cert setting) cannot be "
                                         f"read: {e}")
        return checked, unchecked

    def _cpu(self) -> asyncio.Lock:
        """Held while a large page, list or archive is worked through in a
        thread (_off_loop): answers that arrive together are worked through
        one after another. Each thread's work lets the loop in between its
        slices (_breathe)."""
        loop = asyncio.get_running_loop()
        if self._gate is None or self._gate[0] is not loop:
            self._gate = (loop, asyncio.Lock())
        return self._gate[1]

    @staticmethod
    def _location(value: str, what: str, folder: bool = False) -> str:
        scheme = urlsplit(value).scheme.lower()
        if scheme in ("http", "https", "file"):
            url = value
        elif scheme == "" or (len(scheme) == 1 and sys.platform == "win32"):  # a path (or a drive letter)
            url = Path(value).expanduser().absolute().as_uri()
        else:
            raise ValueError(redact_urls(f"{what} must be http, https, file or a local path: {value!r}"))
        if folder and not url.endswith("/"):
            url += "/"
        return url

    def _insecure(self, location: str) -> bool:
        """Whether pip ignores the location, as plain http on a host it is
        not told to trust (warned of once)."""
        if self.settings.secure(location):
            return False
        if location not in self._warned:
            self._warned.add(location)
            host = urlsplit(location).hostname
            logger.warning(f"The repository located at {host} is not a trusted or secure host and is being "
                           f"ignored, as pip ignores it: it is read over https, or over http once pip's "
                           f"trusted-host setting names it.")
        return True

    def _warn_missing(self, location: str) -> None:
        if location not in self._warned:
            self._warned.add(location)
            logger.warning(f"Location '{redact_url(location)}' is ignored: it is either a non-existing path or "
                           "lacks a specific scheme.")

    # -- HTTP ---------------------------------------------------------------

    async def _tls(self):
        """The TLS contexts (checked, unchecked; see _ssl_context), made
        once, in a thread: loading a bundle of certificates takes tens of
        milliseconds."""
        if self._ssl is None:
            loop = asyncio.get_running_loop()
            task = self._ssl_task
            if task is None or task.get_loop() is not loop:
                task = self._ssl_task = loop.create_task(asyncio.to_thread(
                    self._ssl_context, self.settings.cert, self.settings.client_cert))
            ssl_context = await asyncio.shield(task)
            if self._ssl is None:
                self._ssl = ssl_context
        return self._ssl

    async def _get_session(self) -> tuple[aiohttp.ClientSession, Any]:
        """The session of this event loop, and the TLS check of its requests
        to hosts pip does not trust (those pip trusts get the unchecked one)."""
        contexts = await self._tls()
        if isinstance(contexts, PackageIndexError):
            raise contexts
        loop = asyncio.get_running_loop()
        session = self._session
        if session is not None and not session.closed and session._loop is not loop:
            self._close_elsewhere(session)
        if session is None or session.closed or session._loop is not loop:
            connector = aiohttp.TCPConnector(limit=0, limit_per_host=max(1, self.connections_per_host),
                                             ssl=contexts[0])
            # pip's proxy replaces the environment's, as in recent pip: its
            # requests then read no proxy variable (NO_PROXY included).
            # Otherwise each request reads them (_environment_proxy).
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # proxy_auth: see _proxy
                session = aiohttp.ClientSession(
                    connector=connector, trust_env=False, proxy=self._proxy,
                    proxy_auth=self._proxy_auth, timeout=aiohttp.ClientTimeout(total=self.timeout),
                    headers={"User-Agent": "qelvora-master-planner"})
            self._session = session
        return session, contexts

    @staticmethod
    def _close_elsewhere(session: aiohttp.ClientSession) -> None:
        """Closes a session made on another event loop: on that loop when it
        runs (in another thread), else from here, as the loop is stopped or
        closed and its connections can only be dropped."""
        other = session._loop
        if other.is_running() and not other.is_closed():
            try:
                asyncio.run_coroutine_threadsafe(session.close(), other)
                return
            except RuntimeError:  # it closed meanwhile
                pass
        connector = session.connector
        session.detach()
        if connector is not None:
            connector._close()  # the synchronous part of its close(): the connections go, nothing is awaited

    async def aclose(self) -> None:
        """Stop the fetches still running and close the HTTP session (a later
        request opens a new one)."""
        for cache in (self._requirements, self._metadata, self._pages, self._links):
            cache.cancel()
        for task in list(self._background):
            task.cancel()
        self._waiting.clear()
        self._hinted.clear()
        self._installed.clear()
        self._names = None
        session, self._session = self._session, None
        if session is not None and not session.closed:
            await session.close()

    async def _request(self, url: str, limit: int, accept: str = "*/*",
                       byte_range: tuple[int, int] | None = None,
                       what: str = "") -> tuple[int, str, str, bytes]:
        """(status, content type, Content-Range, body) of a GET; the body only
        for 200 and 206, never longer than `limit`. `byte_range` (first,
        last), with first < 0 for the last -first bytes, asks for a range;
        a partial answer is then bounded by the range's length."""
        session, contexts = await self._get_session()
        headers = {"Accept": accept}
        partial_limit = limit
        if byte_range is not None:
            first, last = byte_range
            headers["Range"] = f"bytes={first}" if first < 0 else f"bytes={first}-{last}"
            headers["Accept-Encoding"] = "identity"
            partial_limit = -first if first < 0 else last - first + 1
        self.requests_made += 1
        try:
            # One bound for the whole request, its redirects included.
            async with asyncio.timeout(self.timeout):
                response = await self._follow(session, contexts, url, headers)
                async with response:
                    return await self._body(response, url, limit, partial_limit, byte_range, what)
        except aiohttp.ClientConnectorCertificateError as e:
            raise _Unreachable(f"request to {url}{self._via()} failed: the server's certificate was not accepted "
                               f"({e.certificate_error.reason or 'certificate verify failed'}: "
                               f"{getattr(e.certificate_error, 'verify_message', '') or e.certificate_error}); "
                               "pip's cert setting names the authorities to trust, its trusted-host the hosts "
                               "whose certificates are not checked") from None
        except aiohttp.ClientConnectorError as e:
            # The errno of an SSL error is OpenSSL's, and of a failed name
            # lookup the resolver's: only a system error is named by its errno.
            os_error = e.os_error
            errno = None if isinstance(os_error, (ssl.SSLError, socket.gaierror)) else \
                getattr(os_error, "errno", None)
            reason = f"{os.strerror(errno)} ({e})" if errno else str(e)
            raise _Unreachable(f"request to {url}{self._via()} failed: {reason}") from None
        except aiohttp.ClientError as e:
            raise _Unreachable(f"request to {url}{self._via()} failed: {e}") from None
        except asyncio.TimeoutError:
            raise _Unreachable(f"request to {url}{self._via()} timed out after {self.timeout} s") from None

    async def _follow(self, session: aiohttp.ClientSession, contexts, url: str,
                      headers: dict[str, str]) -> aiohttp.ClientResponse:
        """The answer to a GET of `url`, its redirects followed one by one:
        pip trusts hosts, not requests, so each one's certificate is checked
        or not as its own host decides. Credentials go on to the same origin
        only (as aiohttp sends them)."""
        target, text = URL(url), url
        for _ in range(MAX_REDIRECTS + 1):
            tls = contexts[1] if self.settings.trusted_hosts and self.settings.trusts(text) else contexts[0]
            auth = await self._netrc_auth(target)
            sent = headers if auth is None else {**headers, "Authorization": auth}
            via = {} if self._proxy is not None else dict(zip(("proxy", "proxy_auth"), _environment_proxy(target)))
            response = await session.get(target, headers=sent, ssl=tls, allow_redirects=False, **via)
            location = response.headers.get("Location")
            if response.status not in _REDIRECTS or location is None:
                return response
            response.release()
            try:
                moved = target.join(URL(location))
            except ValueError:
                raise _Unreachable(f"request to {url} failed: redirected to {location!r}, which is no URL") from None
            if moved.scheme not in ("http", "https") or not moved.host:
                raise _Unreachable(f"request to {url} failed: redirected to {location!r}, which is not an http or "
                                   "https URL") from None
            if moved.user is None and moved.origin() == target.origin() and target.user is not None:
                moved = moved.with_user(target.user).with_password(target.password)
            target, text = moved, str(moved)
        raise _Unreachable(f"request to {url} failed: more than {MAX_REDIRECTS} redirects")

    async def _netrc_auth(self, target: URL) -> str | None:
        """The credentials that the .netrc file holds for the URL's host, as
        pip sends them to a host whose URL carries none, with or without a
        proxy (pip reads the file itself, not through its HTTP library's
        environment, which its proxy setting turns off). Read in a thread,
        again whenever the file changes."""
        if target.user is not None or target.password is not None or not target.host:
            return None
        path = _netrc_file()
        if path is None:
            return None
        try:
            stat = os.stat(path)
            stamp = (path, stat.st_mtime_ns, stat.st_size)
        except OSError:
            return None
        if self._netrc is None or self._netrc[0] != stamp:
            self._netrc = (stamp, await asyncio.to_thread(_netrc_entries, path))
        entries = self._netrc[1]
        # pip finds a host by its ASCII form (an internationalised name as
        # "xn--..."), however the URL writes it, never by the decoded name.
        found = entries.authenticators(target.raw_host) if entries is not None else None
        if not found:
            return None
        login, account, password = found
        pair = f"{login or account or ''}:{password or ''}"
        try:  # as pip's HTTP library encodes them, else in UTF-8
            raw = pair.encode("latin-1")
        except UnicodeEncodeError:
            raw = pair.encode("utf-8")
        return "Basic " + base64.b64encode(raw).decode("ascii")

    @staticmethod
    async def _body(response: aiohttp.ClientResponse, url: str, limit: int, partial_limit: int,
                    byte_range: tuple[int, int] | None, what: str) -> tuple[int, str, str, bytes]:
        if response.status not in (200, 206):
            return response.status, "", "", b""
        bound = partial_limit if response.status == 206 else limit
        if byte_range is not None and response.status == 200:
            too_large = (f"{what}: the server ignores range requests and the file is larger than "
                         f"{limit} bytes")
        else:
            too_large = f"{what + ': ' if what else ''}{url} is larger than {bound} bytes"
        if response.content_length is not None and response.content_length > bound:
            raise PackageIndexError(too_large)
        body = bytearray()
        async for chunk in response.content.iter_chunked(65536):
            body += chunk
            if len(body) > bound:
                raise PackageIndexError(too_large)
        return (response.status, response.content_type, response.headers.get("Content-Range", ""),
                bytes(body))

    def _via(self) -> str:
        return f" through the proxy {self._proxy}" if self._proxy is not None else ""

    async def _get(self, url: str, accept: str, limit: int) -> tuple[int, str, bytes]:
        status, content_type, _, body = await self._request(url, limit, accept)
        return status, content_type, body

    @staticmethod
    def _read_local(path: str, limit: int) -> bytes | None:
        """A local file's bytes (None when it does not exist), at most `limit`."""
        try:
            with open(path, "rb") as f:
                data = f.read(limit + 1)
        except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
            return None
        except OSError as e:
            raise PackageIndexError(f"cannot read {path}: {e}") from None
        if len(data) > limit:
            raise PackageIndexError(f"{path} is larger than {limit} bytes")
        return data

    # -- pages --------------------------------------------------------------

    async def _index_page(self, base: str, project: str) -> tuple[list, list | None] | None:
        url = urljoin(base, project + "/")
        if url.startswith("file:"):
            root = _local_path(base)
            if not os.path.isdir(root):
                self._warn_missing(base)
                return None
            path = os.path.join(_local_path(url), "index.html")
            body = await asyncio.to_thread(self._read_local, path, MAX_PAGE_BYTES)
            if body is None:
                return None
            return await self._off_loop(len(body), _html_page, body, Path(path).as_uri(), over=PAGE_THREAD_OVER, one_at_a_time=True)
        if self._insecure(base):
            return None
        status, content_type, body = await self._get(url, PAGE_ACCEPT, MAX_PAGE_BYTES)
        if status == 404:
            return None
        if status != 200:
            raise _Unreachable(f"package index answered {status}{_reason(status)} for {url}")
        if content_type in (SIMPLE_JSON, "application/json"):
            return await self._off_loop(len(body), _json_page, body, url, over=PAGE_THREAD_OVER, one_at_a_time=True)
        if content_type in (SIMPLE_HTML, "text/html"):
            return await self._off_loop(len(body), _html_page, body, url, over=PAGE_THREAD_OVER, one_at_a_time=True)
        raise PackageIndexError(f"package index sent {content_type or 'no type'} for {url}, not a simple page")

    async def _fetch_links(self, location: str) -> list:
        """Every file a find-links location lists (a folder, an HTML file or page)."""
        if location.startswith("file:"):
            path = _local_path(location)
            if os.path.isdir(path):
                return await asyncio.to_thread(_folder_listing, path, location)
            body = await asyncio.to_thread(self._read_local, path, MAX_PAGE_BYTES)
            if body is None:
                self._warn_missing(location)
                return [], None, location, 0
            return await self._off_loop(len(body), _html_page, body, location, over=PAGE_THREAD_OVER, one_at_a_time=True)
        if self._insecure(location):
            return [], None, location, 0
        status, content_type, body = await self._get(location, "text/html", MAX_PAGE_BYTES)
        if status != 200:
            raise _Unreachable(f"find-links location answered {status}{_reason(status)} for {location}")
        return await self._off_loop(len(body), _html_page, body, location, over=PAGE_THREAD_OVER, one_at_a_time=True)

    def _page_slots(self) -> asyncio.Semaphore:
        """Held by each page fetch: at most MAX_PAGE_FETCHES in flight."""
        loop = asyncio.get_running_loop()
        if self._slots is None or self._slots[0] is not loop:
            self._slots = (loop, asyncio.Semaphore(MAX_PAGE_FETCHES))
        return self._slots[1]

    async def _fetch_page(self, project: str) -> "Project | None":
        check_name(project)
        async with self._page_slots():
            return await self._fetch_page_now(project)

    async def _fetch_page_now(self, project: str) -> "Project | None":
        async def links(location):
            return await self._links.get(location, lambda: self._fetch_links(location))

        found = await asyncio.gather(*(self._index_page(base, project) for base in self.index_urls),
                                     *(links(location) for location in self.find_links), return_exceptions=True)
        # A source that cannot be reached, refuses (401, 403), fails or sends
        # what is no page is skipped with a warning, as pip does; the others
        # answer. Only when none does is it the answer, with each reason.
        for answer in found:
            if isinstance(answer, BaseException) and not isinstance(answer, PackageIndexError):
                raise answer
        failed = [answer for answer in found if isinstance(answer, PackageIndexError)]
        if failed and len(failed) == len(found):
            if len(failed) == 1:
                raise failed[0]
            raise PackageIndexError(f"no package source answered for {project}: "
                                    + "; ".join(str(e) for e in failed))
        for error in failed:
            logger.warning(f"Skipping a package source for {project}: {error}")
        found = [None if isinstance(answer, BaseException) else answer for answer in found]
        sources = [s for s in found if s is not None]
        page = await self._off_loop(sum(source[3] for source in sources), _project, sources, project,
                                    over=PAGE_THREAD_OVER, one_at_a_time=True)
        if not page.files and all(s is None for s in found[:len(self.index_urls)]):
            return None
        return page

    async def _page(self, package_name: str) -> "Project | None":
        check_name(package_name)
        project = normalize_name(package_name)
        return await self._pages.get(project, lambda: self._fetch_page(project))

    def _start_page(self, package_name: str) -> None:
        self._queue_pages([normalize_name(package_name)], asyncio.current_task())

    # -- metadata -----------------------------------------------------------

    async def _fetch_metadata(self, package_name: str, version: str) -> tuple[bytes, str]:
        """(metadata bytes, "metadata" | "wheel" | "sdist") of one release."""
        page = await self._page(package_name)
        if page is None:
            raise PackageIndexError(f"package {package_name} is not on the index")
        release = f"{package_name}=={version}"
        files = await self._release_files(page, version)
        files = await self._off_loop(len(files), _metadata_candidates, files, over=MANY_ITEMS)
        if not files:
            raise PackageIndexError(f"no file of {release} on the index")
        failures: list[PackageIndexError] = []

        async def attempt(read, file):
            # A file that cannot be read (a wrong size, over the cap, a broken
            # archive) leaves the others of the release to try.
            try:
                return await read(file, release)
            except PackageIndexError as e:
                failures.append(e)
                logger.debug(f"Trying the next file of {release}: {e}")
                return None

        # An advertised metadata file that is there but cannot be used (a
        # server error, a hash that does not match) fails the release.
        for file in [f for f in files if f.metadata is not None]:
            body = await self._metadata_file(file, release)
            if body is not None:
                return body, "metadata"
        for file in [f for f in files if f.kind == "wheel" and (f.rank >= 0 or f.pure)]:
            body = await attempt(self._wheel_metadata, file)
            if body is not None:
                return body, "wheel"
        others = [f for f in files if f.kind == "wheel" and f.rank < 0 and not f.pure]
        unstated = None  # a source archive that does not state its requirements
        for file in [f for f in files if f.kind == "sdist"]:
            body = await attempt(self._sdist_metadata, file)
            if body is None:
                continue
            if await self._off_loop(len(body), _sdist_requirements_problem, body, release,
                                    over=PAGE_THREAD_OVER) is None:
                return body, "sdist"
            unstated = unstated or body
        # Built for other interpreters only, and no source archive that
        # states its requirements: a wheel's, which say the same but for
        # the rare package whose build chooses them per platform.
        for file in others:
            body = await attempt(self._wheel_metadata, file)
            if body is not None:
                return body, "wheel"
        if failures:
            raise failures[0]
        if unstated is not None:
            return unstated, "sdist"  # its reader says why its requirements are not known
        raise PackageIndexError(f"no wheel for this interpreter and no source archive of {release} on the index")

    async def _metadata_file(self, file: IndexFile, release: str) -> bytes | None:
        filename, url, sha = file.filename, _file_url(file) + ".metadata", file.metadata
        path = _local_file(file, url)
        if path is not None:
            body = await asyncio.to_thread(self._read_local, path, MAX_METADATA_BYTES)
            if body is None:
                return None
        else:
            status, _, body = await self._get(url, "*/*", MAX_METADATA_BYTES)
            if status == 404:
                return None  # advertised but not there: read the files themselves
            if status != 200:
                raise PackageIndexError(f"package index answered {status} for {url}")
        if sha and await self._off_loop(len(body), _sha256, body) != sha:
            raise PackageIndexError(f"metadata of {filename} does not match its sha256 hash")
        return body

    async def _wheel_metadata(self, file: IndexFile, release: str) -> bytes:
        filename, url, size = file.filename, _file_url(file), file.size
        what = f"the wheel {filename} of {release}"
        path = _local_file(file, url)
        if path is not None:
            return await asyncio.to_thread(self._local_wheel_metadata, path, what)
        first = (max(0, size - TAIL_BYTES), size - 1) if size > 0 else (-TAIL_BYTES, 0)
        status, _, content_range, body = await self._range(url, first, TAIL_BYTES, what)
        if status == 200:  # the server ignores ranges: the whole wheel, up to the cap
            return await self._off_loop(len(body), self._whole_wheel_metadata, body, what)
        start, total = content_range
        ranged = RangedFile(total)
        ranged.add(start, body)
        fetched = len(body)
        for _ in range(MAX_RANGE_ROUNDS):
            try:
                return await self._off_loop(ranged.held(), self._ranged_wheel_metadata, ranged, what,
                                            one_at_a_time=True)
            except MissingRange as missing:
                begin, end = missing.start, missing.end
            if end - begin > MAX_DIRECTORY_BYTES or fetched > 2 * MAX_DIRECTORY_BYTES + MAX_METADATA_BYTES:
                raise PackageIndexError(f"{what}: its zip directory asks for more than {MAX_DIRECTORY_BYTES} "
                                        "bytes at once")
            status, _, content_range, body = await self._range(url, (begin, end - 1), end - begin, what)
            if status != 206 or content_range[1] != total:
                raise PackageIndexError(f"{what}: the server answered a range request inconsistently")
            ranged.add(content_range[0], body)
            fetched += len(body)
        raise PackageIndexError(f"{what}: its zip directory still wants more after {MAX_RANGE_ROUNDS} requests")

    async def _range(self, url: str, byte_range: tuple[int, int], length: int, what: str):
        """(status, content type, (start, total) for 206, body) of one range request."""
        status, content_type, content_range, body = await self._request(
            url, MAX_WHEEL_BYTES, byte_range=byte_range, what=what)
        if status == 200:
            return status, content_type, None, body
        if status != 206:
            raise PackageIndexError(f"{what}: the server answered {status} for {url}")
        match = _CONTENT_RANGE.match(content_range)
        if match is None:
            raise PackageIndexError(f"{what}: the server sent a partial answer without a usable Content-Range "
                                    f"({content_range!r})")
        start, last, total = (int(g) for g in match.groups())
        if last < start or last >= total or len(body) != last - start + 1 or len(body) > length:
            raise PackageIndexError(f"{what}: the server's partial answer does not match its Content-Range "
                                    f"{content_range!r}")
        return status, content_type, (start, total), body

    async def _release_files(self, page: Project, version: str) -> tuple[IndexFile, ...]:
        """The files of the version as spelled, else of an equal version
        spelled otherwise (1.0 for 1.0.0)."""
        found = page.files.get(version)
        if found is None:
            by_value = page._by_value
            if by_value is None:
                by_value = await self._off_loop(len(page.files), page.by_value, over=MANY_ITEMS)
            found = _lookup_by_value(by_value, version)
        return await self._off_loop(len(found), _records, found, over=MANY_ITEMS)

    async def _off_loop(self, size: int, work, *args, over: int = THREAD_OVER_BYTES, one_at_a_time: bool = False):
        """Runs work on the loop at once when it is small (`size` at most
        `over`), else in a thread; the reading of a whole page, archive or
        metadata file (`one_at_a_time`) one such work at a time (_cpu). A
        small answer never waits behind large ones, and the loop shares the
        interpreter with one such worker, not with a thread per large page."""
        if size <= over:
            return work(*args)
        if not one_at_a_time:
            return await asyncio.to_thread(work, *args)
        async with self._cpu():
            return await asyncio.to_thread(work, *args)

    @staticmethod
    def _ranged_wheel_metadata(ranged: RangedFile, what: str) -> bytes:
        try:
            archive = open_zip(ranged, what)
            info = wheel_metadata_member(archive, what)
            if info.header_offset < 0 or info.header_offset + info.compress_size > ranged.size:
                raise ArchiveError(f"{what}: the directory places {info.filename} beyond the end of the file")
            # The member with its local header, in one range.
            begin = info.header_offset
            end = min(ranged.size, begin + 30 + len(info.orig_filename.encode()) + HEADER_SLACK
                      + info.compress_size)
            try:
                ranged.seek(begin)
                ranged.read(end - begin)
            except MissingRange:
                raise MissingRange(begin, end) from None
            return read_member(archive, info, MAX_METADATA_BYTES, what)
        except ArchiveError as e:
            raise PackageIndexError(str(e) if what in str(e) else f"{what}: {e}") from None

    @staticmethod
    def _whole_wheel_metadata(data: bytes, what: str) -> bytes:
        import io
        try:
            archive = open_zip(io.BytesIO(data), what)
            return read_member(archive, wheel_metadata_member(archive, what), MAX_METADATA_BYTES, what)
        except ArchiveError as e:
            raise PackageIndexError(str(e) if what in str(e) else f"{what}: {e}") from None

    @classmethod
    def _local_wheel_metadata(cls, path: str, what: str) -> bytes:
        try:
            with open(path, "rb") as f:
                archive = open_zip(f, what)
                return read_member(archive, wheel_metadata_member(archive, what), MAX_METADATA_BYTES, what)
        except ArchiveError as e:
            raise PackageIndexError(str(e) if what in str(e) else f"{what}: {e}") from None
        except OSError as e:
            raise PackageIndexError(f"{what}: {e}") from None

    async def _sdist_metadata(self, file: IndexFile, release: str) -> bytes:
        filename, url = file.filename, _file_url(file)
        path = _local_file(file, url)
        if path is not None:
            data = await asyncio.to_thread(self._read_local, path, MAX_SDIST_BYTES)
            if data is None:
                raise PackageIndexError(f"the source archive {filename} of {release} is not there")
        else:
            status, _, data = await self._get(url, "*/*", MAX_SDIST_BYTES)
            if status != 200:
                raise PackageIndexError(f"package index answered {status} for {url}")
        try:
            async with self._cpu():  # unpacking is work like any other archive's: one at a time
                return await asyncio.to_thread(sdist_metadata, data, filename, MAX_METADATA_BYTES,
                                               MAX_UNPACKED_BYTES)
        except ArchiveError as e:
            raise PackageIndexError(f"the source archive of {release}: {e}") from None

    async def _release_metadata(self, package_name: str, version: str) -> tuple[bytes, str]:
        check_name(package_name)
        key = (normalize_name(package_name), version)
        return await self._metadata.get(key, lambda: self._fetch_metadata(package_name, version))

    async def metadata(self, package_name: str, version: str) -> email.message.Message:
        """The core metadata of package_name==version, as read (headers only)."""
        body, _ = await self._release_metadata(package_name, version)
        return await self._off_loop(len(body), email.parser.BytesHeaderParser().parsebytes, body,
                                    over=PAGE_THREAD_OVER)

    # -- What the planner asks ----------------------------------------------

    async def get_versions(self, package_name: str) -> list[str] | None:
        """Installable version texts of the package, or None if unknown."""
        page = await self._page(package_name)
        return None if page is None else list(page.versions)

    async def get_yanked_versions(self, package_name: str) -> list[str] | None:
        """Version texts of the releases that get_versions leaves out only
        because every file of theirs is yanked, in the index's order; None if
        no source knows the package. Only a specifier that pins one exactly
        may choose it."""
        page = await self._page(package_name)
        return None if page is None else list(page.yanked)

    async def get_dependencies(self, package_name: str, version: str) -> list[dict]:
        """The requirements of package_name==version (see the module's text)."""
        check_name(package_name)
        requirements = await self._requirements.get(
            (normalize_name(package_name), version), lambda: self._fetch_requirements(package_name, version))
        self._start_requirement_pages(requirements)
        return await self._off_loop(len(requirements), _requirement_entries, requirements, over=MANY_ITEMS)

    def _start_requirement_pages(self, requirements: tuple) -> None:
        # Their pages come next, as the planner chooses their versions.
        self._start_pages_for(_base_requirements, requirements)

    def prefetch_versions(self, package_name: str, version_spec: str, extras=None) -> None:
        """Starts fetching the page of a package whose version the planner is
        about to choose for the specifier (unless this interpreter's own
        installation meets it, when no page is needed); nothing happens
        without a running event loop or for arguments that are not texts.
        Never raises."""
        if not valid_name(package_name) or type(version_spec) is not str:
            return
        try:
            asyncio.get_running_loop()
            if not self.check_specifier_in_dist(package_name, version_spec, extras):
                self._start_page(package_name)
        except Exception:  # a hint: whatever fails here fails again, and is reported, when asked for
            return

    def prefetch_dependencies(self, package_name: str, version: str, extras=None) -> None:
        """Starts fetching the release's requirements, for a later
        get_dependencies, and once they are known the pages of those that the
        extras (a list of texts) add; nothing happens without a running event
        loop or for arguments that are not texts. Never raises."""
        if not valid_name(package_name) or type(version) is not str:
            return
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            return
        key = (normalize_name(package_name), version)
        task = self._requirements.start(key, lambda: self._fetch_requirements(package_name, version))
        wanted = {e for e in extras if type(e) is str} if type(extras) is list else set()
        if not wanted:
            return
        hinter = asyncio.current_task()
        if task is None:
            self._start_pages_for(_extra_requirements, self._requirements._done[key][1], wanted, hinter=hinter)
        else:
            task.add_done_callback(lambda done: None if done.cancelled() or done.exception() is not None
                                   else self._start_pages_for(_extra_requirements, done.result(), wanted,
                                                              hinter=hinter))

    def _start_pages_for(self, pick, requirements: tuple, *args, hinter: Any = _CURRENT) -> None:
        """Starts the pages of the requirements that `pick(requirements,
        *args)` names, as (name, specifier, extras), but for those this
        interpreter's installation serves. A long list is worked through in
        a thread; the pages start when it is done."""
        if hinter is _CURRENT:
            hinter = asyncio.current_task()
        if len(requirements) <= MANY_ITEMS:
            self._queue_pages(self._wanted_pages(pick(requirements, *args)), hinter)
            return
        task = asyncio.ensure_future(asyncio.to_thread(lambda: self._wanted_pages(pick(requirements, *args))))
        self._background.add(task)

        def done(task):
            self._background.discard(task)
            if not task.cancelled() and task.exception() is None:
                self._queue_pages(task.result(), hinter)
        task.add_done_callback(done)

    def _wanted_pages(self, requirements: list) -> list[str]:
        """The projects (normalised names) whose pages the requirements need."""
        wanted: dict[str, None] = {}
        for name, spec, needed in dict.fromkeys(requirements):
            try:
                if not self.check_specifier_in_dist(name, spec, list(needed)):
                    wanted.setdefault(normalize_name(name))
            except Exception:  # a hint: what fails here fails again when the planner asks
                continue
        return list(wanted)

    def _queue_pages(self, projects: list[str], hinter) -> None:
        """Starts the pages' fetches while fewer than MAX_PAGE_FETCHES hinted
        ones run; the others wait, and start one by one as those end (or
        never, once the task that gave the hint has ended)."""
        for i, project in enumerate(projects):
            if not self._hint_room():
                waiting = self._waiting
                for rest in projects[i:]:
                    waiting.setdefault(rest, hinter)
                return
            self._start_hinted(project, hinter)

    def _hint_room(self) -> bool:
        if len(self._hinted) < MAX_PAGE_FETCHES:
            return True
        loop = asyncio.get_running_loop()  # fetches left on another loop never end here
        self._hinted = {t for t in self._hinted if t.get_loop() is loop and not t.done()}
        return len(self._hinted) < MAX_PAGE_FETCHES

    def _start_hinted(self, project: str, hinter) -> None:
        pending = self._pages._pending.get(project)
        if pending is not None and not pending.done() and pending.get_loop() is asyncio.get_running_loop():
            return  # in flight already
        task = self._pages.start(project, lambda: self._fetch_page(project), hinter)
        if task is not None and not task.done():
            self._hinted.add(task)
            task.add_done_callback(self._hint_ended)

    def _hint_ended(self, task) -> None:
        self._hinted.discard(task)
        waiting = self._waiting
        try:
            while waiting and self._hint_room():
                project = next(iter(waiting))
                hinter = waiting.pop(project)
                if hinter is None or not hinter.done():
                    self._start_hinted(project, hinter)
        except RuntimeError:  # the loop is gone
            waiting.clear()

    async def _fetch_requirements(self, package_name: str, version: str) -> tuple:
        body, origin = await self._release_metadata(package_name, version)
        return await self._off_loop(len(body), _requirements, body, origin, f"{package_name}=={version}",
                                    over=PAGE_THREAD_OVER, one_at_a_time=True)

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
