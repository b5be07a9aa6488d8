"""Seeded, bounded fuzz of the archive reader that takes dependencies out of
wheels and source archives fetched from an index: damaged bytes give the
metadata or an ArchiveError, never another exception or a hang."""
import io
import random
import tarfile
import zipfile

import pytest

from qelvora_master.business_layer.packages.archives import (ArchiveError, RangedFile, open_zip, read_member,
                                                              sdist_metadata, wheel_metadata_member)

pytestmark = pytest.mark.python_only  # the archive readers are Python

METADATA = b"Metadata-Version: 2.2\nName: demo\nVersion: 1.0\nRequires-Dist: other>=1\n"
LIMIT = 1 << 20


def wheel(compression):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        archive.writestr("demo/__init__.py", "x = 1\n" * 50)
        archive.writestr("demo-1.0.dist-info/METADATA", METADATA * 3)
        archive.writestr("demo-1.0.dist-info/RECORD", "")
    return buffer.getvalue()


def sdist(mode):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode=mode) as archive:
        for name, body in (("demo-1.0/PKG-INFO", METADATA), ("demo-1.0/setup.py", b"raise SystemExit\n" * 20)):
            info = tarfile.TarInfo(name)
            info.size = len(body)
            archive.addfile(info, io.BytesIO(body))
    return buffer.getvalue()


def damaged(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        action = rng.random()
        at = rng.randrange(len(data))
        if action < 0.6:
            data[at] = rng.randrange(256)
        elif action < 0.8:
            del data[at:at + rng.randint(1, 64)]
        else:
            data[at:at] = rng.randbytes(rng.randint(1, 64))
    return bytes(data)


def read_wheel(data, ranged):
    source = io.BytesIO(data)
    if ranged:
        source = RangedFile(len(data))
        source.add(0, data)
    archive = open_zip(source, "demo-1.0-py3-none-any.whl")
    info = wheel_metadata_member(archive, "demo-1.0-py3-none-any.whl")
    return read_member(archive, info, LIMIT, "demo-1.0-py3-none-any.whl")


@pytest.mark.parametrize("compression", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
@pytest.mark.parametrize("ranged", [False, True])
def test_damaged_wheels(compression, ranged):
    good = wheel(compression)
    assert read_wheel(good, ranged) == METADATA * 3
    rng = random.Random(f"wheel-{compression}-{ranged}")
    outcomes = {"read": 0, "refused": 0}
    for _ in range(1500):
        try:
            body = read_wheel(damaged(good, rng), ranged)
        except ArchiveError:
            outcomes["refused"] += 1
        else:
            assert isinstance(body, bytes) and len(body) <= LIMIT
            outcomes["read"] += 1
    assert outcomes["refused"] > 0


@pytest.mark.parametrize("filename, mode", [("demo-1.0.tar.gz", "w:gz"), ("demo-1.0.tar.bz2", "w:bz2"),
                                            ("demo-1.0.tar.xz", "w:xz")])
def test_damaged_source_archives(filename, mode):
    good = sdist(mode)
    assert sdist_metadata(good, filename, LIMIT, LIMIT) == METADATA
    rng = random.Random(filename)
    for _ in range(600):
        try:
            body = sdist_metadata(damaged(good, rng), filename, LIMIT, LIMIT)
        except ArchiveError:
            continue
        assert isinstance(body, bytes) and len(body) <= LIMIT
