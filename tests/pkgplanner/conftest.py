"""Fixtures of the planner tests: a generated index on 127.0.0.1 and
planners whose index client asks it."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from index_server import IndexServer  # noqa: E402

from qelvora_master.business_layer import pkgplanner  # noqa: E402
from qelvora_master.business_layer.packages.package_cache import PackageCache  # noqa: E402


@pytest.fixture
def index():
    server = IndexServer().start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
async def make_planner(index):
    """make_planner(package_cache=None): a PkgPlanner asking `index`; every
    client made is closed at the end of the test."""
    planners = []

    def make(package_cache=None, **settings):
        planner = pkgplanner.PkgPlanner({"package_index_url": index.url, **settings}, package_cache)
        planners.append(planner)
        return planner

    yield make
    for planner in planners:
        await planner.client.aclose()


@pytest.fixture
def cache(tmp_path):
    return PackageCache(tmp_path / "cache")


@pytest.fixture(autouse=True)
def _offline_pip(isolated_pip_configuration):
    pass
