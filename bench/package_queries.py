"""Package queries benchmark: a small query while large project pages are read.

A child process serves on 127.0.0.1 (so that serving takes no time from the
event loop under test) an index of one small project and BURST projects
whose pages list FILES files each. The routing server's package manager is
asked for the versions of every large project at once, and 50 ms later for
the information of the small one; a ticker coroutine records the longest
time the event loop went without running it (wall clock, the collector on,
as a server runs).

Baseline, measured in the same run: the same small query with nothing else
running (runs alternate: alone, with the burst). Goals: the small query
answered within 1.5x its time alone; the loop's worst stall during the burst
at most 50 ms. Medians of --runs runs each.

A third kind of run, for what the goals stand against: the same burst of
pages of the same size that list one file each (the rest a long text the
reader checks and lets go): what fetching that many bytes costs the small
query, without the reading and choice of thousands of files.

    .venv/bin/python bench/package_queries.py [--runs N]
"""
from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BURST, FILES = 10, 9000

SERVER = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from index_server import IndexServer, SIMPLE_JSON
burst, files = int(sys.argv[2]), int(sys.argv[3])

def page(name, count, padding=0):
    return json.dumps({"meta": {"api-version": "1.1"}, "name": name, "padding": "x" * padding, "files": [
        {"filename": f"{name}-1.{i // 3}.{i % 3}-py3-none-any.whl",
         "url": f"/files/{name}/{name}-1.{i // 3}.{i % 3}-py3-none-any.whl", "hashes": {"sha256": "0" * 64},
         "requires-python": ">=3.7", "core-metadata": {"sha256": "0" * 64}, "size": 1000}
        for i in range(count)]}).encode()

index = IndexServer().start()
index.add("small", "1.0")
for k in range(burst):
    large = page(f"large{k}", files)
    index.raw[f"/simple/large{k}/"] = (200, large, SIMPLE_JSON)
    # The same size, one file: the rest a long text.
    index.raw[f"/simple/plain{k}/"] = (200, page(f"plain{k}", 1, len(large) - len(page(f"plain{k}", 1))),
                                       SIMPLE_JSON)
print(index.url, flush=True)
sys.stdin.read()
"""


async def one_run(url: str, burst: bool | str, packages: str) -> tuple[float, float]:
    """(seconds the small query took, the loop's worst stall in seconds)."""
    from qelvora_master.business_layer.package_manager import PackageManager
    manager = PackageManager({"index_url": url, "packages_dir": packages})
    worst, running = 0.0, True

    async def ticker():
        nonlocal worst
        last = time.perf_counter()
        while running:
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            worst, last = max(worst, now - last), now

    tick = asyncio.create_task(ticker())
    kind = burst if isinstance(burst, str) else "large"
    large = [asyncio.create_task(manager.get_available_versions(f"{kind}{k}")) for k in range(BURST)] if burst else []
    await asyncio.sleep(0.05)
    start = time.perf_counter()
    info = await manager.get_package_info("small")
    took = time.perf_counter() - start
    assert info.get("latest_version") == "1.0", info
    for versions in await asyncio.gather(*large):
        assert len(versions) == (FILES if kind == "large" else 1)
    running = False
    await tick
    await manager.aclose()
    return took, worst


def report(label: str, ours: float, base: float, unit: str, goal: str, met: bool) -> None:
    ratio = ours / base if base else float("inf")
    print(f"{label:<46} ours {ours:9.2f} {unit:<2} baseline {base:9.2f} {unit:<2} ratio {ratio:6.2f}"
          f"   goal: {goal} -> {'met' if met else 'NOT met'}")


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    os.environ["PIP_CONFIG_FILE"] = os.devnull
    tests = Path(__file__).resolve().parent.parent / "tests" / "pkgplanner"
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(tests), str(BURST), str(FILES)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().strip()
        alone, during, plain = [], [], []
        with tempfile.TemporaryDirectory() as packages:
            await one_run(url, False, packages)  # warm-up: imports, the first connections
            for _ in range(args.runs):
                alone.append(await one_run(url, False, packages))
                during.append(await one_run(url, True, packages))
                plain.append(await one_run(url, "plain", packages))
        small_alone = statistics.median(t for t, _ in alone) * 1000
        small_during = statistics.median(t for t, _ in during) * 1000
        stall_alone = statistics.median(s for _, s in alone) * 1000
        stall_during = statistics.median(s for _, s in during) * 1000
        print(f"{BURST} queries of pages listing {FILES} files each, a small query 50 ms later; "
              f"medians of {args.runs} runs")
        report("small query during the burst (vs alone)", small_during, small_alone, "ms", "ratio <= 1.5",
               small_during <= 1.5 * small_alone)
        report("loop's worst stall during the burst (vs alone)", stall_during, stall_alone, "ms", "<= 50 ms",
               stall_during <= 50)
        small_plain = statistics.median(t for t, _ in plain) * 1000
        stall_plain = statistics.median(s for _, s in plain) * 1000
        print(f"{'  floor: the same bytes, one file a page':<46} small query {small_plain:.2f} ms "
              f"(ratio {small_plain / small_alone:.2f} to alone), worst stall {stall_plain:.2f} ms")
    finally:
        server.stdin.close()
        server.wait(10)


if __name__ == "__main__":
    asyncio.run(main())
