"""Many jobs awaited at once on one client: do all complete, does the wait for all
of them last about as long as the slowest job, and how many HTTP requests does a
job cost."""

import asyncio
import time

from . import circuits, sdk_warnings
from .counters import counting_realtime, counting_requests
from .report import HIGHER_IS_BETTER, LOWER_IS_BETTER, Figure, summary_ms
from .service import final_commit, first_commit

SHOTS = 50
WAIT_TIMEOUT = 300.0
WARMUP_JOBS = 3
# The emulator's executions are CPU-bound threads (about 90 ms each here) that share
# one GIL with its event loop, and a submission waits for a free thread to parse its
# program. With this many runners, each sleeping EXEC_DELAY before it runs, fewer than
# one thread is busy on average: submissions are answered at once, the loop is not
# starved, and the queue drains at about EMULATOR_CONCURRENCY / EXEC_DELAY jobs per
# second while the waits are under way.
EMULATOR_CONCURRENCY = 20
EXEC_DELAY = 2.0
# The job waiter's realtime phase is bounded at this many seconds; a job still running
# then is found by polling.
REALTIME_WINDOW = 30.0


def _warm_up(client) -> None:
    """A few jobs first, waited for: the first compilation in the client and the first
    parse in the emulator are slow and would weigh on the first measured jobs only."""
    circuit = circuits.bell()
    for job in [client.execute(circuit, shots=SHOTS) for _ in range(WARMUP_JOBS)]:
        job.wait(WAIT_TIMEOUT)


def measure(emu, n: int) -> dict:
    """All jobs are submitted, then all waits started at once. The first jobs are final
    before their wait begins; the rest turn final while all the waits are under way."""
    client = emu.client()
    emu.set_fault(exec_delay=0.0)
    _warm_up(client)
    emu.set_fault(exec_delay=EXEC_DELAY)
    circuit = circuits.bell()

    async def timed(job):
        ok = await job.await_completion(WAIT_TIMEOUT)
        return ok, time.time()

    async def run(jobs):
        start = time.time()
        results = await asyncio.gather(*(timed(job) for job in jobs))
        return start, time.time(), results

    with sdk_warnings.recorded() as caught, counting_requests() as log, counting_realtime() as rt:
        submitted_at = time.time()
        jobs = [client.execute(circuit, shots=SHOTS) for _ in range(n)]
        submissions = len(log)
        gather_start, gather_end, results = asyncio.run(run(jobs))
    emu.set_fault(exec_delay=0.0)

    # Each wait reads its row once right after subscribing; any further read is a poll.
    reads = log.reads_by_row("/rest/v1/jobs")
    polled = sum(1 for job in jobs if reads.get(job.job_id, 0) > 1)
    run_times, lags, polled_lags, completed, final_before_gather, timeline = [], [], [], 0, 0, []
    for job, (ok, returned) in zip(jobs, results):
        commits = emu.commits(job.job_id)
        final = final_commit(commits)
        timeline.append([round(t - submitted_at, 3) if t is not None else None for t in
                         (first_commit(commits)["wall"], final and final["wall"], returned)])
        if ok and final is not None:
            completed += 1
            # Only a row that turned final while its wait was under way was notified.
            if final["wall"] < gather_start:
                final_before_gather += 1
            elif reads.get(job.job_id, 0) > 1:
                polled_lags.append(returned - final["wall"])
            else:
                lags.append(returned - final["wall"])
        if final is not None:
            run_times.append(final["wall"] - first_commit(commits)["wall"])
    slowest = max(run_times) if run_times else None
    return {
        "jobs": n, "completed": completed, "final_before_gather": final_before_gather,
        "answered_by_polling": polled,
        "emulator_concurrency": emu.concurrency, "exec_delay_s": EXEC_DELAY,
        "submit_all_s": gather_start - submitted_at,
        "gather_wall_s": gather_end - gather_start,
        "submit_and_wait_s": gather_end - submitted_at,
        "slowest_job_run_s": slowest,
        "job_run_s": summary_ms(run_times),
        "notification_lag": summary_ms(lags),
        "polled_lag": summary_ms(polled_lags),
        "http_requests": len(log), "http_requests_per_job": len(log) / n,
        "http_requests_submission_per_job": submissions / n,
        "http_requests_wait_per_job": (len(log) - submissions) / n,
        "http_by_endpoint": log.by_endpoint(), "http_ms_by_endpoint": log.ms_by_endpoint(),
        "realtime": rt.as_dict(), "subscribe": summary_ms(rt.subscribe_s),
        "remove_channel": summary_ms(rt.remove_s),
        "warnings": sdk_warnings.tally(caught),
        "gather_start_s": gather_start - submitted_at,
        "timeline": {"columns": ["insert", "final", "returned"], "unit": "s since first submission",
                     "jobs": timeline},
    }


def _ms(summary: dict, key: str) -> str:
    return f"{summary[key]:.0f} ms" if summary.get("n") else "n/a"


def figures(emu, n: int) -> list[Figure]:
    r = measure(emu, n)
    slowest = r["slowest_job_run_s"]
    budget = 1.5 * slowest if slowest else None
    lag, polled = r["notification_lag"], r["polled_lag"]
    ms = r["http_ms_by_endpoint"]
    endpoints = ", ".join(f"{k} x{v / n:.2f} ({ms[k]:.1f} ms each)"
                          for k, v in r["http_by_endpoint"].items())
    wall_note = "no job finished"
    if slowest:
        wall_note = (
            f"target 1.5 x the slowest job's run time, {slowest:.2f} s (final commit minus first "
            f"commit; the emulator runs {r['emulator_concurrency']} at a time, each after a "
            f"{r['exec_delay_s']:g} s delay, so its queue is part of it). Submitting took "
            f"{r['submit_all_s']:.2f} s before the gather. Of the {n} jobs, "
            f"{r['final_before_gather']} were final before the waits began; {lag.get('n', 0)} were "
            f"notified by realtime, final commit to return p50 {_ms(lag, 'p50_ms')}, p95 "
            f"{_ms(lag, 'p95_ms')}, max {_ms(lag, 'max_ms')}; {r['answered_by_polling']} were still "
            f"running when their wait's {REALTIME_WINDOW:g} s realtime phase ended and were found by "
            f"polling, p50 {_ms(polled, 'p50_ms')}, max {_ms(polled, 'max_ms')}. Subscribing the "
            f"{n} waits: p50 {_ms(r['subscribe'], 'p50_ms')}, max {_ms(r['subscribe'], 'max_ms')} each")
    return [
        Figure("concurrency_completed", f"concurrency: jobs completed of {n}", r["completed"], "",
               float(n), f">= {n}", HIGHER_IS_BETTER, details=r),
        Figure("concurrency_wall", f"concurrency: wall time of gather({n} waits)", r["gather_wall_s"],
               "s", budget, f"<= {budget:.2f} s" if budget else "-", LOWER_IS_BETTER, note=wall_note),
        Figure("concurrency_http_per_job", "concurrency: HTTP requests per job",
               r["http_requests_per_job"], "", None, "-", LOWER_IS_BETTER,
               note=(f"{r['http_requests_submission_per_job']:.2f} to submit, "
                     f"{r['http_requests_wait_per_job']:.2f} to wait: {endpoints}")),
    ]
