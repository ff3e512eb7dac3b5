"""Notification latency: from the moment the emulator committed a job row's final
state to the return of `await job.await_completion()` on the client, through
realtime and with realtime refused (polling)."""

import asyncio
import random
import time

from . import circuits, sdk_warnings
from .counters import counting_realtime
from .report import HIGHER_IS_BETTER, LOWER_IS_BETTER, Figure, summary_ms
from .service import final_commit

SHOTS = 50
WAIT_TIMEOUT = 300.0     # the bounded realtime wait is then 30 s: realtime or polling, never a timeout
# Seconds over which the polled jobs turn final: spread out so that the emulator runs
# them a few at a time (a burst of executions would slow its answers and so the polls).
POLLING_SPREAD = 10.0


def _exec_delays(n: int, low: float, high: float, seed: int) -> list[float]:
    rng = random.Random(seed)
    return [round(rng.uniform(low, high), 3) for _ in range(n)]


def _lags(emu, finished: list[tuple[str, bool, float]]) -> tuple[list[float], int]:
    """Seconds from each job's final commit to the return of its wait; and how many
    waits did not report completion."""
    lags, missed = [], 0
    for job_id, ok, returned in finished:
        final = final_commit(emu.commits(job_id))
        if not ok or final is None:
            missed += 1
            continue
        lags.append(returned - final["wall"])
    return lags, missed


def measure_realtime(emu, n: int, seed: int = 11) -> dict:
    """One job at a time, each with its own exec delay so that the wait is subscribed
    well before the row turns final."""
    client = emu.client()
    delays = _exec_delays(n, 0.2, 0.5, seed)
    circuit = circuits.bell()

    async def run():
        finished = []
        for delay in delays:
            emu.set_fault(exec_delay=delay)
            job = client.execute(circuit, shots=SHOTS)
            ok = await job.await_completion(WAIT_TIMEOUT)
            finished.append((job.job_id, ok, time.time()))
        return finished

    with sdk_warnings.recorded() as caught, counting_realtime() as rt:
        finished = asyncio.run(run())
    lags, missed = _lags(emu, finished)
    return {"jobs": n, "exec_delay_s": [0.2, 0.5], "missed": missed, "latency": summary_ms(lags),
            "realtime": rt.as_dict(), "subscribe": summary_ms(rt.subscribe_s),
            "remove_channel": summary_ms(rt.remove_s), "warnings": sdk_warnings.tally(caught)}


def _setup_bound() -> float:
    """Seconds a wait gives the realtime set-up before it polls instead."""
    from varnel_sdk.varnel import Varnel
    return Varnel.realtime_setup_timeout


def measure_refused(emu, n_polling: int, n_early: int, seed: int = 13) -> dict:
    """With websocket upgrades refused every wait falls back to polling once its realtime
    set-up bound has run out. `n_polling` jobs turn final after that
    fallback, at spread moments, so they measure the polling itself (default
    `poll_interval`); `n_early` jobs turn final before it, as a job that runs a few
    hundred milliseconds would, and measure what a caller sees in that case. The
    waits run side by side, each started right after its own submission."""
    emu.set_fault(refuse_realtime=True)
    try:
        client = emu.client()
        backoff = _setup_bound()
        rng = random.Random(seed)
        plan = ([rng.uniform(0.2, 0.5) for _ in range(n_early)]
                + [backoff + 1.0 + rng.uniform(0.0, POLLING_SPREAD) for _ in range(n_polling)])
        rng.shuffle(plan)
        circuit = circuits.bell()

        async def one(job):
            ok = await job.await_completion(WAIT_TIMEOUT)
            return job.job_id, ok, time.time()

        async def run():
            tasks = []
            for delay in plan:
                emu.set_fault(exec_delay=round(delay, 3))
                job = client.execute(circuit, shots=SHOTS)
                tasks.append(asyncio.create_task(one(job)))
                await asyncio.sleep(0)      # let the wait start before the next submission
            return await asyncio.gather(*tasks)

        with sdk_warnings.recorded() as caught:
            finished = asyncio.run(run())
    finally:
        emu.set_fault(refuse_realtime=False)

    fallback_at = {}
    for when, _, message in caught:
        if message.startswith("Realtime subscription failed for job "):
            job_id = message[len("Realtime subscription failed for job "):].split(":", 1)[0]
            fallback_at.setdefault(job_id, when)
    polled, early, missed = [], [], 0
    for job_id, ok, returned in finished:
        final = final_commit(emu.commits(job_id))
        if not ok or final is None:
            missed += 1
            continue
        lag = returned - final["wall"]
        # A row that turned final before its wait gave up on realtime is found by the
        # first poll; one that turned final later waits for the next poll.
        (early if final["wall"] < fallback_at.get(job_id, float("inf")) else polled).append(lag)
    return {"jobs": len(plan), "setup_bound_s": backoff, "missed": missed,
            "fallbacks": len(fallback_at), "polling": summary_ms(polled),
            "before_fallback": summary_ms(early), "warnings": sdk_warnings.tally(caught)}


def figures(emu, n_realtime: int, n_polling: int, n_early: int) -> list[Figure]:
    rt = measure_realtime(emu, n_realtime)
    refused = measure_refused(emu, n_polling, n_early)
    rt_p50 = rt["latency"].get("p50_ms")
    poll_p50 = refused["polling"].get("p50_ms")
    early = refused["before_fallback"]
    lat = rt["latency"]
    poll = refused["polling"]
    out = [
        Figure("latency_realtime_p50", "latency: realtime, p50", rt_p50, "ms", 25.0, "< 25.0 ms",
               LOWER_IS_BETTER, details=rt,
               note=(f"{lat['n']} jobs one at a time, exec delay 0.2-0.5 s; p95 {lat['p95_ms']:.1f} ms, "
                     f"max {lat['max_ms']:.1f} ms; {rt['missed']} waits not answered; "
                     f"{rt['realtime']['connections']} websocket connections for {lat['n']} waits; "
                     f"inside each wait, subscribe p50 {rt['subscribe']['p50_ms']:.1f} ms, "
                     f"channel removal (socket close included) p50 {rt['remove_channel']['p50_ms']:.1f} ms")
               if lat.get("n") else "no wait answered"),
        Figure("latency_polling_p50", "latency: realtime refused, polling, p50", poll_p50, "ms",
               None, "-", LOWER_IS_BETTER, details=refused,
               note=(f"{poll['n']} jobs final during polling (default poll_interval 1.0): "
                     f"p95 {poll['p95_ms']:.0f} ms; the waits, started together, first spent the "
                     f"realtime set-up bound ({refused['setup_bound_s']:.1f} s) before their first poll")
               if poll.get("n") else "no job turned final during polling"),
    ]
    if early.get("n"):
        from varnel_sdk.varnel import Varnel
        target = (Varnel.poll_interval + 2.0) * 1e3
        out.append(Figure(
            "latency_refused_before_fallback_p50", "latency: realtime refused, job done early, p50",
            early["p50_ms"], "ms", target, f"<= {target / 1e3:.1f} s (poll_interval + 2 s)",
            LOWER_IS_BETTER, details=early,
            note=(f"{early['n']} jobs of 0.2-0.5 s with realtime refused, waits of a fresh client "
                  f"started together: each pays the realtime set-up bound once, then its first poll "
                  f"finds the row; p95 {early['p95_ms'] / 1e3:.2f} s")))
    ratio = poll_p50 / rt_p50 if rt_p50 and poll_p50 else None
    out.insert(1, Figure("latency_advantage", "latency: polling p50 / realtime p50", ratio, "x", 20.0,
                         ">= 20.00x", HIGHER_IS_BETTER))
    return out
