"""The records that travel in and out of a resolution."""

from __future__ import annotations

import dataclasses

import pytest

from qelvora_master.business_layer.pkgplanner import PackageSpec, ResolutionResult, ResolvedPackage

Spec = PackageSpec


class SpecChild(PackageSpec):
    pass


class Spy:
    """Records whether its own __eq__ was consulted."""

    asked = False

    def __eq__(self, other):
        Spy.asked = True
        return True

    __hash__ = object.__hash__


def spec_dict(name, version, extras=(), from_dist=False):
    return {"name": name, "version": version, "extras": list(extras), "from_dist": from_dist}


# (left, right, equal, left.to_dict()): equal specs must also hash alike.
RECORDS = [
    (Spec("Requests", "2.31.0", ["security", "socks"]), Spec("requests", "2.31.0", ["socks", "security"], True),
     True, spec_dict("Requests", "2.31.0", ["security", "socks"])),
    (Spec("a", "1"), Spec("A", "1", []), True, spec_dict("a", "1")),
    (Spec("a", "1", from_dist=True), SpecChild("a", "1"), True, spec_dict("a", "1", from_dist=True)),
    (Spec("my_pkg", "1"), Spec("my-pkg", "1"), False, spec_dict("my_pkg", "1")),
    (Spec("a", "1.0"), Spec("a", "1.0.0"), False, spec_dict("a", "1.0")),
    (Spec("a", "1", ["x"]), Spec("a", "1", ["x", "x"]), False, spec_dict("a", "1", ["x"])),
    (Spec("a", "1"), spec_dict("a", "1"), False, spec_dict("a", "1")),
    (Spec("a", "1"), ("a", "1", [], False), False, spec_dict("a", "1")),
    (ResolvedPackage(Spec("p", "1")), ResolvedPackage(Spec("p", "1")), False,
     {"spec": spec_dict("p", "1"), "path": None, "is_direct": False, "from_dist": False}),
    (ResolvedPackage(Spec("p", "1", from_dist=True), "/c/p", 1, {"x"}), None, False,
     {"spec": spec_dict("p", "1", from_dist=True), "path": "/c/p", "is_direct": True, "from_dist": True}),
    (ResolutionResult(True), ResolutionResult(True, [], [], []), True,
     {"success": True, "packages": [], "conflicts": [], "errors": []}),
    (ResolutionResult(False, [ResolvedPackage(Spec("q", "3"), is_direct=True)],
                      [{"package": "q", "existing_version": "3", "requested_version": "4", "requested_by": "direct"}],
                      ["boom"]),
     ResolutionResult(True), False,
     {"success": False,
      "packages": [{"spec": spec_dict("q", "3"), "path": None, "is_direct": True, "from_dist": False}],
      "conflicts": [{"package": "q", "existing_version": "3", "requested_version": "4", "requested_by": "direct"}],
      "errors": ["boom"]}),
]


@pytest.mark.parametrize("left, right, equal, expected", RECORDS)
def test_equality_hash_and_dict_form(left, right, equal, expected):
    assert (left == right) is equal
    assert (left != right) is not equal
    if equal and isinstance(left, PackageSpec):
        assert hash(left) == hash(right)
        assert len({left, right}) == 1
    d = left.to_dict()
    assert d == expected
    assert list(d) == list(expected)


def test_spec_comparison_never_consults_the_other_object():
    Spy.asked = False
    assert (Spec("a", "1") == Spy()) is False
    assert not Spy.asked


def test_spec_with_unsortable_extras_raises_on_hash():
    with pytest.raises(TypeError):
        hash(Spec("a", "1", ["x", 1]))


def test_dict_forms_share_the_records_own_lists():
    spec = Spec("a", "1")
    assert spec.to_dict()["extras"] is spec.extras
    result = ResolutionResult(True)
    d = result.to_dict()
    d["errors"].append("e")
    assert result.errors == ["e"]
    assert d["conflicts"] is result.conflicts
    assert d["packages"] is not result.packages


def test_spec_is_a_data_class_with_fresh_extras():
    a, b = Spec("a", "1"), Spec("b", "1")
    assert a.extras is not b.extras
    assert [f.name for f in dataclasses.fields(Spec)] == ["name", "version", "extras", "from_dist"]
    assert repr(Spec("a", "1", ["x"], True)) == "PackageSpec(name='a', version='1', extras=['x'], from_dist=True)"
    assert Spec(name="a", version="1", from_dist=True).from_dist is True


def test_resolution_result_compares_by_value_and_is_unhashable():
    assert ResolutionResult(True) == ResolutionResult(True, [], [], [])
    assert ResolutionResult(True) != ResolutionResult(False)
    with pytest.raises(TypeError):
        hash(ResolutionResult(True))


def test_resolved_package_defaults_and_identity():
    spec = Spec("a", "1")
    p, q = ResolvedPackage(spec), ResolvedPackage(spec)
    assert (p.path, p.is_direct, p.source, p.is_error) == (None, False, set(), False)
    assert p.source is not q.source and p != q
    source = {"x"}
    assert ResolvedPackage(spec, source=source).source is source
    assert ResolvedPackage.source == set() and ResolvedPackage.is_error is False


class StrChild(str):
    pass


class SetChild(set):
    pass


@pytest.mark.parametrize("kwargs, argument", [
    ({"path": 1}, "path"),
    ({"path": StrChild("/p")}, "path"),
    ({"source": ["a"]}, "source"),
    ({"source": frozenset()}, "source"),
    ({"source": SetChild()}, "source"),
])
def test_resolved_package_refuses_wrong_types(kwargs, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        ResolvedPackage(Spec("a", "1"), **kwargs)
