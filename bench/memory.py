"""Memory a wait leaves behind: Python memory still allocated after many sequential
waits on one client, per wait, through realtime and through the fallback to polling."""

import asyncio
import gc
import time
import tracemalloc
import warnings

import varnel_sdk.varnel as varnel

from . import circuits
from .report import LOWER_IS_BETTER, Figure

WARM_UP = 20
TARGET_BYTES = 1024


def _done_job(client):
    job = client.execute(circuits.bell(), shots=50)
    while not client._get_job(job)._cached_in_final_state():
        time.sleep(0.05)
    return job


def _retained_per_wait(client, job, n: int) -> dict:
    """Bytes still allocated after `n` more waits than a warmed-up start, per wait."""
    async def waits(count):
        for _ in range(count):
            assert await client._await_job_completion(job, 60.0) is not None

    # The realtime library keeps each push (a join, a leave) and so its channel until the
    # push's timer has run out: memory held for that long is in flight, not retained.
    settle = client._realtime.realtime.timeout + 1.0

    async def run():
        await waits(WARM_UP)
        await asyncio.sleep(settle)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        started = time.monotonic()
        await waits(n)
        elapsed = time.monotonic() - started
        await asyncio.sleep(settle)
        gc.collect()
        return before, tracemalloc.get_traced_memory()[0], elapsed

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tracemalloc.start()
        try:
            before, after, elapsed = asyncio.run(run())
        finally:
            tracemalloc.stop()
    return {"waits": n, "retained_bytes": after - before, "per_wait_bytes": (after - before) / n,
            "settle_s": settle,
            "wait_ms": elapsed / n * 1e3, "channels_left": len(client._realtime.realtime.channels)}


def figures(emu, n: int) -> list[Figure]:
    client = emu.client()
    job = _done_job(client)
    realtime = _retained_per_wait(client, job, n)

    # Joins refused and no cool-down: every wait subscribes, is refused, removes its channel
    # and polls, the way a wait that falls back goes.
    emu.set_fault(realtime_join="error")
    cooldown = varnel._REALTIME_COOLDOWN
    varnel._REALTIME_COOLDOWN = 0.0
    try:
        polled = _retained_per_wait(client, job, n)
    finally:
        varnel._REALTIME_COOLDOWN = cooldown
        emu.set_fault(realtime_join="ok")

    def figure(key, label, result, how):
        return Figure(key, label, result["per_wait_bytes"], "B", TARGET_BYTES, "< 1024 B", LOWER_IS_BETTER,
                      details=result,
                      note=(f"{result['waits']} sequential waits of one client on a job already done "
                            f"({how}), after {WARM_UP} to warm up, measured once the realtime library's "
                            f"push timers ({result['settle_s'] - 1:.0f} s) ran out: {result['retained_bytes']} B retained "
                            f"in all, {result['wait_ms']:.0f} ms a wait, {result['channels_left']} "
                            f"channels left in the realtime client"))

    return [figure("memory_per_wait_realtime", "memory: retained per wait, realtime", realtime,
                   "subscribed, answered by the immediate check"),
            figure("memory_per_wait_polled", "memory: retained per wait, polled", polled,
                   "join refused, channel removed, answered by polling")]
