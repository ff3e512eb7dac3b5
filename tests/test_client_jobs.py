"""A caller's own jobs: one by its id (`job`), the newest first (`jobs`)."""

import pytest
from postgrest.exceptions import APIError

from fakes import client, clock, http  # noqa: F401
from varnel_sdk.job import Job, JobStatus

ROWS = [
    {"id": "job-a", "status": "COMPLETED", "created_at": "2026-01-01T10:00:00+00:00"},
    {"id": "job-c", "status": "PENDING", "created_at": "2026-01-03T10:00:00+00:00"},
    {"id": "job-b", "status": "FAILED", "created_at": "2026-01-02T10:00:00+00:00"},
]


@pytest.fixture
def tables(client):
    client._supabase.rows = {"jobs": [dict(r) for r in ROWS]}
    return client._supabase


class TestJob:
    def test_returns_a_handle_on_the_row(self, client, tables):
        job = client.job("job-b")
        assert type(job) is Job and job._varnel_client is client
        assert job.job_id == "job-b" and job.get_status() == "FAILED"
        assert tables.queries == [[("table", "jobs"), ("select", "*"), ("eq", "id", "job-b")]]

    @pytest.mark.parametrize("answer", [
        [],  # no row: unknown, or another account's (the service shows neither)
        APIError({"code": "22P02", "message": 'invalid input syntax for type uuid: "nope"'}),
    ], ids=["no-row", "not-a-uuid"])
    def test_no_such_job_names_the_id_only(self, client, tables, answer):
        tables.rows["jobs"] = answer
        with pytest.raises(LookupError) as raised:
            client.job("nope")
        assert type(raised.value) is LookupError
        assert str(raised.value) == "No job with id 'nope'"
        assert raised.value.__cause__ is None and raised.value.__context__ is None

    def test_other_read_errors_are_runtime_errors_with_their_cause(self, client, tables):
        cause = APIError({"code": "PGRST303", "message": "JWT expired"})
        tables.rows["jobs"] = cause
        with pytest.raises(RuntimeError, match="^Failed to check the job status: ") as raised:
            client.job("job-a")
        assert raised.value.__cause__ is cause

    def test_id_must_be_a_str(self, client, tables):
        with pytest.raises(TypeError, match=r"^Argument 'job_id' has incorrect type \(expected str, got int\)$"):
            client.job(7)
        assert tables.queries == []


class TestJobs:
    def test_newest_first_with_the_default_limit(self, client, tables):
        jobs = client.jobs()
        assert [j.job_id for j in jobs] == ["job-c", "job-b", "job-a"]
        assert all(type(j) is Job and j._varnel_client is client for j in jobs)
        assert tables.queries == [[("table", "jobs"), ("select", "*"), ("order", "created_at", True),
                                   ("limit", 20)]]

    @pytest.mark.parametrize("status", [JobStatus.FAILED, "FAILED"])
    def test_status_filter_takes_the_member_or_its_value(self, client, tables, status):
        assert [j.job_id for j in client.jobs(limit=5, status=status)] == ["job-b"]
        assert tables.queries[0][2] == ("eq", "status", "FAILED")

    def test_limit(self, client, tables):
        assert [j.job_id for j in client.jobs(2)] == ["job-c", "job-b"]

    @pytest.mark.parametrize("kwargs, error, message", [
        ({"limit": 0}, ValueError, "^limit must be at least 1, got 0$"),
        ({"limit": -3}, ValueError, "^limit must be at least 1, got -3$"),
        ({"limit": True}, TypeError, r"^Argument 'limit' has incorrect type \(expected int, got bool\)$"),
        ({"limit": 2.0}, TypeError, r"^Argument 'limit' has incorrect type \(expected int, got float\)$"),
        ({"status": "DONE"}, ValueError,
         "^Unknown job status 'DONE'; expected one of PENDING, RUNNING, COMPLETED, FAILED, CANCELLED$"),
        ({"status": "failed"}, ValueError, "^Unknown job status 'failed'"),
        ({"status": 3}, TypeError, r"^Argument 'status' has incorrect type \(expected JobStatus or str, got int\)$"),
    ])
    def test_bad_arguments_are_refused_before_any_read(self, client, tables, kwargs, error, message):
        with pytest.raises(error, match=message):
            client.jobs(**kwargs)
        assert tables.queries == []

    def test_read_errors_are_runtime_errors_with_their_cause(self, client, tables):
        cause = APIError({"code": "PGRST303", "message": "JWT expired"})
        tables.rows["jobs"] = cause
        with pytest.raises(RuntimeError, match="^Failed to retrieve jobs: ") as raised:
            client.jobs()
        assert raised.value.__cause__ is cause

    def test_a_refused_session_reads_nothing(self, client, tables, clock):
        clock.now = 10**12  # far past the session's expiry: a refresh is attempted and refused
        client._supabase.auth.refreshed = None
        with pytest.raises(RuntimeError, match="^Failed to retrieve jobs: Session refresh failed"):
            client.jobs()
        assert tables.queries == []
