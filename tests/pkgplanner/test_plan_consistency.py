"""What a plan promises about the requirements that apply here: a property
checked on seeded random dependency graphs."""

from __future__ import annotations

import random
import re

from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet

from index_server import normalize
from qelvora_master.business_layer.pkgplanner import PackageSpec

GRAPHS = 300
VERSIONS = ["1.0", "1.5", "2.0", "2.1rc1", "3.0", "3.0.0"]
SPECIFIERS = ["", ">=1.0", "<2", "==1.5", ">=1.0,<3", "!=2.0", "~=1.0", ">=2.1rc1", ">4"]
MARKERS = ["", "", "", "python_version >= '3'", "python_version < '3'", "extra == 'x'",
           "python_version >= '3' and extra == 'x'", "sys_platform == 'no-such-platform'"]


def make_graph(rng: random.Random, index, prefix: str) -> list[PackageSpec]:
    names = [f"{prefix}-p{i}" for i in range(rng.randint(2, 7))]
    for name in names:
        for version in rng.sample(VERSIONS, rng.randint(1, 4)):
            requires = []
            for _ in range(rng.randint(0, 3)):
                dep = rng.choice(names)
                extras = "[x]" if rng.random() < 0.2 else ""
                marker = rng.choice(MARKERS)
                requires.append(f"{dep}{extras}{rng.choice(SPECIFIERS)}" + (f"; {marker}" if marker else ""))
            index.add(name, version, extras=["x"], requires=requires)
    requested = []
    for name in rng.sample(names, rng.randint(1, min(3, len(names)))):
        spelled = name.upper() if rng.random() < 0.2 else name.replace("-", "_") if rng.random() < 0.2 else name
        version = rng.choice(list(index.project(name).releases))
        requested.append(PackageSpec(spelled, version, ["x"] if rng.random() < 0.3 else []))
    return requested


def unmet_requirements(index, result) -> list[tuple[str, str]]:
    """(normalised name of the package asked for, text) of every requirement
    that applies here and that the plan does not meet."""
    planned = {normalize(p.spec.name): p.spec for p in result.packages}
    unmet = []
    for package in result.packages:
        spec = package.spec
        release = index.project(spec.name).releases[spec.version]
        for line in release.requires:
            req = Requirement(line)
            if req.marker is not None and not any(req.marker.evaluate({"extra": e}) for e in spec.extras or [""]):
                continue
            wanted = normalize(req.name)
            dep = planned.get(wanted)
            if dep is None:
                unmet.append((wanted, f"{spec.name}=={spec.version} needs {line}: not planned"))
            elif not req.specifier.contains(dep.version, prereleases=True):
                unmet.append((wanted, f"{spec.name}=={spec.version} needs {line}: planned {dep.version}"))
            elif not set(req.extras) <= set(dep.extras):
                unmet.append((wanted, f"{spec.name}=={spec.version} needs {line}: planned extras {dep.extras}"))
    return unmet


async def test_plans_meet_their_requirements_or_report_why(index, make_planner):
    """A successful plan meets every requirement that applies here, except
    those of packages reported as conflicts; a "No version" error names a
    package that the plan does not hold at a fitting version."""
    rng = random.Random(20261214)
    successes = clean = 0
    for graph in range(GRAPHS):
        requested = make_graph(rng, index, f"g{graph}")
        planner = make_planner()
        result = await planner.resolve(requested)
        await planner.client.aclose()
        planned = {normalize(p.spec.name): p.spec.version for p in result.packages}
        for error in result.errors:
            missing = re.fullmatch(r"No version of (\S+) matches '([^']*)' \(required by \S+\)", error)
            assert missing, error
            name, specifier = missing.groups()
            version = planned.get(normalize(name))
            assert version is None or not SpecifierSet(specifier).contains(version, prereleases=True), error
        if result.success:
            successes += 1
            conflicted = {normalize(c["package"]) for c in result.conflicts}
            unmet = [text for name, text in unmet_requirements(index, result) if name not in conflicted]
            assert not unmet, f"graph {graph}: {requested}\n" + "\n".join(unmet)
            clean += not result.conflicts
        else:
            assert result.errors
    # The property is only worth something if plenty of plans succeed, many without conflicts.
    assert successes >= GRAPHS // 4 and clean >= GRAPHS // 8, (successes, clean)
