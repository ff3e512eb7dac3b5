"""Completion tracking against the emulator: realtime delivery, its fallback, isolation."""
import asyncio
import time

import pytest

from e2e_helpers import no_sdk_warnings, bell, final_commit_wall, rotation
from varnel_sdk.varnel import Varnel

# With this timeout the bounded realtime wait lasts 30 s, so a wait that returns
# within seconds of the commit was answered by realtime, not by polling.
LONG = 120.0


async def timed_wait(client, job):
    result = await client._await_job_completion(job, LONG)
    return result, time.time()


def test_realtime_answers_the_wait_soon_after_the_commit(client, service):
    job = client.execute(bell(), shots=100)
    with no_sdk_warnings():
        result, returned = asyncio.run(timed_wait(client, job))
    assert result._cached_in_final_state()
    assert returned - final_commit_wall(service, job.job_id) < 1.0


def test_sequential_waits_on_one_client_are_each_answered_by_realtime(client, service):
    async def run():
        lags = []
        for _ in range(3):
            job = client.execute(bell(), shots=50)
            result, returned = await timed_wait(client, job)
            assert result is not None
            lags.append(returned - final_commit_wall(service, job.job_id))
        return lags

    with no_sdk_warnings():
        lags = asyncio.run(run())
    assert max(lags) < 1.0


def test_concurrent_waits_on_one_client_are_each_answered_by_realtime(client, service):
    async def run():
        jobs = [client.execute(bell(), shots=50) for _ in range(2)]
        results = await asyncio.gather(*(timed_wait(client, j) for j in jobs))
        return jobs, results

    with no_sdk_warnings():
        jobs, results = asyncio.run(run())
    for job, (result, returned) in zip(jobs, results):
        assert result is not None and result._cached_in_final_state()
        assert returned - final_commit_wall(service, job.job_id) < 1.0


def test_execution_wait_is_answered_by_realtime(client, service):
    job = client.execute(rotation(), parameters=[{"theta": 0.0}, {"theta": 3.14159}], shots=50)

    async def run():
        executions = job.get_executions()
        done = await asyncio.gather(*(e.await_completion(LONG) for e in executions))
        return executions, done, time.time()

    with no_sdk_warnings():
        executions, done, returned = asyncio.run(run())
    assert done == [True, True]
    assert returned - max(final_commit_wall(service, e.id) for e in executions) < 1.0


def test_polling_takes_over_when_realtime_is_refused(client, service, monkeypatch):
    service.set_fault(refuse_realtime=True)
    monkeypatch.setattr(Varnel, "poll_interval", 0.05)
    job = client.execute(bell(), shots=50)
    with pytest.warns(RuntimeWarning, match=f"^Realtime subscription failed for job {job.job_id}: "):
        result = asyncio.run(client._await_job_completion(job, 30.0))
    assert result is not None and result._cached_in_final_state()


def test_overall_timeout_warns_and_returns_none(client, service, monkeypatch):
    service.set_fault(exec_delay=5.0)
    monkeypatch.setattr(Varnel, "poll_interval", 0.05)
    job = client.execute(bell(), shots=50)
    with pytest.warns(RuntimeWarning, match=f"^Timeout waiting for job {job.job_id}$"):
        assert asyncio.run(client._await_job_completion(job, 0.5)) is None


def test_users_see_neither_each_others_rows_nor_events(client, other_client):
    async def run():
        # A listener of each user on the same row: the owner's hears the job finish,
        # the other user's hears nothing.
        heard = {"owner": [], "other": []}
        channels = []
        job = client.execute(bell(), shots=50)
        for who, sdk in (("owner", client), ("other", other_client)):
            channel = sdk._realtime.channel(f"listener-{who}")
            channel.on_postgres_changes("UPDATE", schema="public", table="jobs",
                                        filter=f"id=eq.{job.job_id}", callback=heard[who].append)
            channels.append((sdk, await channel.subscribe()))
        result = await client._await_job_completion(job, LONG)
        await asyncio.sleep(0.3)
        for sdk, channel in channels:
            await sdk._realtime.remove_channel(channel)
        return job, result, heard

    job, result, heard = asyncio.run(run())
    assert result is not None and result._cached_in_final_state()
    assert heard["owner"] and heard["other"] == []

    with pytest.raises(RuntimeError, match="^Failed to check the job status: "):
        other_client._get_job(job)
    assert other_client._get_trevants(job) == []
