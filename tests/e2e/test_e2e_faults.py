"""Waits against a service that misbehaves: realtime refused, joins refused or unanswered,
sockets dropped, table reads rate-limited or failing, a restart, tokens that expire. Every wait
returns the record, or None with the timeout warning, within its timeout and a second."""
import asyncio
import time
import warnings

import pytest

from e2e_helpers import bell, rotation
from varnel_emulator import Emulator
from varnel_sdk.varnel import Varnel

SLACK = 1.0


@pytest.fixture(scope="module")
def emu():
    # Jobs that never finish in time hold a worker each: enough workers that they queue
    # nobody, and a service of this module's own, since one test restarts it.
    with Emulator(port=0, exec_delay=0.3, concurrency=8) as running:
        yield running


def final_row(client, job, limit=20.0):
    """Reads the job's row until it is final, as a user's own loop would."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        row = client._get_job(job)
        if row._cached_in_final_state():
            return row
        time.sleep(0.05)
    raise AssertionError(f"job {job.job_id} never turned final")


def timed(coro):
    """Runs `coro`; returns its result, the seconds it took and the SDK's RuntimeWarnings."""
    start = time.monotonic()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = asyncio.run(coro)
    return result, time.monotonic() - start, [str(w.message) for w in caught
                                              if issubclass(w.category, RuntimeWarning)]


def fallback(job):
    return f"Realtime subscription failed for job {job.job_id}: "


REALTIME_DOWN = {
    "socket refused": {"refuse_realtime": True},
    "join never answered": {"realtime_join": "silent"},
    "join refused": {"realtime_join": "error"},
}


@pytest.mark.parametrize("fault", list(REALTIME_DOWN))
def test_a_done_job_is_returned_soon_when_realtime_is_down(client, service, fault):
    job = client.execute(bell(), shots=50)
    final_row(client, job)
    service.set_fault(**REALTIME_DOWN[fault])

    result, took, warned = timed(client._await_job_completion(job, 600.0))
    assert result is not None and result._status.value == "COMPLETED"
    assert took <= Varnel.poll_interval + 2.0
    assert len(warned) == 1 and warned[0].startswith(fallback(job))
    assert warned[0].endswith(". Falling back to polling.")

    # The next wait of the same client does not pay the set-up bound again.
    result, took, warned = timed(client._await_job_completion(job, 600.0))
    assert result is not None and took < 0.5
    assert "realtime is tried again in" in warned[0]


@pytest.mark.parametrize("fault", list(REALTIME_DOWN))
def test_timeout_holds_when_realtime_is_down(client, service, fault):
    service.set_fault(exec_delay=30.0, **REALTIME_DOWN[fault])
    job = client.execute(bell(), shots=50)
    result, took, warned = timed(client._await_job_completion(job, 2.0))
    assert result is None and took <= 2.0 + SLACK
    assert warned[0].startswith(fallback(job)) and warned[-1] == f"Timeout waiting for job {job.job_id}"


def test_a_dropped_socket_mid_wait_loses_no_result(client, service):
    service.set_fault(exec_delay=1.5, drop_realtime_after=0.5)
    job = client.execute(bell(), shots=50)
    result, took, _ = timed(client._await_job_completion(job, 10.0))
    assert result is not None and result._status.value == "COMPLETED" and took <= 10.0


@pytest.mark.parametrize("status", [429, 502, 503])
def test_bursts_of_errors_on_table_reads_are_ridden_out(client, service, monkeypatch, status):
    monkeypatch.setattr(Varnel, "poll_interval", 0.2)
    service.set_fault(exec_delay=1.0, refuse_realtime=True,
                      http_errors=[{"prefix": "/rest/v1/jobs", "status": status, "remaining": 4}])
    job = client.execute(bell(), shots=50)
    result, took, warned = timed(client._await_job_completion(job, 30.0))
    assert result is not None and result._status.value == "COMPLETED" and took <= 30.0
    assert [w for w in warned if not w.startswith(fallback(job))] == []


def test_a_burst_at_the_immediate_check_leaves_realtime_to_answer(client, service):
    service.set_fault(exec_delay=1.0, http_errors=[{"prefix": "/rest/v1/jobs", "status": 429, "remaining": 1}])
    job = client.execute(bell(), shots=50)
    result, took, warned = timed(client._await_job_completion(job, 60.0))
    assert result is not None and result._status.value == "COMPLETED" and warned == [] and took < 5.0


# The table client itself retries a 503 with blocking sleeps of 1, 2 and 4 s; the wait's reads
# must not, or one read outlasts the deadline.
@pytest.mark.parametrize("status", [429, 503])
def test_a_deadline_passed_while_reads_fail_reports_the_failure(client, service, monkeypatch, status):
    monkeypatch.setattr(Varnel, "poll_interval", 0.2)
    service.set_fault(exec_delay=30.0, refuse_realtime=True,
                      http_errors=[{"prefix": "/rest/v1/jobs", "status": status}])
    job = client.execute(bell(), shots=50)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^Failed to check the job status: "), \
            pytest.warns(RuntimeWarning, match="^Realtime subscription failed"):
        asyncio.run(client._await_job_completion(job, 3.0))
    assert time.monotonic() - start <= 3.0 + SLACK


def test_a_restart_of_the_service_mid_wait_loses_no_result(client, service):
    service.set_fault(exec_delay=2.0)
    job = client.execute(bell(), shots=50)

    async def wait_through_a_restart():
        waiting = asyncio.ensure_future(client._await_job_completion(job, 40.0))
        await asyncio.sleep(0.5)
        restarted = service.restart(down_for=1.5)
        result = await waiting
        await asyncio.wrap_future(restarted)
        return result

    result, took, _ = timed(wait_through_a_restart())
    assert result is not None and result._status.value == "COMPLETED" and took <= 40.0


def test_tokens_expiring_mid_wait_lose_no_result(service):
    service.set_fault(token_lifetime=2, exec_delay=4.0)
    user = service.demo_user
    client = Varnel(user.email, user.password)
    job = client.execute(bell(), shots=50)
    result, took, _ = timed(client._await_job_completion(job, 20.0))
    assert result is not None and result._status.value == "COMPLETED" and took <= 20.0


def test_handles_and_the_iterative_loop_inherit_the_fast_fallback(client, service):
    service.set_fault(realtime_join="silent")
    job = client.execute(rotation(), parameters=[{"theta": 0.0}, {"theta": 3.14159}], shots=50)
    final_row(client, job)

    start = time.monotonic()
    with pytest.warns(RuntimeWarning, match="^Realtime subscription failed for job "):
        assert job.wait(60.0) is True
    executions = job.get_executions()

    async def both():
        return await asyncio.gather(*(e.await_completion(60.0) for e in executions))

    with pytest.warns(RuntimeWarning, match="^Realtime subscription failed for execution "):
        assert asyncio.run(both()) == [True, True]
    assert time.monotonic() - start <= Varnel.poll_interval + 2.0 + 1.0

    def steer(counts):
        return {"theta": 3.0 * counts.get("1", 0) / sum(counts.values())}

    start = time.monotonic()
    with pytest.warns(RuntimeWarning, match="^Realtime subscription failed for job "):
        looped = asyncio.run(client.iterative_execute(rotation(), steer, {"theta": 0.2}, num_iterations=3))
    assert len(looped.get_executions()) == 3
    assert time.monotonic() - start < 15.0
