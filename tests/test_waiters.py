"""Completion waiters: the realtime session check and the job and execution waits."""

import asyncio
import gc
import sys
import weakref
import warnings
from dataclasses import dataclass
from types import SimpleNamespace

import pytest

from fake_realtime import FakeRealtime, VirtualTime
from varnel_sdk import varnel
from varnel_sdk.job import Job, JobData
from varnel_sdk.trevant import JobExecution, JobExecutionData
from varnel_sdk.varnel import Varnel

JOB_RUNNING = {"id": "job-1", "status": "RUNNING"}
JOB_DONE = {"id": "job-1", "status": "COMPLETED"}
EXEC_PENDING = {"id": "exec-1", "job_id": "job-1", "status": "PENDING", "provider": "simulator",
                "backend_name": "AerSimulator", "shots": 1024}
EXEC_DONE = {**EXEC_PENDING, "status": "COMPLETED", "counts": {"0": 600, "1": 424},
             "executed_at": "2026-12-12T10:00:01+00:00", "backend_version": "0.18.2",
             "hardware_id": "aer-cpu-0"}


@dataclass
class Kind:
    """What differs between the two waiters, as a caller sees it."""
    method: str
    fetch: str
    target: object
    noun: str
    ident: str
    channel: str
    table_constant: str
    table: str
    pending: dict
    final: dict
    record_type: type
    timeout_text: str  # the timeout warning for a wait of 3.0 s (see test_timeout_...)


JOB = Kind("_await_job_completion", "_get_job", SimpleNamespace(job_id="job-1"), "job", "job-1",
           "job_updates", "JOB_TABLE", "jobs", JOB_RUNNING, JOB_DONE, JobData,
           "Timeout waiting for job job-1")
EXECUTION = Kind("_await_execution_completion", "_get_execution", SimpleNamespace(id="exec-1"),
                 "execution", "exec-1", "execution_updates", "TREVANT_TABLE", "trevants",
                 EXEC_PENDING, EXEC_DONE, JobExecutionData,
                 "Timeout waiting for execution exec-1 after 3.0s")


class Rows:
    """A client's row reader: the record of each row in turn, the last one repeating.
    None is returned as is and an exception instance is raised; `on_call` runs first."""

    def __init__(self, kind, *rows, on_call=None):
        self.kind, self.rows, self.on_call = kind, rows, on_call
        self.calls, self.returned = [], []

    def __call__(self, target):
        self.calls.append(target)
        if self.on_call is not None:
            self.on_call()
        row = self.rows[min(len(self.calls), len(self.rows)) - 1]
        if isinstance(row, BaseException):
            raise row
        record = None if row is None else self.kind.record_type(dict(row))
        self.returned.append(record)
        return record


@pytest.fixture(params=[JOB, EXECUTION], ids=["job", "execution"])
def kind(request):
    return request.param


@pytest.fixture
def client():
    c = Varnel.__new__(Varnel)
    c._realtime = FakeRealtime()
    return c


@pytest.fixture
def clock(monkeypatch):
    virtual = VirtualTime()
    monkeypatch.setattr(varnel, "asyncio", virtual)
    return virtual


def serve(client, kind, *rows, on_call=None):
    rows_reader = Rows(kind, *rows, on_call=on_call)
    setattr(client, kind.fetch, rows_reader)
    return rows_reader


def run(coro):
    """Runs `coro` to its end; returns its result and the (category, text) of each warning."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = asyncio.run(coro)
    return result, [(w.category, str(w.message)) for w in caught]


def wait(client, kind, *timeout):
    return run(getattr(client, kind.method)(kind.target, *timeout))


def soon(fn):
    """Runs `fn` from the event loop once the current step is over, as realtime callbacks run."""
    return lambda: asyncio.get_running_loop().call_soon(fn)


# ---------------------------------------------------------------- _validate_realtime_session

NOW = 1_800_000_000


@pytest.mark.parametrize("wall_clock, expires_at, refreshes", [
    (NOW, NOW + 61, False),
    (NOW, NOW + 60, True),     # exactly at the margin counts as expired
    (NOW, NOW - 5, True),
    (NOW + 0.9, NOW + 60, True),   # the wall clock is truncated, not rounded
    (NOW + 0.9, NOW + 61, False),
])
def test_realtime_session_is_refreshed_within_sixty_seconds_of_expiry(
        client, monkeypatch, wall_clock, expires_at, refreshes):
    monkeypatch.setattr(varnel, "time", SimpleNamespace(time=lambda: wall_clock))
    client._realtime.auth.session.expires_at = expires_at
    assert asyncio.run(client._validate_realtime_session()) is None
    expected = ["get_session", "refresh_session"] if refreshes else ["get_session"]
    assert client._realtime.auth.calls == expected


@pytest.mark.parametrize("refresh_result", [None, SimpleNamespace(session=None)],
                         ids=["no result", "no session"])
def test_failed_realtime_refresh_asks_to_log_in_again(client, refresh_result):
    client._realtime.auth.session.expires_at = 0
    client._realtime.auth.refresh_result = refresh_result
    with pytest.raises(Exception) as info:
        asyncio.run(client._validate_realtime_session())
    assert type(info.value) is Exception
    assert str(info.value) == "Session refresh failed. Please log in again."


def test_realtime_session_errors_propagate_unchanged(client):
    auth = client._realtime.auth
    auth.session.expires_at = 0
    auth.refresh_result = error = ConnectionError("refresh token revoked")
    with pytest.raises(ConnectionError) as info:
        asyncio.run(client._validate_realtime_session())
    assert info.value is error

    auth.session = None
    with pytest.raises(AttributeError, match="expires_at"):
        asyncio.run(client._validate_realtime_session())


# ---------------------------------------------------------------- realtime phase

def test_row_final_at_the_immediate_check_is_returned_and_unsubscribed(client, clock, kind, monkeypatch):
    monkeypatch.setattr(varnel, kind.table_constant, "renamed")  # read when the wait runs
    rows = serve(client, kind, kind.final)
    result, warned = wait(client, kind, 60.0)

    assert result is rows.returned[0] and rows.calls == [kind.target]
    rt = client._realtime
    assert rt.auth.calls == ["get_session"]
    call, topic = rt.calls[0]
    assert call == "channel" and topic.startswith(f"{kind.channel}:{kind.ident}:")
    name, channel, event, kwargs = rt.calls[1]
    assert (name, channel, event) == ("on_postgres_changes", topic, "UPDATE")
    assert list(kwargs) == ["schema", "table", "filter", "callback"]
    assert (kwargs["schema"], kwargs["table"], kwargs["filter"]) == ("public", "renamed",
                                                                     "id=eq." + kind.ident)
    assert callable(kwargs["callback"])
    assert rt.calls[2:] == [("subscribe", topic), ("remove_channel", topic)]
    assert rt.removed == rt.channels
    assert clock.sleeps == [0.1] and clock.bounded == []
    assert warned == []


@pytest.mark.parametrize("timeout, bounded", [(60.0, 18.0), (None, 30.0)], ids=["60", "default"])
def test_final_change_during_the_bounded_wait_is_returned_and_leaves_the_channel(
        client, clock, kind, timeout, bounded):
    rt = client._realtime
    clock.real_cap = 5.0

    def changes():
        rt.deliver({**kind.final, "id": "someone-else"}, kind.table)
        rt.deliver(kind.pending, kind.table)
        rt.deliver_payload({"ids": [1]})
        rt.deliver_payload({"ids": [1], "data": {}})
        rt.deliver(kind.final, kind.table)
        rt.deliver({**kind.final, "status": "FAILED"}, kind.table)  # after the result: dropped

    rows = serve(client, kind, kind.pending, on_call=soon(changes))
    result, warned = wait(client, kind, *([] if timeout is None else [timeout]))

    assert type(result) is kind.record_type
    assert vars(result) == vars(kind.record_type(dict(kind.final)))
    assert clock.bounded == [pytest.approx(bounded)]
    assert len(rows.calls) == 1 and rt.removed == rt.channels and rt.listener_error is None
    assert warned == []


def test_wait_runs_on_the_real_event_loop_clock(client, kind):
    rt = client._realtime
    rows = serve(client, kind, kind.pending,
                 on_call=lambda: asyncio.get_running_loop().call_later(0.01, rt.deliver, kind.final, kind.table))
    result, warned = wait(client, kind, 60)
    assert vars(result) == vars(kind.record_type(dict(kind.final)))
    assert len(rows.calls) == 1 and rt.removed == rt.channels and warned == []


def test_each_wait_has_a_topic_of_its_own(client, clock, kind):
    # The realtime client hands back the channel it already has for a topic, which
    # cannot subscribe a second time: two waits on one row at once need two topics.
    rt = client._realtime
    clock.real_cap = 5.0
    serve(client, kind, kind.pending, kind.pending,
          on_call=soon(lambda: rt.deliver(kind.final, kind.table)))

    async def both():
        return await asyncio.gather(getattr(client, kind.method)(kind.target, 60.0),
                                    getattr(client, kind.method)(kind.target, 60.0))

    first, second = run(both())[0]
    topics = [c[1] for c in rt.calls if c[0] == "channel"]
    assert len(set(topics)) == 2 and first is not None and second is not None


def test_bounded_wait_timeout_removes_the_channel_and_polling_finds_the_row(client, clock, kind):
    rows = serve(client, kind, kind.pending, None, kind.final)
    result, warned = wait(client, kind, 100.0)

    assert result is rows.returned[-1] and len(rows.calls) == 3
    rt = client._realtime
    assert [c[0] for c in rt.calls] == ["channel", "on_postgres_changes", "subscribe", "remove_channel"]
    assert rt.removed == rt.channels
    assert clock.bounded == [pytest.approx(30.0)] and clock.sleeps == [0.1, 1.0]
    assert warned == []


SUBSCRIBED = ["channel", "on_postgres_changes", "subscribe", "remove_channel"]


def fail_session(client, kind):
    client._realtime.auth.session = RuntimeError("auth service down")
    return "auth service down", [], [kind.final]


def fail_subscribe(client, kind):
    client._realtime.subscribe_error = ConnectionError("socket closed")
    return "socket closed", SUBSCRIBED, [kind.final]


def refuse_join(client, kind):
    client._realtime.join_refused = True
    return "the realtime service did not accept the join", SUBSCRIBED, [kind.final]


def never_answer_join(client, kind):
    client._realtime.join_silent = True
    return "the realtime subscription took longer than 2.0 s", SUBSCRIBED, [kind.final]


def fail_immediate_fetch(client, kind):
    error = RuntimeError("Failed to check the job status: row locked")
    return str(error), SUBSCRIBED, [error, kind.final]


@pytest.mark.parametrize("fail", [fail_session, fail_subscribe, refuse_join, never_answer_join,
                                  fail_immediate_fetch],
                         ids=["session", "subscribe", "join refused", "join unanswered", "immediate fetch"])
def test_realtime_failure_falls_back_to_polling_with_a_warning(client, clock, kind, fail):
    message, calls, row_list = fail(client, kind)
    rows = serve(client, kind, *row_list)
    result, warned = wait(client, kind, 100.0)

    assert result is rows.returned[-1]
    assert warned == [(RuntimeWarning, f"Realtime subscription failed for {kind.noun} {kind.ident}: "
                                       f"{message}. Falling back to polling.")]
    assert [c[0] for c in client._realtime.calls] == calls
    # The channel goes on this way out too: one left behind stays in the realtime client.
    assert client._realtime.removed == client._realtime.channels
    # Polling began at once, not after the bounded realtime wait.
    assert clock.bounded == [] and len(rows.calls) == len(row_list)


@pytest.mark.parametrize("delivered", [False, True], ids=["bounded wait ran out", "record delivered"])
def test_a_failed_removal_is_ignored(client, clock, kind, delivered):
    rt = client._realtime
    rt.remove_error = OSError("leave refused")
    if delivered:
        clock.real_cap = 5.0
        rows = serve(client, kind, kind.pending, on_call=soon(lambda: rt.deliver(kind.final, kind.table)))
    else:
        rows = serve(client, kind, kind.pending, kind.final)
    result, warned = wait(client, kind, 100.0)
    assert vars(result) == vars(kind.record_type(dict(kind.final))) and warned == []
    assert len(rows.calls) == (1 if delivered else 2)


def test_change_callback_errors_stay_out_of_the_realtime_client(client, clock, kind, monkeypatch):
    rt = client._realtime
    clock.real_cap = 5.0
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def changes():
        rt.deliver_payload({"ids": [1], "data": {"type": "UPDATE", "record": None}})
        rt.deliver({**kind.final, "status": "NOT-A-STATUS"}, kind.table)
        rt.deliver(kind.final, kind.table)

    serve(client, kind, kind.pending, on_call=soon(changes))
    result, warned = wait(client, kind, 60.0)

    assert rt.listener_error is None
    assert [type(r.exc_value) for r in reported] == [ValueError]
    assert {r.err_msg for r in reported} == {
        f"Exception ignored in the {kind.noun} waiter's realtime change callback"}
    assert vars(result) == vars(kind.record_type(dict(kind.final)))
    assert rt.removed == rt.channels and warned == []


def test_a_channel_left_subscribed_does_not_keep_the_client_alive(clock):
    # client -> realtime client -> channel -> callback -> job -> client: a cycle that only
    # the collector can free, so it must see every reference the callback holds.
    client = Varnel.__new__(Varnel)
    client._realtime = rt = FakeRealtime()
    job = Job(JobData(dict(JOB_RUNNING)), client)
    # A removal that fails leaves the channel joined, and polling answers.
    rt.remove_error = OSError("leave refused")
    serve(client, JOB, RuntimeError("row locked"), JOB_DONE)
    result, warned = run(client._await_job_completion(job, 60.0))
    assert result is not None and rt.removed == [] and len(warned) == 1

    gone = weakref.ref(client)
    del client, job, rt, result
    gc.collect()
    assert gone() is None


# ---------------------------------------------------------------- polling and time limits

def test_timeout_warns_and_returns_none_without_a_last_fetch(client, clock, kind):
    # 0.1 s settle + 0.9 s bounded wait + polls sleeping 1.0 s and then only the 1.0 s left of
    # the 1.2 s: the wait ends at its limit of 3.0 s; the row that is final by then is not read.
    rows = serve(client, kind, kind.pending, kind.pending, kind.pending, kind.final)
    result, warned = wait(client, kind, 3.0)

    assert result is None
    assert warned == [(RuntimeWarning, kind.timeout_text)]
    assert len(rows.calls) == 3 and clock.sleeps == [0.1, 1.0, pytest.approx(1.0)]
    assert client._realtime.removed == client._realtime.channels


@pytest.mark.parametrize("timeout", [0, 0.0, -5.0])
def test_timeout_zero_or_less_checks_once_then_times_out(client, kind, timeout):
    rows = serve(client, kind, kind.pending, kind.final)
    result, warned = wait(client, kind, timeout)
    assert result is None and len(rows.calls) == 1
    assert client._realtime.removed == client._realtime.channels
    assert [w[1].split(" after ")[0] for w in warned] == [kind.timeout_text.split(" after ")[0]]


def test_timeout_zero_still_returns_a_row_final_at_the_immediate_check(client, clock, kind):
    rows = serve(client, kind, kind.final)
    result, warned = wait(client, kind, 0)
    assert result is rows.returned[0] and warned == []


def test_execution_timeout_text_carries_the_elapsed_seconds(client, clock):
    serve(client, EXECUTION, EXEC_PENDING)
    _, warned = wait(client, EXECUTION, 2.0)
    # 0.1 + 0.6 + 1.0, then the last sleep cut to the 0.3 s left: the limit itself.
    assert warned == [(RuntimeWarning, "Timeout waiting for execution exec-1 after 2.0s")]


@pytest.mark.parametrize("class_attrs, change_at, polls, expected", [
    ({}, None, 12,
     [1.0, 1.2, 1.44, 1.728, 2.0736, 2.48832, 2.985984, 3.5831808, 4.29981696, 5.0, 5.0, 5.0]),
    ({"poll_interval": 0.5, "max_poll_interval": 1.0}, None, 6, [0.5, 0.6, 0.72, 0.864, 1.0, 1.0]),
    ({}, 1.2, 5, [1.0, 1.2, 1.44, 1.5, 1.5]),  # the cap lowered to 1.5 after the 1.2 s sleep
], ids=["defaults", "class attributes", "cap changed mid-wait"])
def test_polling_interval_grows_by_a_fifth_up_to_the_class_cap(
        client, clock, monkeypatch, class_attrs, change_at, polls, expected):
    for name, value in {"poll_interval": 1.0, "max_poll_interval": 5.0, **class_attrs}.items():
        monkeypatch.setattr(Varnel, name, value)
    client.poll_interval, client.max_poll_interval = 100.0, 0.01  # the instance's are ignored
    if change_at is not None:
        clock.on_sleep = lambda delay: delay == change_at and setattr(Varnel, "max_poll_interval", 1.5)
    rows = serve(client, JOB, *[JOB_RUNNING] * (polls + 1), JOB_DONE)

    result, warned = wait(client, JOB, 10000.0)
    assert result is rows.returned[-1] and warned == []
    assert clock.sleeps[0] == 0.1
    assert clock.sleeps[1:] == pytest.approx(expected)


def test_a_failing_fetch_while_polling_propagates(client, clock, kind):
    error = RuntimeError("Failed to check the job execution status: gone")
    serve(client, kind, kind.pending, error)
    with pytest.raises(RuntimeError) as info:
        wait(client, kind, 100.0)
    assert info.value is error


def test_timeout_is_converted_when_the_method_is_called(client, kind):
    method = getattr(client, kind.method)
    with pytest.raises(TypeError, match="must be real number, not str"):
        method(kind.target, "soon")
    method(kind.target, 5).close()


@pytest.mark.parametrize("phase", ["bounded wait", "polling"])
def test_cancelling_the_awaiting_task_propagates(client, clock, kind, phase):
    if phase == "bounded wait":
        clock.real_cap = 60.0
    else:
        clock.hold_sleep = lambda delay: delay == 1.0
    serve(client, kind, kind.pending)

    async def main():
        task = asyncio.create_task(getattr(client, kind.method)(kind.target, 100.0))
        if phase == "bounded wait":
            while not clock.bounded:
                await asyncio.sleep(0)
        else:
            await clock.held.wait()
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task, warned = run(main())
    assert task.cancelled() and warned == []
    assert client._realtime.removed == client._realtime.channels


# ---------------------------------------------------------------- through the record handles

def test_execution_handle_awaits_its_completion_through_the_client(client, clock):
    job = Job(JobData(dict(JOB_RUNNING)), client)
    execution = JobExecution(JobExecutionData(dict(EXEC_PENDING)), job)
    rows = serve(client, EXECUTION, EXEC_PENDING, EXEC_DONE)

    assert asyncio.run(execution.await_completion(30)) is True
    assert rows.calls == [execution, execution]
    assert execution.get_status() == "COMPLETED" and len(rows.calls) == 2
    assert clock.bounded == [pytest.approx(9.0)]


def test_job_handle_awaits_its_completion_through_the_client(client, clock):
    job = Job(JobData(dict(JOB_RUNNING)), client)
    rows = serve(client, JOB, JOB_RUNNING, JOB_DONE)
    assert asyncio.run(job.await_completion()) is True
    assert rows.calls == [job, job]
    assert job.get_status() == "COMPLETED"


def test_handle_wait_that_runs_out_gives_false(client, clock):
    job = Job(JobData(dict(JOB_RUNNING)), client)
    execution = JobExecution(JobExecutionData(dict(EXEC_PENDING)), job)
    serve(client, EXECUTION, EXEC_PENDING)
    result, warned = run(execution.await_completion(0.1))
    assert result is False
    assert warned == [(RuntimeWarning, "Timeout waiting for execution exec-1 after 0.1s")]


# ---------------------------------------------------------------- realtime set-up bound and cool-down

def test_realtime_failure_keeps_the_clients_next_waits_off_realtime_for_a_while(client, clock, kind):
    rt = client._realtime
    rt.join_silent = True
    serve(client, kind, kind.final)
    _, warned = wait(client, kind, 100.0)
    assert clock.steps[:2] == [pytest.approx(2.0), pytest.approx(2.0)]  # session check, subscription
    assert len(rt.channels) == 1 and len(warned) == 1

    # Within the cool-down: no set-up at all, the row is read at once, the warning says why.
    clock.now += 30.0
    result, warned = wait(client, kind, 100.0)
    assert result is not None and len(rt.channels) == 1 and rt.auth.calls == ["get_session"]
    assert warned == [(RuntimeWarning,
                       f"Realtime subscription failed for {kind.noun} {kind.ident}: the realtime subscription "
                       f"took longer than 2.0 s (realtime is tried again in 30.0 s). Falling back to polling.")]

    # Another client of the same service is not held back.
    other = Varnel.__new__(Varnel)
    other._realtime = FakeRealtime()
    serve(other, kind, kind.final)
    assert wait(other, kind, 100.0) == (other.__dict__[kind.fetch].returned[0], [])

    # After the cool-down realtime is tried again; once it works, the record of the failure goes.
    clock.now += 31.0
    rt.join_silent = False
    result, warned = wait(client, kind, 100.0)
    assert result is not None and warned == [] and len(rt.channels) == 2
    clock.now += 0.5
    rt.join_silent = True
    _, warned = wait(client, kind, 100.0)
    assert "in 60.0 s" not in warned[0][1] and len(rt.channels) == 3


def test_setup_bound_is_a_class_attribute_read_when_the_wait_runs(client, clock, kind, monkeypatch):
    monkeypatch.setattr(Varnel, "realtime_setup_timeout", 4.5)
    client.realtime_setup_timeout = 0.01  # the instance's is ignored
    client._realtime.join_silent = True
    serve(client, kind, kind.final)
    _, warned = wait(client, kind, 100.0)
    assert clock.steps[1] == pytest.approx(4.5) and "longer than 4.5 s" in warned[0][1]


def test_a_short_wait_bounds_the_setup_without_blaming_realtime(client, clock, kind):
    rt = client._realtime
    rt.join_silent = True
    serve(client, kind, kind.pending)
    result, warned = wait(client, kind, 1.0)
    # The set-up got the second the wait had, so the wait ended at its limit.
    assert result is None and clock.now - 5000.0 == pytest.approx(1.0)
    assert "the realtime subscription took longer than 1.0 s. Falling back" in warned[0][1]
    assert warned[1][1].startswith(f"Timeout waiting for {kind.noun} {kind.ident}")
    rt.join_silent = False
    serve(client, kind, kind.final)
    assert wait(client, kind, 1.0)[1] == [] and len(rt.channels) == 2  # no cool-down followed


@pytest.mark.parametrize("timeout", [0.0, 0.3])
def test_a_wait_with_almost_no_time_still_looks_at_the_row(client, clock, kind, timeout):
    serve(client, kind, kind.final)
    result, warned = wait(client, kind, timeout)
    assert result is not None and warned == []


# ---------------------------------------------------------------- read failures that pass

def api_error(code):
    from postgrest.exceptions import APIError
    return APIError({"code": code, "message": "try later", "details": None, "hint": None})


def wrapped(cause, prefix="Failed to check the job status: "):
    try:
        raise RuntimeError(prefix + str(cause)) from cause
    except RuntimeError as e:
        return e


def passing_errors():
    import httpx
    request = httpx.Request("GET", "http://127.0.0.1/rest/v1/jobs")
    return {
        "429": wrapped(api_error("429")),
        "503 of the table service": wrapped(api_error("PGRST000")),
        "502 of a proxy": wrapped(api_error("502")),
        "504": wrapped(api_error("504")),
        "connection refused": wrapped(httpx.ConnectError("Connection refused", request=request)),
        "read timeout": wrapped(httpx.ReadTimeout("timed out", request=request)),
        "connection dropped": wrapped(httpx.RemoteProtocolError("Server disconnected", request=request)),
    }


def failing_errors():
    return {
        "missing row": wrapped(IndexError("list index out of range")),
        "expired token": wrapped(api_error("PGRST303")),
        "forbidden": wrapped(api_error("403")),
        "unreadable answer": wrapped(ValueError("Completed JobExecutionData is missing required fields.")),
        "session refresh": wrapped(Exception("Session refresh failed. Please log in again.")),
    }


@pytest.mark.parametrize("name", list(passing_errors()))
def test_passing_read_failures_while_polling_are_read_again(client, clock, kind, name):
    errors = [passing_errors()[name] for _ in range(3)]
    rows = serve(client, kind, kind.pending, None, *errors, kind.final)
    result, warned = wait(client, kind, 100.0)
    assert result is rows.returned[-1] and warned == [] and len(rows.calls) == 6
    assert clock.sleeps[1:] == pytest.approx([1.0, 1.2, 1.44, 1.728])  # at the usual interval


@pytest.mark.parametrize("name", list(failing_errors()))
def test_other_read_failures_while_polling_propagate_at_once(client, clock, kind, name):
    error = failing_errors()[name]
    rows = serve(client, kind, kind.pending, passing_errors()["429"], error, kind.final)
    with pytest.raises(RuntimeError) as info:
        wait(client, kind, 100.0)
    assert info.value is error and len(rows.calls) == 3


def test_a_deadline_reached_while_reads_fail_gives_the_last_failure(client, clock, kind):
    first, last = passing_errors()["429"], passing_errors()["connection refused"]
    rows = serve(client, kind, kind.pending, first, first, last)
    with pytest.raises(RuntimeError) as info:
        wait(client, kind, 5.0)
    assert info.value is last and len(rows.calls) == 4


def test_a_passing_failure_at_the_immediate_check_keeps_realtime(client, clock, kind):
    rt = client._realtime
    clock.real_cap = 5.0
    serve(client, kind, passing_errors()["503 of the table service"],
          on_call=soon(lambda: rt.deliver(kind.final, kind.table)))
    result, warned = wait(client, kind, 100.0)
    assert vars(result) == vars(kind.record_type(dict(kind.final))) and warned == []
    assert rt.removed == rt.channels


# ---------------------------------------------------------------- change callback, logging

@pytest.mark.parametrize("payload", [
    None, "UPDATE", ["data"], {"data": ["record"]}, {"data": {"record": None}},
    {"data": {"record": "job-1"}}, {"data": {"record": ["id", "job-1"]}},
], ids=["None", "text", "list", "data list", "no record", "record text", "record list"])
def test_changes_that_are_not_mappings_are_ignored(client, clock, kind, monkeypatch, payload):
    rt = client._realtime
    clock.real_cap = 5.0
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    serve(client, kind, kind.pending,
          on_call=soon(lambda: (rt.deliver_payload(payload), rt.deliver(kind.final, kind.table))))
    result, warned = wait(client, kind, 60.0)
    assert reported == [] and rt.listener_error is None
    assert vars(result) == vars(kind.record_type(dict(kind.final))) and warned == []


def test_waits_log_their_steps_at_debug_level_without_the_token(client, clock, kind, caplog):
    client._realtime.auth.session.access_token = "eyJ-secret-token"
    rt = client._realtime
    rt.join_refused = True
    serve(client, kind, kind.pending, passing_errors()["429"], kind.final)
    with caplog.at_level("DEBUG", logger="varnel_sdk.varnel"):
        wait(client, kind, 100.0)
    ours = [r.getMessage() for r in caplog.records if r.name == "varnel_sdk.varnel"]
    assert ours[0].startswith(f"subscribing to realtime changes of {kind.noun} {kind.ident} on {kind.channel}:")
    assert [m.split(" ")[0] for m in ours[1:]] == ["removed", "falling", "polled", "reading", "polled", "polled"]
    assert "did not accept the join" in ours[2] and ours[-1].endswith(": final")
    assert not any("secret" in m for m in caplog.text.splitlines())

    caplog.clear()
    with caplog.at_level("INFO", logger="varnel_sdk.varnel"):
        wait(client, kind, 100.0)
    assert [r for r in caplog.records if r.name == "varnel_sdk.varnel"] == []
