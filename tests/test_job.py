"""Job records: JobStatus, JobData and the Job handle."""

import asyncio
import enum
import gc
import inspect
import warnings
from collections import OrderedDict
from datetime import datetime, timezone

import pytest

from varnel_sdk import job as job_module
from varnel_sdk.job import Job, JobData, JobStatus
from varnel_sdk.trevant import JobExecution, JobExecutionData

ROW = {
    "id": "job-1",
    "user_id": "user-9",
    "status": "RUNNING",
    "qasm": "OPENQASM 3.0;",
    "created_at": "2026-12-12T10:00:00+00:00",
    "updated_at": "2026-12-12T10:00:05Z",
    "error": None,
}
SUBMISSION = {"id": None, "user_id": "user-9", "status": "PENDING", "qasm": "OPENQASM 3.0;"}
EXECUTION_ROW = {"id": "exec-1", "job_id": "job-1", "status": "PENDING", "provider": "simulator",
                 "backend_name": "AerSimulator", "shots": 100}


class FakeClient:
    """Stands in for the client: serves `rows` to `_get_job` in turn and counts reads."""

    password = "hunter2-secret"

    def __init__(self, *rows, wait_result=None):
        self.rows = list(rows)
        self.fetched_for = []
        self.listed_for = []
        self.wait_result = wait_result
        self.waits = []

    def _get_job(self, job):
        self.fetched_for.append(job)
        if not self.rows:
            raise RuntimeError("Failed to check the job status: no session")
        return JobData(self.rows.pop(0))

    def _get_trevants(self, job):
        self.listed_for.append(job)
        return [JobExecution(JobExecutionData(dict(EXECUTION_ROW)), job)]

    async def _await_job_completion(self, job, timeout):
        self.waits.append((job, timeout))
        return self.wait_result


def make_job(row=ROW, *rows, **client_kwargs):
    client = FakeClient(*rows, **client_kwargs)
    return Job(JobData(dict(row)), client), client


def with_status(status, **changes):
    return {**ROW, "status": status, **changes}


# ---------------------------------------------------------------- status and record


def test_job_status_members():
    assert issubclass(JobStatus, enum.Enum)
    assert [(m.name, m.value) for m in JobStatus] == [
        (s, s) for s in ("PENDING", "RUNNING", "COMPLETED", "FAILED", "CANCELLED")]
    assert JobStatus.COMPLETED.value == "COMPLETED"


@pytest.mark.parametrize(
    "status, final",
    [("PENDING", False), ("RUNNING", False), ("COMPLETED", True), ("FAILED", True),
     ("CANCELLED", True)],
)
def test_final_statuses(status, final):
    assert JobData(with_status(status))._cached_in_final_state() is final


def test_record_reads_the_row():
    record = JobData({**ROW, "error": "boom", "extra": 1})
    assert vars(record) == {
        "_id": "job-1", "_user_id": "user-9", "_status": JobStatus.RUNNING, "_qasm": "OPENQASM 3.0;",
        "_created_at": datetime(2026, 12, 12, 10, tzinfo=timezone.utc),
        "_updated_at": datetime(2026, 12, 12, 10, 0, 5, tzinfo=timezone.utc), "_error": "boom",
    }


def test_fresh_submission_builds_an_open_record():
    record = JobData(dict(SUBMISSION))
    assert record._id is None and record._status is JobStatus.PENDING
    assert record._created_at is None and record._updated_at is None and record._error is None
    assert record._cached_in_final_state() is False


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"status": "pending"}, ValueError, "'pending' is not a valid JobStatus"),
        ({"status": None}, ValueError, "None is not a valid JobStatus"),
        ({"created_at": "soon"}, ValueError, "Invalid isoformat string: 'soon'"),
        ({"updated_at": 5}, TypeError, "fromisoformat: argument must be str"),
    ],
)
def test_rows_that_are_refused(changes, error, message):
    with pytest.raises(error) as info:
        JobData({**ROW, **changes})
    assert str(info.value) == message


@pytest.mark.parametrize("data, type_name",
                         [(None, "NoneType"), (OrderedDict(ROW), "collections.OrderedDict")])
def test_the_row_must_be_exactly_a_dict(data, type_name):
    with pytest.raises(TypeError) as info:
        JobData(data)
    assert str(info.value) == f"Argument 'data' has incorrect type (expected dict, got {type_name})"


def test_empty_timestamps_give_none():
    record = JobData(with_status("PENDING", created_at="", updated_at=None))
    assert record._created_at is None and record._updated_at is None


# ---------------------------------------------------------------- the handle


def test_handle_binds_record_and_client():
    record = JobData(dict(ROW))
    client = FakeClient()
    job = Job(record, client)
    assert job.job_id == "job-1" and job._varnel_client is client
    assert job._in_final_state is False and job._cached_in_final_state() is False
    assert {k: v for k, v in vars(job).items() if k in vars(record)} == vars(record)


def test_job_id_is_a_read_only_property():
    job, _ = make_job(SUBMISSION)
    assert job.job_id is None
    assert isinstance(inspect.getattr_static(Job, "job_id"), property)
    with pytest.raises(AttributeError):
        job.job_id = "other"


def test_get_status_rereads_the_row_until_the_job_is_final():
    job, client = make_job(ROW, with_status("RUNNING"), with_status("COMPLETED"))
    assert job.get_status() == "RUNNING"
    assert job.get_status() == "COMPLETED"
    assert job.get_status() == JobStatus.COMPLETED.value
    assert client.fetched_for == [job, job]
    assert job._in_final_state is True


def test_final_job_answers_from_memory():
    job, client = make_job(with_status("FAILED", error="quota"))
    assert job.get_status() == "FAILED" and client.fetched_for == []


def test_refetch_failures_propagate():
    job, _ = make_job()
    with pytest.raises(RuntimeError, match="^Failed to check the job status: no session$"):
        job.get_status()


def test_update_replaces_the_state_and_keeps_the_client():
    job, client = make_job()
    job._update_from_data(JobData(with_status("CANCELLED", id="job-1")))
    assert job._status is JobStatus.CANCELLED and job._in_final_state is True
    assert job._varnel_client is client


def test_get_executions_asks_the_client_for_this_job():
    job, client = make_job()
    [execution] = job.get_executions()
    assert client.listed_for == [job] and execution._job is job


def test_execution_handles_refresh_their_job_through_it():
    job, client = make_job(ROW, with_status("COMPLETED"))
    [execution] = job.get_executions()
    assert execution.get_job() is job and client.fetched_for == [job]
    assert execution.get_job() is job and client.fetched_for == [job]


def test_a_job_without_a_client_makes_its_executions_fail():
    job = Job(JobData(dict(ROW)), None)
    with pytest.raises(ValueError, match="^JobExecution must have a valid Varnel client.$"):
        JobExecution(JobExecutionData(dict(EXECUTION_ROW)), job)


def test_repr_shows_id_and_status_only():
    job, client = make_job()
    assert repr(job) == "Job(id='job-1', status='RUNNING')"
    assert client.password not in repr(job) and client.fetched_for == []
    assert repr(Job.__new__(Job)) == "Job(id=None, status=None)"


def test_blank_instance_is_usable():
    job = Job.__new__(Job)
    job._update_from_data(JobData(with_status("COMPLETED")))
    assert job.job_id == "job-1" and job.get_status() == "COMPLETED"


def test_subclass_overrides_are_honoured():
    class Always(Job):
        def _cached_in_final_state(self):
            return True

    job = Always(JobData(dict(ROW)), FakeClient())
    assert job._in_final_state is True and job.get_status() == "RUNNING"


# ---------------------------------------------------------------- waiting


def test_await_completion_updates_from_a_final_record():
    final = JobData(with_status("COMPLETED"))
    job, client = make_job(wait_result=final)
    assert asyncio.run(job.await_completion(3)) is True
    assert client.waits == [(job, 3.0)] and type(client.waits[0][1]) is float
    assert job._status is JobStatus.COMPLETED and job._in_final_state is True


def test_await_completion_gives_false_when_the_wait_runs_out():
    job, client = make_job(wait_result=None)
    assert asyncio.run(job.await_completion()) is False
    assert client.waits == [(job, 1000.0)] and job._status is JobStatus.RUNNING


def test_await_completion_refuses_a_bad_timeout_at_call_time():
    job, client = make_job()
    with pytest.raises(TypeError, match="must be real number, not str"):
        job.await_completion("soon")
    assert client.waits == []


def test_wait_drives_await_completion_from_a_script():
    job, client = make_job(wait_result=JobData(with_status("FAILED", error="quota")))
    assert job.wait(2) is True
    assert client.waits == [(job, 2.0)] and job.get_status() == "FAILED"
    assert client.fetched_for == []


class Scripted(Job):
    """A Job whose waiting coroutine is plain Python, so wait() is tested on its own."""

    async def await_completion(self, timeout=1000.0):
        self.awaited = (timeout, asyncio.get_running_loop())
        return "done"


def test_wait_runs_the_coroutine_to_completion():
    job = Scripted(JobData(dict(ROW)), FakeClient())
    assert job.wait(7) == "done"
    assert job.awaited[0] == 7.0 and type(job.awaited[0]) is float
    assert job.wait() == "done" and job.awaited[0] == 1000.0


def test_wait_inside_a_running_loop_points_to_await_completion():
    job = Scripted(JobData(dict(ROW)), FakeClient())

    async def main():
        with pytest.raises(RuntimeError) as info:
            job.wait(1)
        return str(info.value)

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an abandoned coroutine would warn "never awaited"
        message = asyncio.run(main())
        gc.collect()
    assert "await job.await_completion()" in message
    assert not hasattr(job, "awaited")


def test_wait_refuses_a_bad_timeout():
    job = Scripted(JobData(dict(ROW)), FakeClient())
    with pytest.raises(TypeError, match="must be real number, not NoneType"):
        job.wait(None)


# ---------------------------------------------------------------- introspection


def test_module_globals():
    public = {k for k in vars(job_module) if not k.startswith("__")}
    assert public == {"Any", "Optional", "TYPE_CHECKING", "Enum", "datetime", "asyncio",
                      "JobStatus", "JobData", "Job"}


@pytest.mark.parametrize(
    "function, signature",
    [
        (JobData.__init__, "(self, data: 'dict[str, Any]')"),
        (JobData._cached_in_final_state, "(self) -> 'bool'"),
        (Job.__init__, "(self, job_data: 'JobData', varnel_client: 'Varnel')"),
        (Job._update_from_data, "(self, job_data: 'JobData') -> 'None'"),
        (Job._refetch, "(self) -> 'None'"),
        (Job.job_id.fget, "(self) -> 'Optional[str]'"),
        (Job.get_status, "(self) -> 'str'"),
        (Job.get_executions, "(self) -> 'list[JobExecution]'"),
        (Job.await_completion, "(self, timeout: 'float' = 1000.0) -> 'bool'"),
        (Job.wait, "(self, timeout: 'float' = 1000.0) -> 'bool'"),
    ],
)
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


def test_public_members_are_documented():
    for member in [Job, JobData, JobStatus, Job.job_id, Job.get_status, Job.get_executions,
                   Job.await_completion, Job.wait, JobData._cached_in_final_state]:
        assert inspect.getdoc(member), member
    assert inspect.iscoroutinefunction(Job.await_completion)
    assert not inspect.iscoroutinefunction(Job.wait)
    assert JobData.__annotations__ == {
        "_id": "Optional[str]", "_user_id": "Optional[str]", "_status": "JobStatus",
        "_qasm": "Optional[str]", "_created_at": "Optional[datetime]",
        "_updated_at": "Optional[datetime]", "_error": "Optional[str]"}
