"""Plain-Python rendering of the execution record rules: the baseline the compiled
records are measured against. Same checks, same order, same messages."""

from datetime import datetime
from enum import Enum
from typing import Any


class JobExecutionStatus(Enum):
    COMPLETED = "COMPLETED"
    FAILED = "FAILED"
    PENDING = "PENDING"


def _check(value, expected):
    if value is not None and type(value) is not expected:
        raise TypeError("Expected %s, got %.200s" % (expected.__name__, type(value).__name__))
    return value


class JobExecutionData:
    def __init__(self, data: "dict[str, Any]"):
        if type(data) is not dict:
            raise TypeError(
                "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                % ("data", "dict", type(data).__name__)
            )
        self._id = data.get("id")
        self._job_id = data.get("job_id")
        self._counts = data.get("counts")
        self._parameters = data.get("parameters")
        self._status = JobExecutionStatus(data.get("status"))
        queued_at = data.get("queued_at")
        self._queued_at = datetime.fromisoformat(queued_at) if queued_at else None
        executed_at = data.get("executed_at")
        self._executed_at = datetime.fromisoformat(executed_at) if executed_at else None
        self._provider = data.get("provider")
        self._backend_name = data.get("backend_name")
        self._backend_version = data.get("backend_version")
        self._hardware_id = data.get("hardware_id")
        self._shots = data.get("shots")
        self._error = data.get("error")
        self._validate_fields()

    def _validate_fields(self) -> None:
        if not (self._id and self._job_id and self._status and self._provider
                and self._backend_name and self._shots):
            raise ValueError("JobExecutionData is missing required fields.")
        if self._status == JobExecutionStatus.COMPLETED:
            if not (self._counts and self._executed_at and self._backend_version and self._hardware_id):
                raise ValueError("Completed JobExecutionData is missing required fields.")

    def _cached_in_final_state(self) -> bool:
        status = self._status
        if status == JobExecutionStatus.COMPLETED:
            return True
        if status == JobExecutionStatus.FAILED:
            return True
        return False


class JobExecution(JobExecutionData):
    def __init__(self, trevant_data, job):
        self.__dict__.update(trevant_data.__dict__)
        self._job = job
        self._varnel_client = job._varnel_client
        self._in_final_state = self._cached_in_final_state()
        self._validate_fields()

    def _validate_fields(self) -> None:
        super()._validate_fields()
        if not self._varnel_client:
            raise ValueError("JobExecution must have a valid Varnel client.")
        if self._job_id != self._job.job_id:
            raise ValueError("The referenced Job object does not align with the initialised job_id")

    def _update_from_data(self, trevant_data) -> None:
        self.__dict__.update(trevant_data.__dict__)
        self._in_final_state = self._cached_in_final_state()
        self._validate_fields()

    def _refetch(self) -> None:
        self._update_from_data(self._varnel_client._get_execution(self))

    @property
    def id(self) -> str:
        return _check(self._id, str)

    @property
    def parameters(self):
        return _check(self._parameters, dict)

    @property
    def queued_at(self):
        return self._queued_at

    @property
    def backend_name(self) -> str:
        return _check(self._backend_name, str)

    @property
    def provider(self) -> str:
        return _check(self._provider, str)

    @property
    def shots(self) -> int:
        return _check(self._shots, int)

    def get_counts(self):
        if not self._in_final_state:
            self._refetch()
        return _check(self._counts, dict)

    def get_status(self) -> str:
        if not self._in_final_state:
            self._refetch()
        return _check(self._status.value, str)

    def get_executed_at(self):
        if not self._in_final_state:
            self._refetch()
        return self._executed_at

    def get_backend_version(self):
        if not self._in_final_state:
            self._refetch()
        return _check(self._backend_version, str)

    def get_hardware_id(self):
        if not self._in_final_state:
            self._refetch()
        return _check(self._hardware_id, str)

    def get_error(self):
        if not self._in_final_state:
            self._refetch()
        return _check(self._error, str)
