"""Reading one metadata file out of a distribution archive, every byte bounded.

- ``RangedFile``: a read-only file of a known size of which only some byte
  ranges are at hand; reading outside them raises ``MissingRange`` naming the
  bytes wanted, so that a zip reader can be run over a remote file and be
  given the ranges it asks for, fetched one request at a time.
- ``wheel_metadata(archive, ...)``: the ``*.dist-info/METADATA`` member of a
  wheel.
- ``sdist_metadata(data, filename, ...)``: the top-level ``PKG-INFO`` of a
  source archive (.tar.gz, .tar.bz2, .tar.xz, .tgz or .zip).

Each member is checked against its directory entry (name, compressed and
uncompressed sizes, CRC); an archive that lies or cannot be read raises
``ArchiveError`` with the reason.
"""

from __future__ import annotations

import bz2
import gzip
import io
import lzma
import tarfile
import zipfile
import zlib

MAX_TAR_MEMBERS = 100_000  # members of a source archive read in search of its PKG-INFO


class ArchiveError(Exception):
    """The archive cannot be read or does not hold what it should."""


class MissingRange(Exception):
    """The reader wants bytes [start, end) that are not at hand."""

    def __init__(self, start: int, end: int):
        super().__init__(f"bytes {start}-{end} are not at hand")
        self.start = start
        self.end = end


class RangedFile(io.RawIOBase):
    """A file of `size` bytes of which the ranges given to ``add`` are known."""

    def __init__(self, size: int):
        super().__init__()
        self.size = size
        self.pos = 0
        self.pieces: list[tuple[int, bytes]] = []  # sorted, neither overlapping nor touching

    def add(self, start: int, data: bytes) -> None:
        pieces = sorted([*self.pieces, (start, bytes(data))])
        merged: list[tuple[int, bytes]] = []
        for begin, chunk in pieces:
            if merged and begin <= merged[-1][0] + len(merged[-1][1]):
                first, held = merged[-1]
                tail = chunk[first + len(held) - begin:]
                merged[-1] = (first, held + tail)
            else:
                merged.append((begin, chunk))
        self.pieces = merged

    def held(self) -> int:
        return sum(len(chunk) for _, chunk in self.pieces)

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self.pos

    def seek(self, offset: int, whence: int = 0) -> int:
        base = {0: 0, 1: self.pos, 2: self.size}[whence]
        if base + offset < 0:
            raise OSError("seek before the start of the file")
        self.pos = base + offset
        return self.pos

    def read(self, n: int = -1) -> bytes:
        if n is None or n < 0:
            n = self.size - self.pos
        end = min(self.pos + n, self.size)
        if end <= self.pos:
            return b""
        for begin, chunk in self.pieces:
            if begin <= self.pos and end <= begin + len(chunk):
                out = chunk[self.pos - begin:end - begin]
                self.pos = end
                return out
        raise MissingRange(self.pos, end)

    def readinto(self, buffer) -> int:  # pragma: no cover - zipfile calls read()
        data = self.read(len(buffer))
        buffer[:len(data)] = data
        return len(data)


_ZIP_METHODS = {zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED}


def _read_zip_member(archive: zipfile.ZipFile, info: zipfile.ZipInfo, limit: int) -> bytes:
    if info.compress_type not in _ZIP_METHODS:
        raise ArchiveError(f"{info.filename} is compressed with method {info.compress_type}, "
                           "not stored or deflated")
    if info.file_size > limit or info.compress_size > limit:
        raise ArchiveError(f"{info.filename} is larger than {limit} bytes")
    with archive.open(info) as member:
        data = member.read(info.file_size + 1)
    if len(data) != info.file_size:
        raise ArchiveError(f"{info.filename} holds {len(data)} bytes, its directory entry says {info.file_size}")
    return data


def _zip_errors(work, what: str):
    try:
        return work()
    except (ArchiveError, MissingRange):
        raise
    except (zipfile.BadZipFile, zlib.error, EOFError, ValueError, OSError, OverflowError, NotImplementedError,
            KeyError, IndexError, UnicodeDecodeError, RuntimeError) as e:
        raise ArchiveError(f"{what} is not a readable zip archive: {e}") from None


def open_zip(source, what: str) -> zipfile.ZipFile:
    """A zip reader over `source` (a file object); MissingRange passes through."""
    return _zip_errors(lambda: zipfile.ZipFile(source), what)


def wheel_metadata_member(archive: zipfile.ZipFile, what: str) -> zipfile.ZipInfo:
    """The one top-level ``*.dist-info/METADATA`` entry of a wheel."""
    found = [info for info in archive.infolist()
             if info.filename.count("/") == 1 and info.filename.endswith(".dist-info/METADATA")]
    if len(found) != 1:
        raise ArchiveError(f"{what} has {len(found)} .dist-info/METADATA files, not one")
    return found[0]


def read_member(archive: zipfile.ZipFile, info: zipfile.ZipInfo, limit: int, what: str) -> bytes:
    """The checked bytes of one member; MissingRange passes through."""
    return _zip_errors(lambda: _read_zip_member(archive, info, limit), what)


class _Bounded(io.RawIOBase):
    """Passes reads through until `limit` bytes have been read, then refuses."""

    def __init__(self, inner, limit: int, what: str):
        super().__init__()
        self.inner, self.left, self.what, self.limit = inner, limit, what, limit

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        data = self.inner.read(min(len(buffer), self.left + 1))
        if len(data) > self.left:
            raise ArchiveError(f"{self.what} unpacks to more than {self.limit} bytes")
        self.left -= len(data)
        buffer[:len(data)] = data
        return len(data)


def sdist_metadata(data: bytes, filename: str, limit: int, unpacked_limit: int,
                   max_members: int = MAX_TAR_MEMBERS) -> bytes:
    """The top-level PKG-INFO (``<name>-<version>/PKG-INFO``) of a source
    archive. A tar archive is read up to its first such member, and at most
    `max_members` members, none of them kept once passed."""
    if filename.endswith(".zip"):
        def work():
            archive = zipfile.ZipFile(io.BytesIO(data))
            found = [i for i in archive.infolist() if i.filename.count("/") == 1 and i.filename.endswith("/PKG-INFO")]
            if len(found) != 1:
                raise ArchiveError(f"{filename} has {len(found)} top-level PKG-INFO files, not one")
            return _read_zip_member(archive, found[0], limit)
        return _zip_errors(work, filename)
    def gunzip(raw):
        return gzip.GzipFile(fileobj=raw)
    openers = {".tar.gz": gunzip, ".tgz": gunzip, ".tar.bz2": bz2.BZ2File, ".tar.xz": lzma.LZMAFile}
    opener = next((o for suffix, o in openers.items() if filename.endswith(suffix)), None)
    if opener is None:
        raise ArchiveError(f"{filename} is not a source archive this reader knows")
    stream = io.BufferedReader(_Bounded(opener(io.BytesIO(data)), unpacked_limit, filename))
    try:
        with tarfile.open(fileobj=stream, mode="r|") as archive:
            for count in range(max_members + 1):
                member = archive.next()
                if member is None:
                    break
                if count == max_members:
                    raise ArchiveError(f"{filename} has more than {max_members} members before its PKG-INFO")
                archive.members.clear()  # tarfile keeps every member it has read; none is needed again
                parts = member.name.split("/")
                if len(parts) == 2 and parts[1] == "PKG-INFO" and parts[0] not in ("", ".", ".."):
                    if not member.isfile():
                        raise ArchiveError(f"PKG-INFO of {filename} is not a file")
                    if member.size > limit:
                        raise ArchiveError(f"PKG-INFO of {filename} is larger than {limit} bytes")
                    body = archive.extractfile(member).read()
                    if len(body) != member.size:
                        raise ArchiveError(f"PKG-INFO of {filename} is cut short")
                    return body
    except ArchiveError:
        raise
    except (tarfile.TarError, EOFError, OSError, zlib.error, lzma.LZMAError, ValueError, UnicodeDecodeError) as e:
        raise ArchiveError(f"{filename} is not a readable source archive: {e}") from None
    raise ArchiveError(f"{filename} has no top-level PKG-INFO")
