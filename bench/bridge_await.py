"""Cost of one bridged `await` of an already-done future, against a plain `async def`.

Not a test: prints figures. The target is a ratio of at most 2.0 for the
bridged coroutine awaited from Python.

    python bench/bridge_await.py [--rounds R] [--count N]
"""

import argparse
import asyncio
import time

from varnel_sdk import _selftest as probes


async def plain_await_one(aw):
    return await aw


async def plain_await_repeat(aw, times):
    last = None
    for _ in range(times):
        last = await aw
    return last


async def per_call(make, fut, count):
    """Seconds per `await make(fut)` (coroutine creation included)."""
    start = time.perf_counter()
    for _ in range(count):
        await make(fut)
    return (time.perf_counter() - start) / count


async def per_inner_await(make, fut, count):
    """Seconds per `await fut` executed inside one coroutine body."""
    start = time.perf_counter()
    await make(fut, count)
    return (time.perf_counter() - start) / count


async def best_pair(measure, bridged, plain, fut, count, rounds):
    """Best time of each, their rounds interleaved so that load from other
    processes weighs on both alike."""
    b = p = float("inf")
    for _ in range(rounds):
        b = min(b, await measure(bridged, fut, count))
        p = min(p, await measure(plain, fut, count))
    return b, p


async def main(rounds, count):
    fut = asyncio.get_running_loop().create_future()
    fut.set_result(42)
    rows = [
        ("awaited from Python", per_call, probes.await_one, plain_await_one),
        ("inside the body", per_inner_await, probes.await_repeat, plain_await_repeat),
    ]
    print(f"await of a done future, best of {rounds} rounds of {count}")
    print(f"{'':22}{'bridged':>12}{'plain':>12}{'ratio':>8}")
    for label, measure, bridged, plain in rows:
        b, p = await best_pair(measure, bridged, plain, fut, count, rounds)
        print(f"{label:22}{b * 1e9:9.1f} ns{p * 1e9:9.1f} ns{b / p:8.2f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count", type=int, default=200_000)
    args = parser.parse_args()
    asyncio.run(main(args.rounds, args.count))
