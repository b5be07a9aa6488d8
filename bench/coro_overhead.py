"""Cost of `await` inside a C++ coroutine against the same loop in an async def.

Prints, from one run: the time of N awaits of a finished future inside a C++
coroutine, inside an async def, and their ratio (C++ / Python; at or below 1.0
means the C++ coroutine is no slower).
"""
import asyncio
import sys
import time

import qelvora_pycore_probe as probe

N = 100_000
ROUNDS = 7


async def python_await_many(awaitable, n):
    for _ in range(n):
        await awaitable


async def best_of(make):
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        await make()
        best = min(best, time.perf_counter() - start)
    return best


async def main():
    fut = asyncio.get_running_loop().create_future()
    fut.set_result(None)
    ours = await best_of(lambda: probe.await_many(fut, N))
    base = await best_of(lambda: python_await_many(fut, N))
    print(f"C++ coroutine: {N} awaits of a finished future: {ours * 1e3:.2f} ms")
    print(f"async def:     {N} awaits of a finished future: {base * 1e3:.2f} ms")
    print(f"ratio (C++ / async def): {ours / base:.2f}   (no goal set: for reference)")
    return ours / base


if __name__ == "__main__":
    ratio = asyncio.run(main())
    sys.exit(0)
