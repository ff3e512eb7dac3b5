"""Switchable misbehaviour, set from the command line or at run time through
the admin endpoint, so that clients can be tested against a service that fails."""
from dataclasses import asdict, dataclass, field

from aiohttp import web

from .errors import api_error, auth_error, table_error

JOIN_MODES = ("ok", "error", "silent")


@dataclass
class HttpFault:
    prefix: str
    status: int
    remaining: int | None = None  # None: every matching request

    def __post_init__(self):
        if not (self.status == 429 or 500 <= self.status <= 599):
            raise ValueError("status must be 429 or 5xx")
        if not self.prefix.startswith("/"):
            raise ValueError("prefix must start with '/'")


@dataclass
class Faults:
    refuse_realtime: bool = False          # answer the websocket upgrade with 503
    drop_realtime_after: float | None = None  # close each socket with 1011 after N s
    realtime_join: str = "ok"              # "error": refuse joins; "silent": never reply
    exec_delay: float = 0.0                # seconds an execution waits before it runs
    fail_executions: str | None = None     # error text every execution fails with
    token_lifetime: int = 3600             # seconds, for tokens issued from now on
    http_errors: list[HttpFault] = field(default_factory=list)

    def update(self, changes: dict) -> None:
        """Apply a partial update; raises ValueError and changes nothing when an
        entry is unknown or of the wrong kind."""
        staged = Faults(**{**asdict(self), "http_errors": list(self.http_errors)})
        for key, value in changes.items():
            if key == "http_errors":
                staged.http_errors = [v if isinstance(v, HttpFault) else HttpFault(**v)
                                      for v in value]
            elif key in ("refuse_realtime",):
                staged.refuse_realtime = _bool(key, value)
            elif key in ("drop_realtime_after",):
                staged.drop_realtime_after = None if value is None else _number(key, value)
            elif key == "realtime_join":
                if value not in JOIN_MODES:
                    raise ValueError(f"realtime_join must be one of {JOIN_MODES}")
                staged.realtime_join = value
            elif key == "exec_delay":
                staged.exec_delay = _number(key, value)
            elif key == "fail_executions":
                if value is not None and not isinstance(value, str):
                    raise ValueError("fail_executions must be a string or null")
                staged.fail_executions = value
            elif key == "token_lifetime":
                if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                    raise ValueError("token_lifetime must be a positive integer")
                staged.token_lifetime = value
            else:
                raise ValueError(f"unknown fault: {key}")
        self.__dict__.update(staged.__dict__)

    def restore(self, baseline: dict, changes: dict | None = None) -> None:
        """Back to `baseline` (an `as_dict()` snapshot), then apply `changes`."""
        fresh = Faults()
        fresh.update(baseline)
        fresh.update(changes or {})
        self.__dict__.update(fresh.__dict__)

    def as_dict(self) -> dict:
        return asdict(self)

    def take_http_fault(self, path: str) -> HttpFault | None:
        for fault in self.http_errors:
            if path.startswith(fault.prefix) and fault.remaining != 0:
                if fault.remaining is not None:
                    fault.remaining -= 1
                return fault
        return None


def _bool(key, value) -> bool:
    if not isinstance(value, bool):
        raise ValueError(f"{key} must be true or false")
    return value


def _number(key, value) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
        raise ValueError(f"{key} must be a non-negative number")
    return float(value)


def http_fault_middleware(faults: Faults):
    @web.middleware
    async def middleware(request: web.Request, handler):
        if request.path.startswith("/admin/"):
            return await handler(request)
        fault = faults.take_http_fault(request.path)
        if fault is None:
            return await handler(request)
        response = _fault_response(request.path, fault.status)
        if fault.status == 429:
            response.headers["Retry-After"] = "1"
        return response
    return middleware


def _fault_response(path: str, status: int) -> web.Response:
    reason = "Too Many Requests" if status == 429 else "Service Unavailable"
    if path.startswith("/rest/"):
        return table_error(status, "PGRST000" if status != 429 else "429", reason)
    if path.startswith("/auth/"):
        return auth_error(status, "over_request_rate_limit" if status == 429 else "unexpected_failure",
                          reason)
    return api_error(status, reason)
