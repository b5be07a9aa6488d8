"""Planner benchmark: one resolution against a generated index on loopback.

The index (2,000 packages, up to 10 dependencies and up to 1,000 versions
each) is served by a child process on 127.0.0.1, so that serving it takes
no time from the event loop under test. One resolution of 20 requested
packages is timed, with a ticker coroutine that records the longest time
the event loop went without running it (the worst stall).

Baseline, measured in the same run: the same index requests that the
resolution made (every project page and metadata file, in the same order),
fetched one after another by the same HTTP client without any planning.

Goals: no request made twice for the same package or (package, version) in
one resolution; worst stall at or below 5 ms.

The same model is then served by a second child as an index without core
metadata files (no metadata keys on its pages): the same resolution reads
each release's dependencies from its wheel, by range requests (the end of
the file, then the METADATA member when the end does not hold it: a fifth
of the packages have wheels with a large RECORD). Goals: no request (a path,
or one range of it) made twice; worst stall with the collector paused at or
below 5 ms; resolution time at most 2.0x the resolution with metadata files
measured in the same run.

    .venv/bin/python bench/planner.py [--seed N] [--quick]

A check against a real index (needs the network; not part of CI): resolve
the given requirements (name==version, or a name for its latest release)
against the index URL, or against the index pip is configured with when
--index-url is left out, and print the plan, the time and the requests made:

    .venv/bin/python bench/planner.py --real --index-url URL --packages requests==2.32.3 jupyterlab

Beside each plan it times uv's cold resolution of the same requirements
(``uv pip compile --no-cache``, for this interpreter) from the same index, in
the same run, runs alternating (median of --runs each). uv is installed
into a scratch virtual environment under the system's temporary folder,
never into the project's own. Goal: the planner's cold time at most
1.5x uv's for every requirement set given.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import random
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "pkgplanner"))

from index_server import IndexServer  # noqa: E402

PACKAGES = 2000
MAX_DEPENDENCIES = 10
MAX_VERSIONS = 1000
REQUESTED = 20
STALL_GOAL_MS = 5.0
RANGES_TIME_GOAL = 2.0
RUNS = 3
REAL_RATIO_GOAL = 1.5
SPECIFIERS = ["", ">={v}", "<{v}", "~={v}", ">={v},<{w}", "!={v}", "=={v}"]


def version_count(rng: random.Random) -> int:
    roll = rng.random()
    if roll < 0.70:
        return rng.randint(1, 20)
    if roll < 0.95:
        return rng.randint(20, 200)
    return rng.randint(200, MAX_VERSIONS)


def generate(seed: int) -> dict[str, tuple[list[str], list[str]]]:
    """name -> (versions in index order, requirement lines of every release)."""
    rng = random.Random(seed)
    names = [f"bench-pkg-{i:04d}" for i in range(PACKAGES)]
    model = {}
    for name in names:
        versions = []
        major, minor, patch = 0, rng.randint(0, 3), 0
        for _ in range(version_count(rng)):
            step = rng.random()
            if step < 0.05:
                major, minor, patch = major + 1, 0, 0
            elif step < 0.35:
                minor, patch = minor + 1, 0
            else:
                patch += 1
            text = f"{major}.{minor}.{patch}"
            versions.append(text + rng.choice(["rc1", "b2"]) if rng.random() < 0.05 else text)
        rng.shuffle(versions) if rng.random() < 0.1 else None
        model[name] = (versions, [])
    for name in names:
        requires = model[name][1]
        for dep in rng.sample(names, rng.randint(0, MAX_DEPENDENCIES)):
            if dep == name:
                continue
            dep_versions = [v for v in model[dep][0] if v[-1].isdigit() and "rc" not in v and "b" not in v]
            v = rng.choice(dep_versions) if dep_versions else "0.1.0"
            w = f"{int(v.split('.')[0]) + 1}.0.0"
            requires.append(dep + rng.choice(SPECIFIERS).format(v=v, w=w))
    return model


def serve(seed: int, metadata: bool = True) -> None:
    """Child process: serve the generated index until standard input closes;
    without `metadata`, no core metadata files, and wheels to read."""

    class StatsIndex(IndexServer):
        def _answer(self, path):
            if path == "/_stats":
                with self._lock:
                    counts = {p: n for p, n in self.hits.items() if p != "/_stats"}
                return 200, json.dumps(counts).encode(), "application/json"
            return super()._answer(path)

    index = StatsIndex()
    rng = random.Random(seed + 2)
    for name, (versions, requires) in generate(seed).items():
        large = not metadata and rng.random() < 0.2
        for v in versions:
            index.add(name, v, requires=requires, has_metadata=metadata,
                      padding=200_000 if large else 2_000, record=100_000 if large else 500)
    index.start()
    print(index.url, flush=True)
    sys.stdin.read()
    index.stop()


class Ticker:
    """Runs on every turn of the event loop and keeps the longest gap; also
    keeps the longest pause of the cyclic garbage collector meanwhile."""

    def __init__(self):
        self.worst = 0.0
        self.worst_collection = 0.0
        self.full_collection = 0.0
        self.turns = 0
        self.over_goal = 0
        self._collection_started = 0.0
        self._running = False
        self._task = None

    def _on_collection(self, phase, info):
        now = time.perf_counter()
        if phase == "start":
            self._collection_started = now
        else:
            self.worst_collection = max(self.worst_collection, now - self._collection_started)

    async def _run(self):
        last = time.perf_counter()
        while self._running:
            await asyncio.sleep(0)
            now = time.perf_counter()
            self.worst = max(self.worst, now - last)
            self.turns += 1
            self.over_goal += now - last > STALL_GOAL_MS / 1e3
            last = now

    def start(self):
        self._running = True
        gc.callbacks.append(self._on_collection)
        self._task = asyncio.get_running_loop().create_task(self._run())

    async def stop(self):
        self._running = False
        await self._task
        gc.callbacks.remove(self._on_collection)


def only(url: str) -> dict:
    """Planner settings that ask the loopback index alone, whatever pip's
    configuration on this machine names beside it."""
    return {"package_index_url": url, "package_extra_index_urls": [], "package_find_links": []}


def stats(url: str) -> dict[str, int]:
    with urllib.request.urlopen(url.replace("/simple/", "/_stats"), timeout=30) as response:
        return json.loads(response.read())


def report(label: str, ours: float, base: float, unit: str, goal: str = "", met: bool | None = None) -> None:
    ratio = ours / base if base else float("inf")
    line = f"{label:<40} ours {ours:9.2f} {unit:<2} baseline {base:9.2f} {unit:<2} ratio {ratio:6.2f}"
    if goal:
        line += f"   goal: {goal} -> {'met' if met else 'NOT met'}"
    print(line)


async def resolve_once(url: str, requested: list, collector: bool):
    """One resolution by a new planner: (seconds, ticker, result, requests
    the client made, requests the index saw per path)."""
    from qelvora_master.business_layer import pkgplanner

    planner = pkgplanner.PkgPlanner(only(url))
    before = stats(url)
    gc.collect()
    if not collector:
        gc.disable()
    ticker = Ticker()
    ticker.start()
    started = time.perf_counter()
    try:
        result = await planner.resolve(requested)
    finally:
        elapsed = time.perf_counter() - started
        await ticker.stop()
        gc.enable()
    # The floor of a collector pause: one full collection with the finished
    # plan and the client's cache alive (nothing else of the run is left).
    gc.collect()
    collect_started = time.perf_counter()
    gc.collect()
    ticker.full_collection = time.perf_counter() - collect_started
    await planner.client.aclose()
    after = stats(url)
    seen = {p: n - before.get(p, 0) for p, n in after.items() if n - before.get(p, 0)}
    return elapsed, ticker, result, planner.client.requests_made, seen


async def fetch_once(url: str, paths: list[str]):
    """Baseline: the given index requests one after another through the
    same client class, without planning: (seconds, ticker)."""
    from qelvora_master.business_layer.packages.package_index_client import PackageIndexClient

    client = PackageIndexClient(only(url))
    origin = url.split("/simple/")[0]
    gc.collect()
    ticker = Ticker()
    ticker.start()
    started = time.perf_counter()
    for path in paths:
        accept = "application/vnd.pypi.simple.v1+json" if path.startswith("/simple/") else "*/*"
        path, _, asked = path.partition(" bytes=")
        byte_range = None
        if asked:
            first, _, last = asked.partition("-")
            byte_range = (-int(last), 0) if not first else (int(first), int(last))
        await client._request(origin + path, 64 * 1024 * 1024, accept, byte_range)
    elapsed = time.perf_counter() - started
    await ticker.stop()
    await client.aclose()
    return elapsed, ticker


async def measure(url: str, requested: list) -> list:
    """RUNS runs of: a resolution with the collector on, the baseline
    fetches of what it asked, a resolution with the collector paused."""
    runs = []
    for _ in range(RUNS):
        elapsed, ticker, result, made, seen = await resolve_once(url, requested, collector=True)
        base_elapsed, base_ticker = await fetch_once(url, list(seen))
        _, quiet_ticker, _, _, _ = await resolve_once(url, requested, collector=False)
        repeated = {p: n for p, n in seen.items() if n > 1}
        runs.append((elapsed, ticker, made, seen, repeated, base_elapsed, base_ticker, quiet_ticker, result))
    return runs


def median(values):
    return statistics.median(values)


def report_runs(runs: list, full: bool) -> None:
    result, made = runs[-1][8], runs[-1][2]
    print(f"plan: {len(result.packages)} packages, {len(result.conflicts)} conflicts, {len(result.errors)} errors")
    report("resolution time", median([r[0] for r in runs]) * 1e3, median([r[5] for r in runs]) * 1e3, "ms")
    no_repeats = all(not r[4] and r[2] == sum(r[3].values()) for r in runs)
    report("index requests (client / index saw)", made, sum(runs[-1][3].values()), "",
           "no request made twice", no_repeats)
    for r in runs:
        if r[4]:
            print("  made twice:", dict(list(r[4].items())[:5]))
    base_worst = median([r[6].worst for r in runs]) * 1e3
    if full:
        worst = median([r[1].worst for r in runs]) * 1e3
        report("worst event-loop stall", worst, base_worst, "ms", f"<= {STALL_GOAL_MS:.0f} ms",
               worst <= STALL_GOAL_MS)
        report("  of which longest collector pause", median([r[1].worst_collection for r in runs]) * 1e3,
               median([r[6].worst_collection for r in runs]) * 1e3, "ms")
        report("  full collection, finished plan alive", median([r[1].full_collection for r in runs]) * 1e3,
               median([r[6].worst_collection for r in runs]) * 1e3, "ms")
    for label, index in (("collector on", 1), ("collector paused", 7)):
        print(f"  turns of the loop over {STALL_GOAL_MS:.0f} ms, {label}: "
              + ", ".join(f"{r[index].over_goal} of {r[index].turns}" for r in runs))
    quiet = median([r[7].worst for r in runs]) * 1e3
    report("worst stall, collector paused", quiet, base_worst, "ms", f"<= {STALL_GOAL_MS:.0f} ms",
           quiet <= STALL_GOAL_MS)


async def run(url: str, ranges_url: str, model: dict, seed: int) -> None:
    import logging

    from qelvora_master.business_layer import pkgplanner

    # The planner's lines are made as in service, but go nowhere.
    package_logger = logging.getLogger("qelvora_master")
    package_logger.addHandler(logging.NullHandler())
    package_logger.propagate = False

    rng = random.Random(seed + 1)
    requested = []
    for name in rng.sample(sorted(model), REQUESTED):
        stable = [v for v in model[name][0] if v[-1].isdigit() and "rc" not in v and "b" not in v]
        requested.append(pkgplanner.PackageSpec(name, stable[-1] if stable else model[name][0][0]))

    # As a long-running server does after start-up: the heap made so far
    # (interpreter, libraries, the generated model) is moved out of the
    # collector's sight, so that its collections see what the walk makes.
    gc.collect()
    gc.freeze()

    # Each figure is the median of RUNS runs: the machine's other work shows
    # up in a single run's worst gap.
    runs = await measure(url, requested)
    print(f"index: {len(model)} packages, {sum(len(v) for v, _ in model.values())} releases, "
          f"served on 127.0.0.1 by a child process; {REQUESTED} requested packages; median of {RUNS} runs")
    report_runs(runs, full=True)

    ranged = await measure(ranges_url, requested)
    print()
    print("the same index without core metadata files: dependencies read from the wheels by range requests")
    report_runs(ranged, full=False)
    same = all([(p.spec.name, p.spec.version) for p in a[8].packages]
               == [(p.spec.name, p.spec.version) for p in b[8].packages] for a, b in zip(runs, ranged))
    print(f"  the same plan as with metadata files: {'yes' if same else 'NO'}")
    ranges_seen = sum(n for p, n in ranged[-1][3].items() if " bytes=" in p)
    whole = sum(n for p, n in ranged[-1][3].items() if p.endswith(".whl"))
    print(f"  wheel requests: {ranges_seen} ranges, {whole} whole files")
    report("resolution time, ranges / metadata files", median([r[0] for r in ranged]) * 1e3,
           median([r[0] for r in runs]) * 1e3, "ms", f"ratio <= {RANGES_TIME_GOAL:.1f}",
           median([r[0] for r in ranged]) <= RANGES_TIME_GOAL * median([r[0] for r in runs]))


async def plan_once(index_url: str | None, packages: list[str]):
    """One cold resolution (a new planner, so a new client and empty caches):
    (result, seconds, requests made, planner)."""
    from qelvora_master.business_layer import pkgplanner

    # A given index is asked alone, as uv asks it; else pip's configuration is followed.
    planner = pkgplanner.PkgPlanner(only(index_url) if index_url else {})
    started = time.perf_counter()
    try:
        specs = []
        for text in packages:
            name, _, version = text.partition("==")
            version = version or await planner._get_latest_version(name)
            if not version:
                raise SystemExit(f"{name} is not on the index")
            specs.append(pkgplanner.PackageSpec(name, version))
        result = await planner.resolve(specs)
    finally:
        elapsed = time.perf_counter() - started
        await planner.client.aclose()
    return result, elapsed, planner.client.requests_made, planner


def scratch_uv() -> str:
    """uv, installed by pip into a virtual environment of its own in the temporary folder."""
    import os
    import tempfile
    import venv

    root = Path(tempfile.gettempdir()) / "qelvora-bench-uv"
    uv = root / ("Scripts/uv.exe" if sys.platform == "win32" else "bin/uv")
    if not uv.exists():
        venv.EnvBuilder(with_pip=True, clear=True).create(root)
        python = root / ("Scripts/python.exe" if sys.platform == "win32" else "bin/python")
        subprocess.run([str(python), "-m", "pip", "install", "--quiet", "uv"], check=True,
                       env={**os.environ, "PIP_REQUIRE_VIRTUALENV": "0"})
    return str(uv)


def uv_once(uv: str, index_url: str, packages: list[str]) -> float:
    """Seconds of one cold `uv pip compile` of the requirements for this interpreter."""
    started = time.perf_counter()
    subprocess.run([uv, "pip", "compile", "--no-cache", "--quiet", "--index-url", index_url,
                    "--python", sys.executable, "-"], input="\n".join(packages), text=True, check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


async def real_check(index_url: str | None, packages: list[str], runs: int) -> None:
    """Resolves the requirements against a real index, beside uv, and prints what happened."""
    import logging

    from qelvora_master.business_layer.packages.package_index_client import PackageIndexClient

    logging.getLogger("qelvora_master").setLevel(logging.CRITICAL)
    url = index_url or PackageIndexClient({}).index_url
    uv = scratch_uv()
    ours, theirs = [], []
    for _ in range(runs):
        result, elapsed, requests, planner = await plan_once(index_url, packages)
        ours.append(elapsed)
        theirs.append(await asyncio.to_thread(uv_once, uv, url, packages))
    print(f"indexes: {planner.client.index_urls}; find-links: {planner.client.find_links}")
    print(f"{', '.join(packages)}: success {result.success}, {len(result.packages)} packages, "
          f"{len(result.conflicts)} conflicts, {len(result.errors)} errors, {requests} requests")
    for error in result.errors[:10]:
        print("  error:", error)
    print("  plan:", " ".join(f"{p.spec.name}=={p.spec.version}" for p in result.packages))
    print("  planner runs (s):", " ".join(f"{t:.2f}" for t in ours), "| uv runs (s):",
          " ".join(f"{t:.2f}" for t in theirs))
    report("cold plan vs uv pip compile --no-cache", median(ours) * 1e3, median(theirs) * 1e3, "ms",
           f"ratio <= {REAL_RATIO_GOAL:.1f}", median(ours) <= REAL_RATIO_GOAL * median(theirs))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="one run instead of the median of three")
    parser.add_argument("--real", action="store_true",
                        help="check against a real index instead (needs the network; not run in CI)")
    parser.add_argument("--index-url", help="with --real: the index to ask (default: pip's configuration)")
    parser.add_argument("--packages", nargs="+", default=["requests==2.32.3"],
                        help="with --real: requirements, name==version or a name for its latest release")
    parser.add_argument("--runs", type=int, default=3, help="with --real: timed runs of each side (median)")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--no-metadata", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    global RUNS
    if args.quick:
        RUNS = 1
    if args.serve:
        serve(args.seed, metadata=not args.no_metadata)
        return
    if args.real:
        asyncio.run(real_check(args.index_url, args.packages, args.runs))
        return
    model = generate(args.seed)
    children = [subprocess.Popen([sys.executable, __file__, "--serve", "--seed", str(args.seed), *extra],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for extra in ([], ["--no-metadata"])]
    try:
        urls = [child.stdout.readline().strip() for child in children]
        if not all(url.startswith("http://127.0.0.1:") for url in urls):
            raise SystemExit("index server did not start")
        asyncio.run(run(urls[0], urls[1], model, args.seed))
    finally:
        for child in children:
            child.stdin.close()
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


if __name__ == "__main__":
    main()
