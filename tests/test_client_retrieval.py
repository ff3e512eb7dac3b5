"""Reading job and execution rows back from the tables."""

from types import SimpleNamespace
from unittest import mock

import pytest

from fakes import NOW, client, clock, http, session  # noqa: F401
from varnel_sdk.job import Job, JobData
from varnel_sdk.trevant import JobExecution, JobExecutionData

JOB_ROW = {"id": "job-1", "user_id": "user-7d3c", "status": "COMPLETED", "qasm": "OPENQASM 3.0;"}


def execution_row(id, job_id="job-1", **extra):
    row = {"id": id, "job_id": job_id, "status": "PENDING", "provider": "simulator",
           "backend_name": "AerSimulator", "shots": 100}
    row.update(extra)
    return row


@pytest.fixture
def tables(client):
    client._supabase.rows = {
        "jobs": [JOB_ROW, {"id": "job-2", "status": "PENDING"}],
        "trevants": [execution_row("e1"), execution_row("other", job_id="job-2"), execution_row("e2")],
    }
    return client._supabase


def handle(client, job_id="job-1"):
    return Job(JobData({"id": job_id, "status": "PENDING"}), client)


class TestQueries:
    def test_get_job(self, client, tables):
        job_data = client._get_job(handle(client))
        assert type(job_data) is JobData and vars(job_data)["_id"] == "job-1"
        assert tables.queries == [[("table", "jobs"), ("select", "*"), ("eq", "id", "job-1")]]

    def test_get_trevants(self, client, tables):
        job = handle(client)
        executions = client._get_trevants(job)
        assert [type(e) for e in executions] == [JobExecution, JobExecution]
        assert [e.id for e in executions] == ["e1", "e2"]
        assert all(e._job is job for e in executions)
        assert tables.queries == [[("table", "trevants"), ("select", "*"), ("eq", "job_id", "job-1")]]

    def test_get_trevants_without_rows(self, client, tables):
        assert client._get_trevants(handle(client, "job-3")) == []

    def test_get_execution(self, client, tables):
        execution = client._get_trevants(handle(client))[1]
        tables.queries.clear()
        data = client._get_execution(execution)
        assert type(data) is JobExecutionData and vars(data)["_id"] == "e2"
        assert tables.queries == [[("table", "trevants"), ("select", "*"), ("eq", "id", "e2")]]

    def test_first_row_wins(self, client, tables):
        tables.rows["jobs"] = [dict(JOB_ROW, qasm="first"), dict(JOB_ROW, qasm="second")]
        assert vars(client._get_job(handle(client)))["_qasm"] == "first"

    def test_arguments_are_any_objects_with_the_identifier(self, client, tables):
        assert vars(client._get_job(SimpleNamespace(job_id="job-2")))["_id"] == "job-2"
        assert vars(client._get_execution(execution=SimpleNamespace(id="e1")))["_id"] == "e1"

    def test_session_is_checked_first(self, client, tables):
        client._supabase.auth.current = session(expires_at=NOW)
        client._get_job(handle(client))
        assert client._supabase.auth.names() == ["get_session", "refresh_session"]

    def test_table_names_are_looked_up_when_called(self, client, tables):
        tables.rows["jobs_v2"] = [dict(JOB_ROW, id="job-1", qasm="v2")]
        tables.rows["trevants_v2"] = [execution_row("e9")]
        with mock.patch("varnel_sdk.varnel.JOB_TABLE", "jobs_v2"), \
                mock.patch("varnel_sdk.varnel.TREVANT_TABLE", "trevants_v2"):
            assert vars(client._get_job(handle(client)))["_qasm"] == "v2"
            assert [e.id for e in client._get_trevants(handle(client))] == ["e9"]
            assert vars(client._get_execution(SimpleNamespace(id="e9")))["_id"] == "e9"
        assert [q[0] for q in tables.queries] == [("table", "jobs_v2"), ("table", "trevants_v2"),
                                                  ("table", "trevants_v2")]


class TestFailures:
    @pytest.mark.parametrize(
        "method, argument, prefix",
        [
            ("_get_job", lambda c: handle(c, "job-404"), "Failed to check the job status: "),
            ("_get_execution", lambda c: SimpleNamespace(id="e-404"), "Failed to check the job execution status: "),
        ],
    )
    def test_missing_row(self, client, tables, method, argument, prefix):
        with pytest.raises(RuntimeError) as info:
            getattr(client, method)(argument(client))
        assert str(info.value) == prefix + "list index out of range"
        assert type(info.value.__cause__) is IndexError

    @pytest.mark.parametrize(
        "method, prefix",
        [
            ("_get_job", "Failed to check the job status: "),
            ("_get_trevants", "Failed to retrieve job executions: "),
            ("_get_execution", "Failed to check the job execution status: "),
        ],
    )
    def test_refused_session_sends_no_query(self, client, tables, method, prefix):
        client._supabase.auth.current = session(expires_at=NOW)
        client._supabase.auth.refreshed = None
        with pytest.raises(RuntimeError) as info:
            getattr(client, method)(SimpleNamespace(job_id="job-1", id="e1"))
        assert str(info.value) == prefix + "Session refresh failed. Please log in again."
        assert type(info.value.__cause__) is Exception
        assert tables.queries == []

    @pytest.mark.parametrize(
        "method, prefix",
        [
            ("_get_job", "Failed to check the job status: "),
            ("_get_trevants", "Failed to retrieve job executions: "),
            ("_get_execution", "Failed to check the job execution status: "),
        ],
    )
    def test_query_errors(self, client, tables, method, prefix):
        cause = ConnectionError("network down")
        tables.rows = {"jobs": cause, "trevants": cause}
        with pytest.raises(RuntimeError) as info:
            getattr(client, method)(SimpleNamespace(job_id="job-1", id="e1"))
        assert str(info.value) == prefix + "network down"
        assert info.value.__cause__ is cause

    def test_completed_execution_without_counts(self, client, tables):
        tables.rows["trevants"] = [execution_row("e1", status="COMPLETED")]
        with pytest.raises(RuntimeError) as info:
            client._get_execution(SimpleNamespace(id="e1"))
        assert str(info.value) == ("Failed to check the job execution status: "
                                   "Completed JobExecutionData is missing required fields.")
        assert type(info.value.__cause__) is ValueError

    def test_one_bad_row_fails_the_whole_list(self, client, tables):
        tables.rows["trevants"] = [execution_row("e1"), execution_row("e2", status="done")]
        with pytest.raises(RuntimeError, match="^Failed to retrieve job executions: 'done' is not a valid"):
            client._get_trevants(handle(client))

    def test_job_without_a_client(self, client, tables):
        with pytest.raises(RuntimeError) as info:
            client._get_trevants(Job(JobData({"id": "job-1", "status": "PENDING"}), None))
        assert str(info.value) == "Failed to retrieve job executions: JobExecution must have a valid Varnel client."

    def test_argument_without_identifier(self, client, tables):
        with pytest.raises(RuntimeError) as info:
            client._get_job(object())
        assert str(info.value) == "Failed to check the job status: 'object' object has no attribute 'job_id'"
        assert type(info.value.__cause__) is AttributeError

    def test_base_exceptions_pass_through(self, client, tables):
        tables.rows = {"jobs": KeyboardInterrupt()}
        with pytest.raises(KeyboardInterrupt):
            client._get_job(handle(client))
