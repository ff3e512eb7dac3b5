"""Records benchmark: rows -> validated execution records -> handles -> getters,
compiled modules against the plain-Python baseline."""

import random
import time

from . import records_baseline

N_ROWS = 100_000


def make_rows(n=N_ROWS, seed=7):
    rng = random.Random(seed)
    rows = []
    for i in range(n):
        status = rng.choice(("PENDING", "COMPLETED", "FAILED"))
        row = {
            "id": f"exec-{i}",
            "job_id": "job-1",
            "status": status,
            "parameters": {"theta": rng.random()},
            "queued_at": "2026-12-12T10:00:00.123456+00:00",
            "provider": "simulator",
            "backend_name": "AerSimulator",
            "shots": 1024,
        }
        if status == "COMPLETED":
            row.update(counts={"0": 500, "1": 524}, executed_at="2026-12-12T10:00:01+00:00",
                       backend_version="0.18.2", hardware_id="aer-cpu-0")
        elif status == "FAILED":
            row["error"] = "circuit too deep"
        rows.append(row)
    return rows


class _Job:
    job_id = "job-1"

    def __init__(self):
        self._varnel_client = object()


def run_once(data_cls, handle_cls, rows):
    job = _Job()
    start = time.perf_counter()
    handles = [handle_cls(data_cls(row), job) for row in rows]
    for h in handles:
        if h._in_final_state:
            h.id, h.parameters, h.queued_at, h.backend_name, h.provider, h.shots
            h.get_counts(), h.get_status(), h.get_executed_at()
            h.get_backend_version(), h.get_hardware_id(), h.get_error()
    return time.perf_counter() - start


def measure(repeats=5):
    from varnel_sdk import trevant

    rows = make_rows()
    compiled = min(run_once(trevant.JobExecutionData, trevant.JobExecution, rows) for _ in range(repeats))
    baseline = min(run_once(records_baseline.JobExecutionData, records_baseline.JobExecution, rows)
                   for _ in range(repeats))
    return {"compiled_s": compiled, "baseline_s": baseline, "speedup": baseline / compiled}
