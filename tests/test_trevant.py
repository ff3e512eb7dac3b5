"""Execution records: JobExecutionStatus, JobExecutionData and the JobExecution handle."""

import asyncio
import enum
import gc
import inspect
import subprocess
import sys
import weakref
from collections import OrderedDict
from datetime import datetime, timedelta, timezone
from types import SimpleNamespace
from unittest import mock

import pytest

from varnel_sdk import trevant
from varnel_sdk.trevant import JobExecution, JobExecutionData, JobExecutionStatus

MISSING = object()

PENDING_ROW = {
    "id": "exec-1",
    "job_id": "job-1",
    "status": "PENDING",
    "provider": "simulator",
    "backend_name": "AerSimulator",
    "shots": 1024,
}
COMPLETED_FIELDS = {
    "counts": {"0": 510, "1": 514},
    "executed_at": "2026-12-12T10:00:01+00:00",
    "backend_version": "0.18.2",
    "hardware_id": "aer-cpu-0",
}


def row(base=PENDING_ROW, **changes):
    """A copy of `base` with `changes` applied; MISSING removes a key."""
    result = dict(base)
    result.update(changes)
    return {k: v for k, v in result.items() if v is not MISSING}


def completed_row(**changes):
    return row(row(status="COMPLETED", **COMPLETED_FIELDS), **changes)


class FakeClient:
    """Stands in for the client: serves `rows` to `_get_execution` in turn and counts reads."""

    def __init__(self, *rows, wait_result=None):
        self.rows = list(rows)
        self.fetched_for = []
        self.wait_result = wait_result
        self.waits = []

    def _get_execution(self, execution):
        self.fetched_for.append(execution)
        if not self.rows:
            raise RuntimeError("Failed to check the job execution status: no session")
        return JobExecutionData(self.rows.pop(0))

    async def _await_execution_completion(self, execution, timeout):
        self.waits.append((execution, timeout))
        return self.wait_result


class FakeJob:
    def __init__(self, client, job_id="job-1", final=True):
        self.job_id = job_id
        self._varnel_client = client
        self.final = final
        self.refetches = 0

    def _cached_in_final_state(self):
        return self.final

    def _refetch(self):
        self.refetches += 1
        return "ignored"


def handle(record_row=PENDING_ROW, *rows, **client_kwargs):
    client = FakeClient(*rows, **client_kwargs)
    return JobExecution(JobExecutionData(dict(record_row)), FakeJob(client)), client


# ---------------------------------------------------------------- module and status


def test_module_binds_only_its_imports_and_classes():
    public = {k for k in vars(trevant) if not k.startswith("__")}
    assert public == {"Any", "Optional", "TYPE_CHECKING", "Enum", "datetime",
                      "JobExecutionStatus", "JobExecutionData", "JobExecution"}
    assert trevant.datetime is datetime and trevant.Enum is enum.Enum


def test_loading_the_records_loads_neither_the_client_nor_the_job_module():
    code = ("import sys, varnel_sdk.trevant; "
            "print(sorted(m for m in sys.modules if m.startswith('varnel_sdk')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "['varnel_sdk', 'varnel_sdk.trevant']"


def test_execution_status_is_a_plain_enum():
    assert issubclass(JobExecutionStatus, enum.Enum)
    assert JobExecutionStatus.__mro__ == (JobExecutionStatus, enum.Enum, object)
    assert [(m.name, m.value) for m in JobExecutionStatus] == [
        ("COMPLETED", "COMPLETED"), ("FAILED", "FAILED"), ("PENDING", "PENDING")]
    assert JobExecutionStatus.__doc__ == "Status of a job execution."
    assert JobExecutionStatus("FAILED") is JobExecutionStatus.FAILED
    assert JobExecutionStatus.__module__ == "varnel_sdk.trevant"
    assert all(bool(m) for m in JobExecutionStatus)


# ---------------------------------------------------------------- the record


def test_minimal_pending_row_builds_with_optional_fields_none():
    record = JobExecutionData(dict(PENDING_ROW))
    assert vars(record) == {
        "_id": "exec-1", "_job_id": "job-1", "_counts": None, "_parameters": None,
        "_status": JobExecutionStatus.PENDING, "_queued_at": None, "_executed_at": None,
        "_provider": "simulator", "_backend_name": "AerSimulator", "_backend_version": None,
        "_hardware_id": None, "_shots": 1024, "_error": None,
    }
    assert list(vars(record)) == list(JobExecutionData.__annotations__)
    assert record._cached_in_final_state() is False


def test_values_are_stored_as_the_row_holds_them_and_extra_keys_are_ignored():
    counts, parameters = {"0": 1}, {"theta": 0.5}
    record = JobExecutionData(completed_row(counts=counts, parameters=parameters, extra="x"))
    assert record._counts is counts and record._parameters is parameters
    assert not hasattr(record, "_extra") and "extra" not in vars(record)


@pytest.mark.parametrize(
    "status, changes, final",
    [
        ("PENDING", {}, False),
        ("COMPLETED", COMPLETED_FIELDS, True),
        ("FAILED", {}, True),
        ("FAILED", {"error": "circuit too deep"}, True),
    ],
)
def test_final_state_follows_the_status(status, changes, final):
    record = JobExecutionData(row(status=status, **changes))
    assert record._status is JobExecutionStatus(status)
    assert record._cached_in_final_state() is final
    assert record._error == changes.get("error")


def test_final_state_answers_from_the_stored_status_only():
    record = JobExecutionData(dict(PENDING_ROW))
    record._status = JobExecutionStatus.FAILED
    assert record._cached_in_final_state() is True
    record._status = "COMPLETED"  # the text is not the member
    assert record._cached_in_final_state() is False


@pytest.mark.parametrize("key", ["queued_at", "executed_at"])
@pytest.mark.parametrize(
    "text, expected",
    [
        ("2026-12-12T10:00:00.123456+00:00",
         datetime(2026, 12, 12, 10, 0, 0, 123456, tzinfo=timezone.utc)),
        ("2026-12-12T12:00:00+02:00", datetime(2026, 12, 12, 12, tzinfo=timezone(timedelta(hours=2)))),
        ("2026-12-12T10:00:00Z", datetime(2026, 12, 12, 10, tzinfo=timezone.utc)),
        ("2026-12-12T10:00:00", datetime(2026, 12, 12, 10)),
        ("", None),
        (None, None),
        (MISSING, None),
    ],
)
def test_timestamps_keep_what_the_text_says(key, text, expected):
    value = getattr(JobExecutionData(row(**{key: text})), "_" + key)
    assert value == expected
    if expected is not None:
        assert value.utcoffset() == expected.utcoffset()  # naive stays naive, aware keeps its offset


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"shots": 0}, ValueError, "JobExecutionData is missing required fields."),
        ({"backend_name": ""}, ValueError, "JobExecutionData is missing required fields."),
        ({"id": MISSING}, ValueError, "JobExecutionData is missing required fields."),
        ({"job_id": None}, ValueError, "JobExecutionData is missing required fields."),
        ({"provider": MISSING}, ValueError, "JobExecutionData is missing required fields."),
        ({"status": "completed"}, ValueError, "'completed' is not a valid JobExecutionStatus"),
        ({"status": MISSING}, ValueError, "None is not a valid JobExecutionStatus"),
        ({"queued_at": "yesterday"}, ValueError, "Invalid isoformat string: 'yesterday'"),
        ({"executed_at": 1700000000}, TypeError, "fromisoformat: argument must be str"),
        ({"status": "COMPLETED"}, ValueError, "Completed JobExecutionData is missing required fields."),
    ],
)
def test_rows_that_are_refused(changes, error, message):
    with pytest.raises(error) as info:
        JobExecutionData(row(**changes))
    assert str(info.value) == message


@pytest.mark.parametrize("missing", ["counts", "executed_at", "backend_version", "hardware_id"])
@pytest.mark.parametrize("empty", [MISSING, None, ""])
def test_completed_rows_need_the_results(missing, empty):
    with pytest.raises(ValueError) as info:
        JobExecutionData(completed_row(**{missing: empty}))
    assert str(info.value) == "Completed JobExecutionData is missing required fields."


def test_completed_row_with_empty_counts_is_refused_but_failed_needs_no_results():
    with pytest.raises(ValueError, match="^Completed JobExecutionData is missing required fields.$"):
        JobExecutionData(completed_row(counts={}))
    JobExecutionData(row(status="FAILED", counts={}))


def test_general_rule_is_checked_before_the_completed_rule():
    with pytest.raises(ValueError, match="^JobExecutionData is missing required fields.$"):
        JobExecutionData(row(status="COMPLETED", shots=0))


def test_failed_status_lookup_leaves_the_fields_read_so_far():
    record = JobExecutionData.__new__(JobExecutionData)
    with pytest.raises(ValueError):
        record.__init__(row(status="DONE", parameters={"a": 1.0}))
    assert vars(record) == {"_id": "exec-1", "_job_id": "job-1", "_counts": None,
                            "_parameters": {"a": 1.0}}


@pytest.mark.parametrize(
    "data, type_name",
    [(None, "NoneType"), (OrderedDict(PENDING_ROW), "collections.OrderedDict"),
     (list(PENDING_ROW.items()), "list"), (type("Row", (dict,), {})(PENDING_ROW), "Row")],
)
def test_the_row_must_be_exactly_a_dict(data, type_name):
    record = JobExecutionData.__new__(JobExecutionData)
    with pytest.raises(TypeError) as info:
        record.__init__(data)
    assert str(info.value) == f"Argument 'data' has incorrect type (expected dict, got {type_name})"
    assert vars(record) == {}


def test_subclass_validation_override_is_the_one_called():
    calls = []

    class Lenient(JobExecutionData):
        def _validate_fields(self):
            calls.append(self)

    record = Lenient(row(shots=0))
    assert calls == [record] and record._shots == 0


def outcome(call):
    """The result of `call()`, or the kind and text of what it raised."""
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - the error itself is what is compared
        return type(e), str(e)


@pytest.mark.parametrize(
    "text",
    [
        "2026-12-12T10:00:00.123456+00:00", "2026-12-12T10:00:00-00:00", "2026-12-12T10:00:00Z",
        "2026-12-12T10:00:00", "2026-12-12T10:00:00.5", "2026-12-12T10:00:00.12+05:30",
        "2026-12-12T10:00:00.123-08:00", "2026-12-12T23:59:59.999999+23:59", "2024-02-29T00:00:00",
        "0001-01-01T00:00:00", "9999-12-31T23:59:59.999999", "2026-12-12T10:00:00.1234567+00:00",
        "2026-12-12 10:00:00+00:00", "2026-12-12T10:00:00+0200", "2026-12-12T10:00:00.+00:00",
        "2026-02-30T10:00:00", "2026-12-12T24:00:00", "2026-12-12T10:60:00", "2026-13-12T10:00:00",
        "2026-12-12T10:00:00+24:00", "2026-12-12T10:00:00+05:60", "0000-01-01T00:00:00",
        "２０２６-12-12T10:00:00", "2026-12-12T10:00:00Z ", "2026-12-12T10:00:00z",
    ],
)
def test_timestamps_read_as_fromisoformat_reads_them(text):
    expected = outcome(lambda: datetime.fromisoformat(text))
    got = outcome(lambda: JobExecutionData(row(queued_at=text))._queued_at)
    assert got == expected
    if isinstance(expected, datetime):
        assert type(got) is datetime and got.tzinfo == expected.tzinfo
        assert (got.tzinfo is timezone.utc) == (expected.tzinfo is timezone.utc)
        assert got.tzname() == expected.tzname() and got.fold == expected.fold


def test_patched_datetime_and_status_globals_are_the_ones_used():
    class Stamp(datetime):
        pass

    Status = enum.Enum("Status", [(name, name) for name in ("COMPLETED", "FAILED", "PENDING")])

    with mock.patch.object(trevant, "datetime", Stamp), mock.patch.object(trevant, "JobExecutionStatus", Status):
        record = JobExecutionData(row(queued_at="2026-12-12T10:00:00+00:00"))
        with pytest.raises(ValueError, match="^'DONE' is not a valid Status$"):
            JobExecutionData(row(status="DONE"))
    assert type(record._queued_at) is Stamp and record._status is Status.PENDING
    assert record._cached_in_final_state() is False


def test_status_compares_as_python_compares_it():
    class LooksFailed:
        def __eq__(self, other):
            return other is JobExecutionStatus.FAILED

    record = JobExecutionData(dict(PENDING_ROW))
    record._status = LooksFailed()
    assert record._cached_in_final_state() is True


def test_class_level_descriptors_and_setattr_of_a_subclass_are_honoured():
    class Routed(JobExecutionData):
        stored = []
        set_names = []

        @property
        def _error(self):
            return "from the property"

        @_error.setter
        def _error(self, value):
            type(self).stored.append(value)

        def __setattr__(self, name, value):
            type(self).set_names.append(name)
            super().__setattr__(name, value)

    record = Routed(row(status="FAILED", error="circuit too deep"))
    assert Routed.stored == ["circuit too deep"] and "_error" not in vars(record)
    assert record._error == "from the property"
    assert Routed.set_names == list(JobExecutionData.__annotations__)


def test_a_descriptor_added_to_a_class_later_is_honoured():
    class Later(JobExecution):
        pass

    def build():
        return Later(JobExecutionData(completed_row()), FakeJob(FakeClient()))

    assert build().get_hardware_id() == "aer-cpu-0"
    Later._hardware_id = property(lambda self: "from the class")
    execution = build()
    assert execution.get_hardware_id() == "from the class" and "_hardware_id" in vars(execution)


def test_handle_base_rules_come_from_the_next_class_in_the_mro():
    seen = []

    class Between(JobExecutionData):
        def _validate_fields(self):
            seen.append(type(self).__name__)

    class Mixed(JobExecution, Between):
        pass

    execution = Mixed(JobExecutionData(dict(PENDING_ROW)), FakeJob(FakeClient()))
    execution._shots = 0  # the base rules would refuse this; the class between them does not
    execution._validate_fields()
    assert seen == ["Mixed", "Mixed"]


# ---------------------------------------------------------------- the handle: construction


def test_handle_copies_the_record_and_binds_job_and_client():
    record = JobExecutionData(completed_row(parameters={"theta": 0.1}))
    client = FakeClient()
    job = FakeJob(client)
    execution = JobExecution(record, job)
    assert isinstance(execution, JobExecutionData)
    assert {k: v for k, v in vars(execution).items() if k in vars(record)} == vars(record)
    assert execution._counts is record._counts and execution._parameters is record._parameters
    assert execution._job is job and execution._varnel_client is client
    assert execution._in_final_state is True
    assert not any(v is record for v in vars(execution).values())


def test_handle_accepts_any_object_with_an_instance_dict():
    source = type("Snapshot", (), {})()
    source.__dict__.update(vars(JobExecutionData(dict(PENDING_ROW))))
    assert JobExecution(source, FakeJob(FakeClient())).id == "exec-1"


@pytest.mark.parametrize(
    "job, error, message",
    [
        (FakeJob(None), ValueError, "JobExecution must have a valid Varnel client."),
        (FakeJob(""), ValueError, "JobExecution must have a valid Varnel client."),
        (FakeJob(FakeClient(), job_id="job-2"), ValueError,
         "The referenced Job object does not align with the initialised job_id"),
        (type("NoClient", (), {"job_id": "job-1"})(), AttributeError, None),
    ],
)
def test_handles_that_are_refused(job, error, message):
    with pytest.raises(error) as info:
        JobExecution(JobExecutionData(dict(PENDING_ROW)), job)
    if message:
        assert str(info.value) == message


def test_handle_revalidates_the_copied_record():
    record = JobExecutionData(dict(PENDING_ROW))
    record._shots = 0
    with pytest.raises(ValueError, match="^JobExecutionData is missing required fields.$"):
        JobExecution(record, FakeJob(FakeClient()))


def test_handle_validation_runs_the_base_rules_first():
    record = JobExecutionData(dict(PENDING_ROW))
    record._backend_name = ""
    with pytest.raises(ValueError, match="^JobExecutionData is missing required fields.$"):
        JobExecution(record, FakeJob(None, job_id="other"))


def test_subclass_overrides_are_honoured_by_the_handle():
    seen = []

    class Audited(JobExecution):
        def _validate_fields(self):
            seen.append("validate")

        def _cached_in_final_state(self):
            seen.append("final?")
            return "yes"

    execution = Audited(JobExecutionData(dict(PENDING_ROW)), FakeJob(None, job_id="other"))
    assert seen == ["final?", "validate"] and execution._in_final_state == "yes"
    execution._update_from_data(JobExecutionData(dict(PENDING_ROW)))
    assert seen == ["final?", "validate"] * 2


def test_methods_set_on_the_instance_are_the_ones_called():
    execution, _ = handle()
    seen = []
    execution._cached_in_final_state = lambda: seen.append("final?") or "yes"
    execution._validate_fields = lambda: seen.append("validate")
    execution._update_from_data(JobExecutionData(row(job_id="job-2")))
    assert seen == ["final?", "validate"] and execution._in_final_state == "yes"


def test_handle_reaches_the_base_rules_as_the_base_class_holds_them_now():
    calls = []
    with mock.patch.object(JobExecutionData, "_validate_fields", lambda self: calls.append(self)):
        record = JobExecutionData(row(shots=0))
        execution = JobExecution(record, FakeJob(FakeClient()))
    assert calls == [record, execution]
    with pytest.raises(ValueError, match="^JobExecutionData is missing required fields.$"):
        execution._validate_fields()


def test_blank_instance_is_usable():
    execution = JobExecution.__new__(JobExecution)
    assert vars(execution) == {}
    execution._job, execution._varnel_client = FakeJob(FakeClient()), FakeClient()
    execution._update_from_data(JobExecutionData(completed_row()))
    assert execution.get_counts() == {"0": 510, "1": 514} and execution.id == "exec-1"


# ---------------------------------------------------------------- the handle: reading


def test_final_handle_answers_every_getter_from_memory():
    execution, client = handle(completed_row(error=None))
    assert execution.get_counts() == {"0": 510, "1": 514}
    assert execution.get_status() == "COMPLETED"
    assert execution.get_executed_at() == datetime(2026, 12, 12, 10, 0, 1, tzinfo=timezone.utc)
    assert execution.get_backend_version() == "0.18.2"
    assert execution.get_hardware_id() == "aer-cpu-0"
    assert execution.get_error() is None
    assert client.fetched_for == []  # reading would have raised: the fake has no rows left


GETTERS = ["get_counts", "get_status", "get_executed_at", "get_backend_version",
           "get_hardware_id", "get_error"]


@pytest.mark.parametrize("getter", GETTERS)
def test_open_handle_rereads_the_row_on_every_getter_call(getter):
    execution, client = handle(PENDING_ROW, PENDING_ROW, PENDING_ROW)
    getattr(execution, getter)()
    getattr(execution, getter)()
    assert client.fetched_for == [execution, execution]


def test_open_handle_stops_reading_once_the_row_is_final():
    failed = row(status="FAILED", error="circuit too deep")
    execution, client = handle(PENDING_ROW, PENDING_ROW, failed)
    assert execution.get_status() == "PENDING"
    assert execution.get_status() == "FAILED"
    assert execution._in_final_state is True
    assert execution.get_error() == "circuit too deep"
    assert execution.get_counts() is None
    assert len(client.fetched_for) == 2


def test_read_failures_propagate_unchanged():
    execution, _ = handle()
    with pytest.raises(RuntimeError, match="^Failed to check the job execution status: no session$"):
        execution.get_counts()


def test_update_from_a_pending_record_reopens_the_handle():
    execution, client = handle(completed_row(), PENDING_ROW)
    execution._update_from_data(JobExecutionData(dict(PENDING_ROW)))
    assert execution._in_final_state is False
    assert execution.get_counts() is None and len(client.fetched_for) == 1


def test_refused_update_keeps_the_new_values():
    execution, _ = handle()
    with pytest.raises(ValueError, match="^The referenced Job object does not align"):
        execution._update_from_data(JobExecutionData(row(job_id="job-2", status="FAILED")))
    assert execution._job_id == "job-2" and execution._in_final_state is True


def test_properties_are_read_only_and_never_read_the_row():
    execution, client = handle(row(parameters={"theta": 0.5}, queued_at="2026-12-12T10:00:00+00:00"))
    assert (execution.id, execution.parameters, execution.backend_name, execution.provider,
            execution.shots) == ("exec-1", {"theta": 0.5}, "AerSimulator", "simulator", 1024)
    assert execution.queued_at == datetime(2026, 12, 12, 10, tzinfo=timezone.utc)
    for name in ["id", "parameters", "queued_at", "backend_name", "provider", "shots"]:
        assert isinstance(inspect.getattr_static(JobExecution, name), property)
        with pytest.raises(AttributeError):
            setattr(execution, name, "x")
    assert client.fetched_for == []


@pytest.mark.parametrize(
    "attr, value, member, message",
    [
        ("_shots", True, "shots", "Expected int, got bool"),
        ("_shots", 1024.0, "shots", "Expected int, got float"),
        ("_id", 7, "id", "Expected str, got int"),
        ("_backend_name", b"aer", "backend_name", "Expected str, got bytes"),
        ("_provider", 1, "provider", "Expected str, got int"),
        ("_parameters", OrderedDict(), "parameters", "Expected dict, got collections.OrderedDict"),
        ("_counts", [("0", 1)], "get_counts", "Expected dict, got list"),
        ("_backend_version", 18, "get_backend_version", "Expected str, got int"),
        ("_hardware_id", 3, "get_hardware_id", "Expected str, got int"),
        ("_error", ValueError("x"), "get_error", "Expected str, got ValueError"),
        ("_status", SimpleNamespace(value=1), "get_status", "Expected str, got int"),
    ],
)
def test_results_of_the_wrong_type_are_refused(attr, value, member, message):
    execution, _ = handle(completed_row())
    setattr(execution, attr, value)
    with pytest.raises(TypeError) as info:
        result = getattr(execution, member)
        if callable(result):
            result()
    assert str(info.value) == message


@pytest.mark.parametrize("member", ["id", "parameters", "backend_name", "provider", "shots",
                                    "get_counts", "get_backend_version", "get_hardware_id",
                                    "get_error"])
def test_none_passes_the_result_checks(member):
    execution, _ = handle(completed_row())
    attr = "_" + member.removeprefix("get_")
    setattr(execution, attr, None)
    result = getattr(execution, member)
    assert (result() if callable(result) else result) is None


def test_timestamps_are_returned_unchecked():
    execution, _ = handle(completed_row())
    execution._queued_at, execution._executed_at = "text", 5
    assert execution.queued_at == "text" and execution.get_executed_at() == 5


@pytest.mark.parametrize("final, refetches", [(True, 0), (False, 1)])
def test_get_job_refreshes_an_unfinished_job_and_returns_it(final, refetches):
    execution, _ = handle()
    job = execution._job
    job.final = final
    assert execution.get_job() is job
    assert job.refetches == refetches


# ---------------------------------------------------------------- the handle: waiting


def test_await_completion_refuses_a_bad_timeout_before_any_coroutine_exists():
    execution, client = handle()
    with pytest.raises(TypeError, match="must be real number, not str"):
        execution.await_completion("10")
    assert client.waits == []


@pytest.mark.parametrize("args, passed", [((), 1000.0), ((5,), 5.0), ((0.25,), 0.25)])
def test_await_completion_updates_from_a_final_record(args, passed):
    final = JobExecutionData(completed_row())
    execution, client = handle(wait_result=final)
    assert asyncio.run(execution.await_completion(*args)) is True
    [(waited_for, timeout)] = client.waits
    assert waited_for is execution and type(timeout) is float and timeout == passed
    assert execution._in_final_state is True and execution.get_counts() is final._counts


def test_await_completion_gives_false_on_timeout_and_leaves_the_handle_open():
    execution, client = handle(PENDING_ROW, PENDING_ROW, wait_result=None)
    before = dict(vars(execution))
    assert asyncio.run(execution.await_completion(0.01)) is False
    assert vars(execution) == before
    execution.get_status()
    assert len(client.fetched_for) == 1


def test_await_completion_propagates_the_waiters_errors():
    execution, client = handle()

    async def broken(execution, timeout):
        raise ConnectionError("realtime down")

    client._await_execution_completion = broken
    with pytest.raises(ConnectionError, match="realtime down"):
        asyncio.run(execution.await_completion())


def test_cancelling_the_wait_propagates_and_leaves_no_leak():
    execution, client = handle()

    async def forever(execution, timeout):
        await asyncio.sleep(3600)

    client._await_execution_completion = forever

    async def main():
        # handle -> task -> coroutine -> handle: a cycle only the collector can free
        execution.waiting = asyncio.ensure_future(execution.await_completion())
        await asyncio.sleep(0)
        execution.waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await execution.waiting

    asyncio.run(main())
    assert execution._in_final_state is False
    ref = weakref.ref(execution)
    del execution
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- introspection


def test_class_docs_and_annotations():
    assert JobExecutionData.__doc__ == "Data structure representing a single execution within a Job."
    assert JobExecution.__doc__ == "A single execution within a Job."
    assert JobExecutionData.__annotations__ == {
        "_id": "str", "_job_id": "str", "_counts": "Optional[dict[str, int]]",
        "_parameters": "Optional[dict[str, float]]", "_status": "JobExecutionStatus",
        "_queued_at": "datetime", "_executed_at": "Optional[datetime]", "_provider": "str",
        "_backend_name": "str", "_backend_version": "Optional[str]", "_hardware_id": "Optional[str]",
        "_shots": "int", "_error": "Optional[str]",
    }
    assert JobExecution.__annotations__ == {"_job": "Job", "_varnel_client": "Varnel",
                                            "_in_final_state": "bool"}
    assert JobExecution.__mro__ == (JobExecution, JobExecutionData, object)


def test_record_class_defines_only_its_constructor_and_two_methods():
    own = [k for k in vars(JobExecutionData) if not (k.startswith("__") and k.endswith("__"))]
    assert own == ["_validate_fields", "_cached_in_final_state"]


def test_handle_members_in_definition_order():
    own = [k for k in vars(JobExecution) if not (k.startswith("__") and k.endswith("__"))]
    assert own == ["_validate_fields", "_update_from_data", "_refetch", "id", "parameters",
                   "queued_at", "backend_name", "provider", "shots", *GETTERS, "get_job",
                   "await_completion"]
    assert "_cached_in_final_state" not in vars(JobExecution)


@pytest.mark.parametrize(
    "function, signature",
    [
        (JobExecutionData.__init__, "(self, data: 'dict[str, Any]')"),
        (JobExecutionData._validate_fields, "(self) -> 'None'"),
        (JobExecutionData._cached_in_final_state, "(self) -> 'bool'"),
        (JobExecution.__init__, "(self, trevant_data: 'JobExecutionData', job: 'Job')"),
        (JobExecution._validate_fields, "(self) -> 'None'"),
        (JobExecution._update_from_data, "(self, trevant_data: 'JobExecutionData') -> 'None'"),
        (JobExecution._refetch, "(self) -> 'None'"),
        (JobExecution.id.fget, "(self) -> 'str'"),
        (JobExecution.parameters.fget, "(self) -> 'Optional[dict[str, Any]]'"),
        (JobExecution.queued_at.fget, "(self) -> 'datetime'"),
        (JobExecution.backend_name.fget, "(self) -> 'str'"),
        (JobExecution.provider.fget, "(self) -> 'str'"),
        (JobExecution.shots.fget, "(self) -> 'int'"),
        (JobExecution.get_counts, "(self) -> 'Optional[dict[str, int]]'"),
        (JobExecution.get_status, "(self) -> 'str'"),
        (JobExecution.get_executed_at, "(self) -> 'Optional[datetime]'"),
        (JobExecution.get_backend_version, "(self) -> 'Optional[str]'"),
        (JobExecution.get_hardware_id, "(self) -> 'Optional[str]'"),
        (JobExecution.get_error, "(self) -> 'Optional[str]'"),
        (JobExecution.get_job, "(self) -> 'Job'"),
        (JobExecution.await_completion, "(self, timeout: 'float' = 1000.0) -> 'bool'"),
    ],
)
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


def test_only_the_documented_members_carry_docstrings():
    assert inspect.getdoc(JobExecutionData._cached_in_final_state) == (
        "Check if the execution is in a final state.\n\n"
        "Returns:\n    bool: True if the execution is in a final state, False otherwise.")
    assert inspect.getdoc(JobExecution.await_completion) == (
        "Waits for a job execution to be complete and then updates attributes asynchronously.\n\n"
        "Args:\n    timeout (float): Amount of seconds to wait before exiting.\n\n"
        "Returns:\n    bool: Whether the job execution finished within the timeout period.")
    undocumented = [JobExecutionData.__init__, JobExecutionData._validate_fields,
                    JobExecution.__init__, JobExecution._validate_fields, JobExecution.get_counts,
                    JobExecution.id.fget, JobExecution.get_job]
    assert all(f.__doc__ is None for f in undocumented)


def test_await_completion_is_a_coroutine_function():
    assert inspect.iscoroutinefunction(JobExecution.await_completion)
    assert not inspect.iscoroutinefunction(JobExecution.get_status)


# ---------------------------------------------------------------- repr


def test_repr_shows_id_status_and_parameters_from_memory():
    record = JobExecutionData(row(parameters={"theta": 0.5}))
    assert repr(record) == "JobExecutionData(id='exec-1', status='PENDING', parameters={'theta': 0.5})"
    execution, client = handle(completed_row(parameters={"theta": 0.5}))
    assert repr(execution) == "JobExecution(id='exec-1', status='COMPLETED', parameters={'theta': 0.5})"
    # An open handle is not refreshed for its repr.
    pending, client = handle(PENDING_ROW)
    assert repr(pending) == "JobExecution(id='exec-1', status='PENDING', parameters=None)"
    assert client.fetched_for == []


def test_repr_of_a_blank_instance_and_of_a_subclass():
    assert repr(JobExecution.__new__(JobExecution)) == "JobExecution(id=None, status=None, parameters=None)"

    class Run(JobExecutionData):
        pass

    assert repr(Run(row())).startswith("Run(id='exec-1', ")
