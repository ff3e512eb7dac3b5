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


def _exec_delay_for(client, n: int) -> tuple[float, float]:
    """An exec delay long enough that the last of `n` submissions is accepted before
    the first job runs, so every wait is under way before its row turns final;
    estimated from a few timed submissions. Returns (delay, seconds per submission)."""
    circuit = circuits.bell()
    per_job = []
    for _ in range(WARMUP_JOBS):
        start = time.perf_counter()
        client.execute(circuit, shots=SHOTS)
        per_job.append(time.perf_counter() - start)
    per_submission = sorted(per_job)[len(per_job) // 2]
    return max(2.0, 1.5 * n * per_submission + 1.5), per_submission


def measure(emu, n: int) -> dict:
    client = emu.client()
    emu.set_fault(exec_delay=0.0)
    delay, per_submission = _exec_delay_for(client, n)
    emu.set_fault(exec_delay=round(delay, 3))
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

    run_times, lags, completed = [], [], 0
    for job, (ok, returned) in zip(jobs, results):
        commits = emu.commits(job.job_id)
        final = final_commit(commits)
        if ok and final is not None:
            completed += 1
            lags.append(returned - final["wall"])
        if final is not None:
            run_times.append(final["wall"] - first_commit(commits)["wall"])
    slowest = max(run_times) if run_times else None
    return {
        "jobs": n, "completed": completed, "exec_delay_s": delay,
        "submission_s_per_job": per_submission,
        "submit_all_s": gather_start - submitted_at,
        "gather_wall_s": gather_end - gather_start,
        "submit_and_wait_s": gather_end - submitted_at,
        "slowest_job_run_s": slowest,
        "job_run_s": summary_ms(run_times),
        "notification_lag": summary_ms(lags),
        "http_requests": len(log), "http_requests_per_job": len(log) / n,
        "http_requests_submission_per_job": submissions / n,
        "http_requests_wait_per_job": (len(log) - submissions) / n,
        "http_by_endpoint": log.by_endpoint(), "http_ms_by_endpoint": log.ms_by_endpoint(),
        "realtime": rt.as_dict(), "subscribe": summary_ms(rt.subscribe_s),
        "remove_channel": summary_ms(rt.remove_s),
        "warnings": sdk_warnings.tally(caught),
    }


def figures(emu, n: int) -> list[Figure]:
    r = measure(emu, n)
    slowest = r["slowest_job_run_s"]
    budget = 1.5 * slowest if slowest else None
    lag = r["notification_lag"]
    ms = r["http_ms_by_endpoint"]
    endpoints = ", ".join(f"{k} x{v / n:.2f} {ms[k]:.1f} ms" for k, v in r["http_by_endpoint"].items())
    return [
        Figure("concurrency_completed", f"concurrency: jobs completed of {n}", r["completed"], "",
               float(n), f">= {n}", HIGHER_IS_BETTER, details=r),
        Figure("concurrency_wall", f"concurrency: wall time of gather({n} waits)", r["gather_wall_s"], "s",
               budget, f"<= {budget:.2f} s" if budget else "-", LOWER_IS_BETTER,
               note=(f"target 1.5 x the slowest job's run time ({slowest:.2f} s: final commit minus "
                     f"first commit, exec delay {r['exec_delay_s']:.2f} s); submitting the {n} jobs took "
                     f"{r['submit_all_s']:.2f} s beforehand; per job, final commit to return of its wait "
                     f"p50 {lag.get('p50_ms', float('nan')):.0f} ms, p95 {lag.get('p95_ms', float('nan')):.0f} ms, "
                     f"max {lag.get('max_ms', float('nan')):.0f} ms") if slowest else "no job finished"),
        Figure("concurrency_http_per_job", "concurrency: HTTP requests per job", r["http_requests_per_job"], "",
               None, "-", LOWER_IS_BETTER,
               note=(f"{r['http_requests_submission_per_job']:.2f} to submit, "
                     f"{r['http_requests_wait_per_job']:.2f} to wait; {endpoints}")),
    ]
