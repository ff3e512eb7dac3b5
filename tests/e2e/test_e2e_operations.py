"""Every public operation against the emulator, through the real libraries."""
import asyncio
import math

import pytest
import requests

from e2e_helpers import no_sdk_warnings, bell, rotation
from varnel_sdk.job import Job
from varnel_sdk.trevant import JobExecution


def test_catalogue_and_statistics(client):
    catalogue = client.list_backends()
    assert catalogue["simulator"] == ["AerSimulator"]
    assert client.list_backends("simulator") == ["AerSimulator"]
    assert client.list_backends("no-such-provider") is None

    provider, names = next((p, n) for p, n in catalogue.items() if p != "simulator")
    with no_sdk_warnings():
        stats = client.get_backend_stats(names[0])
        assert client._validate_backend(names[0]) == (names[0], provider)
    assert isinstance(stats, dict) and stats
    assert isinstance(client.get_backend_stats("AerSimulator"), dict)


def test_unknown_backend_falls_back_to_the_default_with_a_warning(client):
    with pytest.warns(FutureWarning, match="^Backend not supported. Defaulting to AerSimulator$"):
        job = client.execute(bell(), shots=100, backend="NoSuchDevice")
    assert job.wait(60) is True
    [execution] = job.get_executions()
    assert execution.backend_name == "AerSimulator"


def test_bell_job_and_its_handles(client):
    job = client.execute(bell(), shots=500)
    assert isinstance(job, Job) and job.job_id
    assert job.job_id in repr(job)
    assert job.wait(60) is True
    assert job.get_status() == "COMPLETED"

    [execution] = job.get_executions()
    assert isinstance(execution, JobExecution)
    assert execution.get_job() is job
    assert execution.get_status() == "COMPLETED"
    counts = execution.get_counts()
    assert sum(counts.values()) == 500 and set(counts) <= {"00", "11"}
    assert execution.shots == 500 and execution.provider and execution.parameters is None
    assert execution.get_executed_at() is not None and execution.queued_at is not None
    assert execution.get_backend_version() and execution.get_hardware_id()
    assert execution.get_error() is None


def test_parameter_sweep_gives_one_execution_per_set(client):
    sweep = [{"theta": 0.0}, {"theta": math.pi}, {"theta": math.pi / 2}]
    job = client.execute(rotation(), parameters=sweep, shots=400)

    async def wait_each():
        executions = job.get_executions()
        done = await asyncio.gather(*(e.await_completion(60) for e in executions))
        return executions, done

    executions, done = asyncio.run(wait_each())
    assert done == [True, True, True]
    by_theta = {e.parameters["theta"]: e.get_counts() for e in executions}
    assert by_theta[0.0] == {"0": 400}
    assert by_theta[math.pi] == {"1": 400}
    assert set(by_theta[math.pi / 2]) == {"0", "1"}


def test_iterative_execute_runs_in_one_job(client):
    seen = []

    def update(counts):
        seen.append(counts)
        return {"theta": math.pi * len(seen) / 4}

    with no_sdk_warnings():
        job = asyncio.run(client.iterative_execute(rotation(), update, {"theta": 0.0}, num_iterations=3,
                                                   shots=200, timeout=60))
    assert len(seen) == 2 and seen[0] == {"0": 200}
    assert len(job.get_executions()) == 3
    assert job.get_status() in ("PENDING", "RUNNING", "COMPLETED")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"shots": True}, TypeError, "Argument 'shots' has incorrect type (expected int, got bool)"),
        ({"parameters": ({"theta": 1.0},)}, TypeError,
         "If provided, 'parameters' must be of type dict, or list[dict]"),
        ({"parameters": {"phi": 1.0}}, Exception,
         "Failed to execute circuit: The number of parameters in the circuit (1) was not equal to "
         "the number of parameters provided in {'phi': 1.0}"),
        ({"shots": 0}, Exception, "Failed to execute circuit: Failed to queue job: "),
    ],
)
def test_bad_input_is_answered_with_the_documented_errors(client, kwargs, error, message):
    with pytest.raises(error) as err:
        client.execute(rotation(), **{"parameters": {"theta": 1.0}, **kwargs})
    assert str(err.value).startswith(message)


def test_a_failing_execution_surfaces_its_error(client, service):
    service.set_fault(fail_executions="device offline")
    job = client.execute(bell(), shots=100)
    assert job.wait(60) is True
    assert job.get_status() == "FAILED"
    [execution] = job.get_executions()
    assert execution.get_status() == "FAILED"
    assert "device offline" in execution.get_error()


def test_service_errors_reach_the_caller(client, service):
    service.set_fault(http_errors=[{"prefix": "/v1/backends", "status": 503}])
    with pytest.raises(requests.HTTPError):
        client.list_backends()
    assert client.get_backend_stats("AerSimulator") is None
