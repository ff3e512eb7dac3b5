"""The iterative loop: how long each iteration takes beyond the emulator's own work.

Per awaited iteration k, the emulator's commit log gives the insert of execution k,
its final state, and the insert of execution k + 1. The time between the final
state of k and the insert of k + 1 is what the client spent: hearing of the job's
final state, reading the executions back, calling the update function and
submitting the next execution (the emulator's handling of those requests
included, since it cannot be told apart from here)."""

import asyncio
import math
import time

from . import circuits, sdk_warnings
from .counters import counting_realtime, counting_requests
from .report import LOWER_IS_BETTER, Figure, summary_ms
from .service import final_commit, first_commit

SHOTS = 100
WAIT_TIMEOUT = 60.0
TARGET_MS = 50.0


def measure(emu, iterations: int, exec_delay: float) -> dict:
    client = emu.client()
    emu.set_fault(exec_delay=exec_delay)
    calls = []

    def update(counts: dict) -> dict:
        # A small step towards P(1) = 1/2, enough to change the circuit's parameter each time.
        calls.append(time.time())
        p1 = counts.get("1", 0) / max(1, sum(counts.values()))
        return {"theta": min(math.pi, max(0.0, 0.3 + len(calls) * 0.01 + (0.5 - p1)))}

    with sdk_warnings.recorded() as caught, counting_requests() as log, counting_realtime() as rt:
        start = time.time()
        job = asyncio.run(client.iterative_execute(circuits.rotation(), update, {"theta": 0.3},
                                                   num_iterations=iterations, shots=SHOTS,
                                                   timeout=WAIT_TIMEOUT))
        end = time.time()
        loop_requests = len(log)
    emu.set_fault(exec_delay=0.0)

    rows = []
    for execution in job.get_executions():
        commits = emu.commits(execution.id)
        final = final_commit(commits)
        rows.append((first_commit(commits)["wall"], final["wall"] if final else None))
    rows.sort()
    exec_times, overheads = [], []
    for (inserted, final), (next_inserted, _) in zip(rows, rows[1:]):
        if final is None:
            break
        exec_times.append(final - inserted)
        overheads.append(next_inserted - final)
    awaited = len(overheads)
    return {
        "iterations": iterations, "exec_delay_s": exec_delay, "executions": len(rows),
        "update_calls": len(calls), "awaited": awaited,
        "loop_wall_s": end - start,
        "period_s_mean": (rows[awaited][0] - rows[0][0]) / awaited if awaited else None,
        "exec": summary_ms(exec_times),
        "overhead": summary_ms(overheads),
        "http_requests_per_iteration": loop_requests / iterations,
        "http_client_ms_per_iteration": log.seconds() / iterations * 1e3,
        "http_by_endpoint": log.by_endpoint(), "http_ms_by_endpoint": log.ms_by_endpoint(),
        "realtime": rt.as_dict(), "subscribe": summary_ms(rt.subscribe_s),
        "remove_channel": summary_ms(rt.remove_s),
        "warnings": sdk_warnings.tally(caught),
    }


def figure(emu, iterations: int, exec_delay: float) -> Figure:
    r = measure(emu, iterations, exec_delay)
    o, e = r["overhead"], r["exec"]
    label = f"iterative: SDK time per iteration (exec delay {exec_delay:g} s)"
    if not o.get("n"):
        return Figure(f"iterative_overhead_{exec_delay:g}", label, None, "ms", TARGET_MS,
                      f"< {TARGET_MS:.1f} ms", LOWER_IS_BETTER, details=r,
                      note=f"no iteration completed; warnings: {r['warnings']}")
    ms = r["http_ms_by_endpoint"]
    endpoints = ", ".join(f"{k} x{v / iterations:.2f} ({ms[k]:.1f} ms each)"
                          for k, v in r["http_by_endpoint"].items())
    return Figure(
        f"iterative_overhead_{exec_delay:g}", label, o["mean_ms"], "ms", TARGET_MS, f"< {TARGET_MS:.1f} ms",
        LOWER_IS_BETTER, details=r,
        note=(f"mean over {o['n']} awaited iterations of {iterations} (p50 {o['p50_ms']:.1f}, "
              f"p95 {o['p95_ms']:.1f} ms), final commit of execution k to insert of k+1; emulator "
              f"execution {e['mean_ms']:.0f} ms mean; {r['http_requests_per_iteration']:.2f} HTTP "
              f"requests per iteration taking {r['http_client_ms_per_iteration']:.1f} ms at the client "
              f"({endpoints}); {r['realtime']['connections']} websocket connections, subscribe p50 "
              f"{r['subscribe'].get('p50_ms', float('nan')):.1f} ms, channel removal p50 "
              f"{r['remove_channel'].get('p50_ms', float('nan')):.1f} ms"))
