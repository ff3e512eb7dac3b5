"""The researcher's side against the emulator: a client made inside a running loop (a
notebook), jobs found again by id or listed, and DEBUG records without secrets."""
import asyncio
import logging
import time
import uuid

import pytest

from e2e_helpers import bell, final_commit_wall, no_sdk_warnings, rotation
from varnel_sdk import JobStatus, Varnel

# With this timeout the bounded realtime wait lasts 30 s, so a wait that returns within
# seconds of the commit was answered by realtime, not by polling.
LONG = 120.0


def test_notebook_path_signs_in_executes_and_awaits_on_the_running_loop(service):
    user = service.demo_user

    async def cell():
        client = await Varnel.connect(user.email, user.password)
        job = client.execute(rotation(), parameters=[{"theta": 0.0}, {"theta": 3.14159}], shots=50)
        done = await job.await_completion(LONG)
        return client, job, done, time.time()

    with no_sdk_warnings():
        client, job, done, returned = asyncio.run(cell())
    assert done is True and job.get_status() == "COMPLETED"
    assert returned - final_commit_wall(service, job.job_id) < 1.0
    counts = [e.get_counts() for e in job.get_executions()]
    assert [sum(c.values()) for c in counts] == [50, 50]


def test_a_second_client_reattaches_to_a_running_job(client, service):
    job = client.execute(rotation(), parameters=[{"theta": 0.0}, {"theta": 1.0}], shots=40)
    user = service.demo_user
    later = Varnel(user.email, user.password)  # a new session, as after a kernel restart

    again = later.job(job.job_id)
    assert again.job_id == job.job_id and again._varnel_client is later
    with no_sdk_warnings():
        assert again.wait(LONG) is True
    assert again.get_status() == "COMPLETED"
    executions = again.get_executions()
    assert sorted(e.parameters["theta"] for e in executions) == [0.0, 1.0]
    assert all(e.get_status() == "COMPLETED" and sum(e.get_counts().values()) == 40 for e in executions)
    with no_sdk_warnings():
        assert asyncio.run(executions[0].await_completion(LONG)) is True


@pytest.mark.parametrize("job_id", [str(uuid.uuid4()), "not-a-job-id"], ids=["unknown-uuid", "not-a-uuid"])
def test_an_unknown_id_is_a_lookup_error_naming_it(client, job_id):
    with pytest.raises(LookupError) as info:
        client.job(job_id)
    assert str(info.value) == f"No job with id {job_id!r}"
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_another_users_job_reads_as_no_job(client, other_client):
    mine = client.execute(bell(), shots=20)
    with pytest.raises(LookupError) as info:
        other_client.job(mine.job_id)
    assert str(info.value) == f"No job with id {mine.job_id!r}"
    assert mine.job_id not in [j.job_id for j in other_client.jobs(limit=100)]
    assert client.job(mine.job_id).job_id == mine.job_id


def test_jobs_are_listed_newest_first_limited_and_filtered(client, service):
    service.set_fault(fail_executions="calibration lost")
    failed = client.execute(bell(), shots=20)
    assert failed.wait(LONG) is True
    service.reset_faults()
    submitted = [client.execute(bell(), shots=20) for _ in range(3)]

    newest = client.jobs(limit=3)
    assert [j.job_id for j in newest] == [j.job_id for j in reversed(submitted)]
    assert len(client.jobs(limit=1)) == 1
    everything = client.jobs(limit=1000)
    assert [j.job_id for j in everything[:4]] == [j.job_id for j in [*reversed(submitted), failed]]

    failures = client.jobs(limit=1000, status=JobStatus.FAILED)
    assert failed.job_id in [j.job_id for j in failures]
    assert {j.get_status() for j in failures} == {"FAILED"}
    assert failed.job_id not in [j.job_id for j in client.jobs(limit=1000, status="COMPLETED")]
    for job in submitted:
        job.wait(LONG)


def test_debug_records_tell_requests_and_reads_but_no_secret(service, caplog):
    caplog.set_level(logging.DEBUG, logger="varnel_sdk")
    user = service.demo_user

    async def session():
        client = await Varnel.connect(user.email, user.password)
        job = client.execute(bell(), shots=20)
        await job.await_completion(LONG)
        client.job(job.job_id).get_executions()
        client.jobs(limit=2)
        client.list_backends()
        realtime = await client._realtime.auth.get_session()
        return client, realtime.access_token

    client, realtime_token = asyncio.run(session())
    ours = [r for r in caplog.records if r.name.startswith("varnel_sdk")]
    messages = [r.getMessage() for r in ours]
    assert any(m.startswith("HTTP POST /v1/jobs -> 200 in ") for m in messages)
    assert any(m.startswith("HTTP GET /v1/backends -> 200 in ") for m in messages)
    assert any(m.startswith("read jobs (id = ") for m in messages)
    assert any(m.startswith("read trevants (job_id = ") for m in messages)
    secrets = [user.password, client._supabase.auth.get_session().access_token,
               client._supabase.auth.get_session().refresh_token, realtime_token, "Bearer", "Authorization"]
    for record in ours:
        text = record.getMessage() + repr(record.args)
        assert not [s for s in secrets if s in text], text
