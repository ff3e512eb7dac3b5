"""Runs queued executions on the backends, off the event loop, and keeps each
job's status in step with its executions: RUNNING once one of them starts,
FAILED as soon as one fails, COMPLETED when all have completed."""
import asyncio
from concurrent.futures import ThreadPoolExecutor

from . import backends, changes
from .schema import utc_now_iso
from .state import State


class Worker:
    def __init__(self, state: State, concurrency: int = 2):
        self._state = state
        self._concurrency = concurrency
        self._queue: asyncio.Queue[str] = asyncio.Queue()
        self._pool = ThreadPoolExecutor(max_workers=concurrency, thread_name_prefix="emulator-run")
        self._tasks: list[asyncio.Task] = []

    def start(self) -> None:
        # Executions a previous run accepted but never finished are run now.
        for trevant_id in self._state.storage.pending_trevant_ids():
            self.enqueue(trevant_id)
        self._tasks = [asyncio.create_task(self._consume()) for _ in range(self._concurrency)]

    async def stop(self) -> None:
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        self._pool.shutdown(wait=False, cancel_futures=True)

    def enqueue(self, trevant_id: str) -> None:
        self._queue.put_nowait(trevant_id)

    def pending(self) -> int:
        return self._queue.qsize()

    async def parse(self, qasm: str):
        """Parse a program on the pool; the first parse is slow enough to stall the loop."""
        return await asyncio.get_running_loop().run_in_executor(self._pool, backends.parse, qasm)

    async def check_bindings(self, circuit, sets: list) -> None:
        """Bind every set once on the pool, raising what binding raises: working out the
        exported names of a new set of parameter names stalls the loop as parsing does."""
        def bind_all():
            for values in sets:
                backends.bind(circuit, values)
        await asyncio.get_running_loop().run_in_executor(self._pool, bind_all)

    async def _consume(self) -> None:
        while True:
            trevant_id = await self._queue.get()
            try:
                await self._execute(trevant_id)
            except asyncio.CancelledError:
                raise
            except Exception as e:  # keep the worker alive whatever one execution does
                self._finish(trevant_id, None, f"Internal emulator error: {e}")

    async def _execute(self, trevant_id: str) -> None:
        state = self._state
        delay = state.faults.exec_delay
        if delay:
            await asyncio.sleep(delay)
        row = state.storage.get("trevants", trevant_id)
        if row is None or row["status"] != "PENDING":
            return
        follows, circuit = state.storage.execution_plan(trevant_id)
        job = state.storage.get("jobs", row["job_id"])
        if follows and job is not None and job["status"] == "PENDING":
            changes.update(state, "jobs", job["id"], status="RUNNING", updated_at=utc_now_iso())
        device = backends.find(row["backend_name"], row["provider"])
        if state.faults.fail_executions is not None:
            self._finish(trevant_id, None, state.faults.fail_executions)
            return
        if device is None:
            self._finish(trevant_id, None, f"Backend {row['backend_name']} is no longer available")
            return
        try:
            counts = await asyncio.get_running_loop().run_in_executor(
                self._pool, backends.run, device, circuit or job["qasm"], row["parameters"], row["shots"])
        except Exception as e:
            self._finish(trevant_id, None, str(e) or type(e).__name__)
            return
        self._finish(trevant_id, counts, None, device)

    def _finish(self, trevant_id: str, counts, error, device=None) -> None:
        state = self._state
        now = utc_now_iso()
        if error is None:
            row = changes.update(state, "trevants", trevant_id, status="COMPLETED", counts=counts,
                                 executed_at=now, backend_version=device.version,
                                 hardware_id=device.hardware_id, error=None, updated_at=now)
        else:
            row = changes.update(state, "trevants", trevant_id, status="FAILED", error=error,
                                 updated_at=now)
        follows, _ = state.storage.execution_plan(trevant_id)
        if follows:
            self._settle_job(row["job_id"])

    def _settle_job(self, job_id: str) -> None:
        state = self._state
        executions = state.storage.trevants_of_job(job_id)
        failed = [e for e in executions if e["status"] == "FAILED"]
        if failed:
            status, error = "FAILED", failed[0]["error"]
        elif all(e["status"] == "COMPLETED" for e in executions):
            status, error = "COMPLETED", None
        else:
            status, error = "RUNNING", None
        job = state.storage.get("jobs", job_id)
        if job is not None and (job["status"], job["error"]) != (status, error):
            changes.update(state, "jobs", job_id, status=status, error=error, updated_at=utc_now_iso())
