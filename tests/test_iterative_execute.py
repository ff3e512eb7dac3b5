"""iterative_execute: one job fed with executions whose parameters follow from the counts before."""

import asyncio
import warnings
from types import SimpleNamespace

import pytest

from varnel_sdk.job import Job, JobData
from varnel_sdk.varnel import MultipleExecutionJob, Varnel

CIRCUIT = object()  # passed through untouched


class Parameters(dict):
    pass


class FakeExecution:
    def __init__(self, ident, status="COMPLETED", counts=None):
        self.id = ident
        self.status = status
        self.counts = {"0": int(ident.split("-")[1])} if counts is None else counts
        self.count_reads = 0

    def get_status(self):
        return self.status

    def get_counts(self):
        self.count_reads += 1
        return self.counts


class Service:
    """The client's own calls as iterative_execute makes them, with a fault injected at one
    loop pass (`fault_pass`): the job wait, the execution list, the update function and the
    submission each read it."""

    def __init__(self, fault=None, fault_pass=0):
        self.fault, self.fault_pass = fault, fault_pass
        self.submissions, self.waits, self.updates = [], [], []
        self.executions = {}

    def injected(self, name):
        return self.fault == name and len(self.waits) - 1 == self.fault_pass

    # _execute_circuit(circuit, parameters, shots, backend, multi_execution)
    def execute_circuit(self, circuit, parameters, shots, backend, options):
        self.submissions.append((circuit, parameters, shots, backend, options))
        if self.injected("submission refused"):
            raise RuntimeError("Failed to execute circuit: backend offline")
        if self.injected("no execution returned"):
            return JobData({"id": "job-7", "status": "PENDING"}), []
        if self.injected("not a pair"):
            return 1, 2, 3
        ident = f"exec-{len(self.submissions)}"
        self.executions[ident] = FakeExecution(ident)
        return (JobData({"id": "job-7", "status": "PENDING"}),
                [SimpleNamespace(_id=ident), SimpleNamespace(_id="not-this-one")])

    async def await_job(self, job, timeout):
        self.waits.append((job, timeout))
        await asyncio.sleep(0)
        if self.injected("timed out"):
            return None
        status = "FAILED" if self.injected("job failed") else "COMPLETED"
        return JobData({"id": "job-7", "status": status})

    def get_trevants(self, job):
        executions = list(self.executions.values())
        awaited = executions[-1]
        if self.injected("execution missing"):
            executions.remove(awaited)
        if self.injected("execution failed"):
            awaited.status = "FAILED"
        if self.injected("no counts"):
            awaited.counts = {}
        return executions

    def update(self, counts):
        self.updates.append(counts)
        if self.injected("update raises"):
            raise ValueError("angle out of range")
        if self.injected("update cancelled"):
            raise asyncio.CancelledError()
        return {"theta": 0.5 * len(self.updates)}


@pytest.fixture
def service():
    return Service()


def make_client(service):
    client = Varnel.__new__(Varnel)
    client._execute_circuit = service.execute_circuit
    client._await_job_completion = service.await_job
    client._get_trevants = service.get_trevants
    client._get_job = lambda job: JobData({"id": "job-7", "status": "PENDING"})
    return client


def run(coro):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = asyncio.run(coro)
    return result, [(w.category, str(w.message)) for w in caught]


def iterate(service, num_iterations, **kwargs):
    client = make_client(service)
    return run(client.iterative_execute(CIRCUIT, service.update, {"theta": 0.0},
                                        num_iterations, **kwargs))


@pytest.mark.parametrize("num_iterations, submitted", [(4, 4), (2, 2), (1, 1), (0, 1), (-3, 1)])
def test_every_iteration_is_submitted_and_all_but_the_last_awaited(service, num_iterations, submitted):
    job, warned = iterate(service, num_iterations, shots=100, backend="ibm_kyiv", timeout=7)
    assert warned == []

    assert type(job) is Job and job.job_id == "job-7"
    assert [s[:4] for s in service.submissions] == [
        (CIRCUIT, {"theta": 0.0} if k == 0 else {"theta": 0.5 * k}, 100, "ibm_kyiv")
        for k in range(submitted)]
    options = [s[4] for s in service.submissions]
    assert all(type(o) is MultipleExecutionJob for o in options)
    assert [o.override_job_id for o in options] == [None] + ["job-7"] * (submitted - 1)

    # Each pass waits for the whole job and reads the execution submitted just before.
    assert service.waits == [(job, 7.0)] * (submitted - 1)
    assert all(type(t) is float for _, t in service.waits)
    assert service.updates == [{"0": k} for k in range(1, submitted)]
    assert [service.executions[f"exec-{k}"].count_reads for k in range(1, submitted + 1)] == \
        [2] * (submitted - 1) + [0]
    assert job.get_status() == ("COMPLETED" if submitted > 1 else "PENDING")


def test_defaults_reach_the_submission_and_the_wait(service):
    client = make_client(service)
    job, _ = run(client.iterative_execute(CIRCUIT, service.update, {"theta": 0.0}))
    assert len(service.submissions) == 10
    assert {s[2:4] for s in service.submissions} == {(1024, "AerSimulator")}
    assert {t for _, t in service.waits} == {10000.0}


# Faults in pass 1: iteration 2 is the one awaited, iteration 3 the one being submitted.
@pytest.mark.parametrize("fault, warning, submitted", [
    ("timed out", "Timed out on iteration 2", 2),
    ("job failed", "Job did not complete successfully in iteration 2. Terminating.", 2),
    ("execution missing", "Unable to retrieve execution results for iteration 2. Terminating.", 2),
    ("execution failed", "Execution did not complete successfully in iteration 2. Terminating.", 2),
    ("no counts", "Unable to retrieve counts for iteration 2. Terminating.", 2),
    ("update raises", "Iteration 3 failed with error: angle out of range. Terminating.", 2),
    ("submission refused",
     "Iteration 3 failed with error: Failed to execute circuit: backend offline. Terminating.", 3),
    ("no execution returned", "Iteration 3 failed with error: list index out of range. Terminating.", 3),
    ("not a pair", "Iteration 3 failed with error: too many values to unpack (expected 2). Terminating.", 3),
])
def test_each_failure_ends_the_loop_with_a_warning_and_the_job(fault, warning, submitted):
    service = Service(fault, fault_pass=1)
    job, warned = iterate(service, 5)
    assert warned == [(RuntimeWarning, warning)]
    assert type(job) is Job and job.job_id == "job-7"
    assert len(service.submissions) == submitted and len(service.waits) == 2
    expected_status = "FAILED" if fault == "job failed" else "COMPLETED"
    assert job.get_status() == expected_status


def fail_first_submission(service):
    def refuse(*args):
        raise RuntimeError("Failed to execute circuit: unauthorized")
    service.execute_circuit = refuse
    return RuntimeError


def fail_wait(service):
    async def broken(job, timeout):
        raise RuntimeError("Failed to check the job status: gone")
    service.await_job = broken
    return RuntimeError


def fail_listing(service):
    def broken(job):
        raise RuntimeError("Failed to retrieve job executions: gone")
    service.get_trevants = broken
    return RuntimeError


def cancel_in_update(service):
    service.fault, service.fault_pass = "update cancelled", 0
    return asyncio.CancelledError


@pytest.mark.parametrize("fail", [fail_first_submission, fail_wait, fail_listing, cancel_in_update])
def test_failures_outside_the_guarded_step_propagate(service, fail):
    error_type = fail(service)
    with pytest.raises(error_type):
        iterate(service, 3)


@pytest.mark.parametrize("kwargs, message", [
    ({"timeout": "long", "initial_parameters": None}, "must be real number, not str"),
    ({"initial_parameters": None},
     "Argument 'initial_parameters' has incorrect type (expected dict, got NoneType)"),
    ({"initial_parameters": Parameters(theta=0.0)},
     "Argument 'initial_parameters' has incorrect type (expected dict, got Parameters)"),
    ({"num_iterations": True, "shots": "many"},
     "Argument 'num_iterations' has incorrect type (expected int, got bool)"),
    ({"num_iterations": 3.0}, "Argument 'num_iterations' has incorrect type (expected int, got float)"),
    ({"shots": "1024", "backend": None}, "Argument 'shots' has incorrect type (expected int, got str)"),
    ({"backend": None}, "Argument 'backend' has incorrect type (expected str, got NoneType)"),
])
def test_arguments_are_tested_in_order_when_called(service, kwargs, message):
    client = make_client(service)
    arguments = {"circuit": CIRCUIT, "parameter_update_fn": service.update,
                 "initial_parameters": {"theta": 0.0}, **kwargs}
    with pytest.raises(TypeError) as info:
        client.iterative_execute(**arguments)
    assert str(info.value) == message
    assert service.submissions == []
