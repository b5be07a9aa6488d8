"""Package queries: versions, extras and information, answered to the asking IDE connection."""
from __future__ import annotations

import logging

import pytest

LOGGER = "qelvora_master.business_layer.packages.handlers"
IDE = "ide-1"


async def ask(w, kind, **fields):
    handler = getattr(w.h, f"handle_get_package_{kind}_request")
    await handler(IDE, {"type": f"get_package_{kind}_request", **fields})
    await w.settle(timeout=30)
    return w.ide.messages[-1] if w.ide.messages else None


@pytest.fixture
def queries(wired, package_manager):
    wired.h.init_handlers(wired.manager, package_manager, None)
    return wired


async def test_versions(queries):
    reply = await ask(queries, "versions", package_name="tinypkg", request_id="r1")
    assert list(reply.items()) == [("type", "get_package_versions_response"), ("package_name", "tinypkg"),
                                   ("versions", ["2.0rc1", "1.2", "1.0"]), ("request_id", "r1")]
    reply = await ask(queries, "versions", package_name="nothing-here", request_id="r2")
    assert list(reply.items()) == [("type", "get_package_versions_response"), ("package_name", "nothing-here"),
                                   ("versions", []), ("error", "Package 'nothing-here' was not found"),
                                   ("request_id", "r2")]


@pytest.mark.parametrize("fields, version, extras", [
    ({"version": "1.2"}, "1.2", ["fast", "docs"]),
    ({"version": "1.0"}, "1.0", []),
    ({}, "1.2", ["fast", "docs"]),  # no version: the latest final release
    ({"version": ""}, "1.2", ["fast", "docs"]),
])
async def test_extras(queries, fields, version, extras):
    reply = await ask(queries, "extras", package_name="tinypkg", request_id="r", **fields)
    assert list(reply.items()) == [("type", "get_package_extras_response"), ("package_name", "tinypkg"),
                                   ("version", version), ("extras", extras), ("request_id", "r")]


@pytest.mark.parametrize("fields, version", [({}, ""), ({"version": "9.9"}, "9.9")])
async def test_extras_failure(queries, caplog, fields, version):
    reply = await ask(queries, "extras", package_name="tinypkg" if fields else "nothing-here", request_id="r",
                      **fields)
    assert list(reply) == ["type", "package_name", "version", "extras", "error", "request_id"]
    assert (reply["version"], reply["extras"]) == (version, [])
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        f"Error querying package extras for {reply['package_name']}: {reply['error']}"]


async def test_info_forms(queries, tmp_path):
    reply = await ask(queries, "info", package_name="TinyPkg", request_id="r1")
    assert list(reply.items()) == [("type", "get_package_info_response"), ("package_name", "TinyPkg"),
                                   ("request_id", "r1"), ("name", "tinypkg"), ("latest_version", "1.2"),
                                   ("summary", "A tiny package, newer")]
    reply = await ask(queries, "info", package_name="nothing-here", request_id="r2")
    assert list(reply.items()) == [("type", "get_package_info_response"), ("package_name", "nothing-here"),
                                   ("request_id", "r2"), ("error", "Package 'nothing-here' was not found")]
    # An index that cannot be reached is a failure of the query.
    from qelvora_master.business_layer.package_manager import PackageManager
    unreachable = PackageManager({"packages_dir": str(tmp_path), "index_url": "http://127.0.0.1:9/simple",
                                  "query_timeout": 5})
    queries.h.init_handlers(queries.manager, unreachable, None)
    reply = await ask(queries, "info", package_name="tinypkg", request_id="r3")
    assert list(reply) == ["type", "package_name", "error", "request_id"]
    assert "refused" in reply["error"].lower()


class Answers:
    """A package manager with fixed answers, for the reply forms real indexes do not produce."""

    def __init__(self, info=None, extras_error=None):
        self.info = info if info is not None else {}
        self.extras_error = extras_error
        self.calls = []

    async def get_package_extras(self, package_name, version):
        self.calls.append(("extras", version))
        if self.extras_error:
            raise self.extras_error
        return ["x"]

    async def get_package_info(self, package_name):
        self.calls.append(("info", package_name))
        return self.info


@pytest.mark.parametrize("info, expected", [
    ({"error": None, "name": "n"}, [("error", None)]),
    ({"latest_version": "3"}, [("name", "pkg"), ("latest_version", "3"), ("summary", "")]),
])
async def test_info_entries(wired, info, expected):
    wired.h.init_handlers(wired.manager, Answers(info), None)
    reply = await ask(wired, "info", package_name="pkg", request_id="r")
    assert list(reply.items())[3:] == expected


@pytest.mark.parametrize("version, info, expected_calls, reply_version", [
    (None, {"error": "gone"}, [("extras", None), ("info", "pkg")], ""),
    ("", {"latest_version": "4"}, [("extras", ""), ("info", "pkg")], "4"),
    ("2", {"latest_version": "4"}, [("extras", "2")], "2"),
])
async def test_extras_ask_for_the_requested_version_first(wired, version, info, expected_calls, reply_version):
    answers = Answers(info)
    wired.h.init_handlers(wired.manager, answers, None)
    reply = await ask(wired, "extras", package_name="pkg", version=version, request_id="r")
    assert answers.calls == expected_calls
    assert (reply["version"], reply["extras"]) == (reply_version, ["x"])


async def test_a_latest_version_that_is_not_text_is_a_failure(wired):
    wired.h.init_handlers(wired.manager, Answers({"latest_version": 4}), None)
    reply = await ask(wired, "extras", package_name="pkg", request_id="r")
    assert reply["version"] == "" and reply["extras"] == [] and "not a text" in reply["error"]


@pytest.mark.parametrize("kind, fields", [
    ("versions", {"package_name": "pkg", "request_id": ""}),
    ("extras", {"request_id": "r", "version": "1"}),
    ("info", {"package_name": "pkg"}),
])
async def test_requests_without_name_or_id_get_a_warning_and_no_reply(wired, caplog, kind, fields):
    assert await ask(wired, kind, **fields) is None
    assert [r.getMessage() for r in caplog.records] == [
        f"Received get_package_{kind}_request without package_name or request_id"]


async def test_field_types_are_checked_before_a_task_starts(wired):
    with pytest.raises(TypeError, match="'version'"):
        await wired.h.handle_get_package_extras_request(IDE, {"package_name": "p", "version": 1, "request_id": "r"})
    with pytest.raises(TypeError, match="'request_id'"):
        await wired.h.handle_get_package_info_request(IDE, {"package_name": "p", "request_id": 5})
    await wired.settle()
    assert not wired.ide.messages


async def test_before_set_up_nothing_reaches_the_ide(wired, caplog):
    wired.h.init_handlers(None, None, None)
    await wired.h.handle_get_package_versions_request(IDE, {"package_name": "p", "request_id": "r"})
    await wired.settle()
    assert not wired.ide.messages
    assert "Package task failed" in caplog.records[-1].getMessage()


# -- a release the index marks yanked ---------------------------------------------

@pytest.fixture
def yanked_index(tmp_path):
    """An index of acme-utils 1.0 and 1.1, both with extras; 1.1 is yanked."""
    from .conftest import make_wheel
    from .loopback_index import LoopbackIndex
    house = tmp_path / "yanked-house"
    house.mkdir()
    make_wheel(house, "acme-utils", "1.0", extras=["fast"], summary="Acme utilities")
    yanked = make_wheel(house, "acme-utils", "1.1", extras=["fast", "gpu"], summary="Acme utilities, withdrawn")
    index = LoopbackIndex(house, yanked={yanked.rpartition("/")[2]})
    yield index
    index.stop()


async def test_an_exactly_pinned_yanked_release_is_found_as_pip_finds_it(wired, yanked_index, tmp_path):
    from qelvora_master.business_layer.package_manager import PackageManager
    from qelvora_master.business_layer.pkgplanner import PackageSpec, PkgPlanner
    manager = PackageManager({"packages_dir": str(tmp_path / "packages"), "index_url": f"{yanked_index.url}/simple/"})
    wired.h.init_handlers(wired.manager, manager, None)
    try:
        # pip installs the exact pin (with its warning) and passes the release by for a range.
        pinned = [item async for item in manager.install_package("acme-utils[fast]==1.1")]
        assert pinned[-1] == ("success", "Successfully installed acme-utils[fast]==1.1"), pinned
        assert any("yanked" in line for kind, line in pinned if kind in ("stdout", "stderr")), pinned
        ranged = [item async for item in manager.install_package("acme-utils>=1.0")]
        assert ranged[-2] == ("path", str(tmp_path / "packages" / "acme-utils-1.0")), ranged
        # The queries agree: the exact version has its extras, spelled otherwise too.
        for version, extras in (("1.1", ["fast", "gpu"]), ("1.1.0", ["fast", "gpu"]), ("1.0", ["fast"])):
            reply = await ask(wired, "extras", package_name="acme-utils", version=version, request_id=version)
            assert (reply["version"], reply["extras"], "error" in reply) == (version, extras, False), reply
        # Ranges and "latest" skip it, as pip does.
        reply = await ask(wired, "extras", package_name="acme-utils", request_id="latest")
        assert (reply["version"], reply["extras"]) == ("1.0", ["fast"])
        assert (await ask(wired, "versions", package_name="acme-utils", request_id="v"))["versions"] == ["1.0"]
        assert (await ask(wired, "info", package_name="acme-utils", request_id="i"))["latest_version"] == "1.0"
        reply = await ask(wired, "extras", package_name="acme-utils", version="1.2", request_id="missing")
        assert reply["error"] == "Version 1.2 of 'acme-utils' was not found"
    finally:
        await manager.aclose()
    # The planner plans the pin.
    planner = PkgPlanner({"package_index_url": f"{yanked_index.url}/simple/"})
    try:
        result = await planner.resolve([PackageSpec("acme-utils", "1.1", ["fast"])])
    finally:
        await planner.client.aclose()
    assert result.success and [p.spec.version for p in result.packages] == ["1.1"]


# -- the order of a project's versions ---------------------------------------------

from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

VERSION_TEXTS = st.lists(st.one_of(
    st.from_regex(r"(?:[0-9]!)?[0-9]{1,2}(?:\.[0-9]{1,2}){0,3}(?:(?:a|b|rc|alpha|c|pre)[0-9]?)?(?:\.post[0-9]?)?"
                  r"(?:\.dev[0-9]?)?(?:\+[a-z0-9]{1,3}(?:\.[a-z0-9]{1,3})?)?", fullmatch=True),
    st.sampled_from(["1.0", "1", "1.0.0", "v1.0", "1.0-1", "not a version", "", "1.0.post", "01.00"])), max_size=30)


@settings(max_examples=300, deadline=None)
@given(texts=VERSION_TEXTS)
def test_versions_are_ordered_newest_first_as_the_versions_compare(texts):
    from packaging.version import InvalidVersion, Version

    from qelvora_master.business_layer.package_manager import _newest_first
    releases: dict = {}
    for text in texts:
        try:
            releases.setdefault(Version(text), text)
        except InvalidVersion:
            continue
    assert _newest_first(texts) == [releases[v] for v in sorted(releases, reverse=True)]
