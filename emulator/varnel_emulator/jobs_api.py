"""/v1: job submission, the backend catalogue and backend statistics. Every call
needs the caller's access token; submission creates the job and execution rows
and queues the executions."""
import numbers
import uuid
from datetime import datetime, timezone

from aiohttp import web

from . import backends, changes
from .errors import api_error
from .gateway import bearer_of
from .schema import to_iso, utc_now_iso
from .state import State, state_of
from .tokens import TokenError


class _Refused(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status


def _caller(request: web.Request) -> str:
    state = state_of(request)
    token = bearer_of(request)
    if token is None:
        raise _Refused(401, "Missing bearer token")
    if token == state.key:
        raise _Refused(401, "A signed-in user's access token is required")
    try:
        return state.tokens.verify(token)["sub"]
    except TokenError as e:
        raise _Refused(401, "Token expired" if e.kind == "expired" else "Invalid token") from None


def _refusals(handler):
    async def wrapped(request: web.Request) -> web.Response:
        try:
            return await handler(request)
        except _Refused as e:
            return api_error(e.status, str(e))
    return wrapped


def _parameter_sets(body: dict) -> list[dict | None]:
    raw = body.get("parameters")
    if raw is None or raw == []:
        return [None]
    if not isinstance(raw, list):
        raise _Refused(400, "Field 'parameters' must be a list of objects")
    for item in raw:
        if not isinstance(item, dict) or not all(
                isinstance(k, str) and isinstance(v, numbers.Real) and not isinstance(v, bool)
                for k, v in item.items()):
            raise _Refused(400, "Each parameter set must map parameter names to numbers")
    return raw


def _flag(body: dict, key: str, default: bool) -> bool:
    value = body.get(key, default)
    if value is None:
        return default
    if not isinstance(value, (bool, int)):
        raise _Refused(400, f"Field '{key}' must be a boolean")
    return bool(value)


def _queued_at(body: dict) -> str:
    value = body.get("queued_at")
    if value is None:
        return utc_now_iso()
    try:
        moment = datetime.fromisoformat(value)
    except (TypeError, ValueError):
        raise _Refused(400, "Field 'queued_at' must be an ISO 8601 timestamp") from None
    return to_iso(moment if moment.tzinfo else moment.replace(tzinfo=timezone.utc))


def _validate(body: dict) -> tuple[str, int, backends.Device, str]:
    qasm, shots = body.get("qasm"), body.get("shots")
    if not isinstance(qasm, str) or not qasm.strip():
        raise _Refused(400, "Field 'qasm' must be a non-empty string")
    if isinstance(shots, bool) or not isinstance(shots, int) or not 1 <= shots <= 1_000_000:
        raise _Refused(400, "Field 'shots' must be an integer between 1 and 1000000")
    backend, provider = body.get("backend"), body.get("provider")
    if not isinstance(backend, str) or not (provider is None or isinstance(provider, str)):
        raise _Refused(400, "Fields 'backend' and 'provider' must be strings")
    device = backends.find(backend, provider)
    if device is None:
        raise _Refused(400, f"Unknown backend '{backend}' for provider '{provider}'")
    return qasm, shots, device, provider or device.provider


def _target_job(state: State, user_id: str, body: dict) -> dict | None:
    job_id = body.get("job_id")
    if job_id is None:
        return None
    job = None
    if isinstance(job_id, str):
        try:
            job = state.storage.get("jobs", str(uuid.UUID(job_id)))
        except ValueError:
            job = None
    if job is None or job["user_id"] != user_id:
        # Another user's job is reported exactly like a missing one.
        raise _Refused(404, f"Job {job_id} not found")
    return job


@_refusals
async def submit(request: web.Request) -> web.Response:
    state = state_of(request)
    user_id = _caller(request)
    try:
        body = await request.json()
    except ValueError:
        body = None
    if not isinstance(body, dict):
        raise _Refused(400, "Request body must be a JSON object")
    qasm, shots, device, provider = _validate(body)
    sets = _parameter_sets(body)
    queued_at = _queued_at(body)
    update_job = _flag(body, "update_job", True)
    reset_status = _flag(body, "reset_status", False)
    job = _target_job(state, user_id, body)
    try:
        circuit = await state.worker.parse(qasm)
    except Exception as e:
        raise _Refused(400, f"Invalid OpenQASM 3 program: {e}") from None
    try:
        await state.worker.check_bindings(circuit, sets)
    except (ValueError, TypeError) as e:
        raise _Refused(400, str(e)) from None

    now = utc_now_iso()
    if job is None:
        job = changes.insert_job(state, {"id": str(uuid.uuid4()), "user_id": user_id,
                                         "status": "PENDING", "qasm": qasm, "created_at": now,
                                         "updated_at": now, "error": None})
    elif reset_status:
        job = changes.update(state, "jobs", job["id"], status="PENDING", error=None, updated_at=now)
    execution_ids = []
    for values in sets:
        row = changes.insert_execution(state, {
            "id": str(uuid.uuid4()), "job_id": job["id"], "status": "PENDING", "counts": None,
            "parameters": values, "queued_at": queued_at, "executed_at": None,
            "provider": provider, "backend_name": device.name, "backend_version": None,
            "hardware_id": None, "shots": shots, "error": None, "created_at": now,
            "updated_at": now}, update_job, qasm)
        execution_ids.append(row["id"])
    for execution_id in execution_ids:
        state.worker.enqueue(execution_id)
    return web.json_response({"status": "accepted", "job_id": job["id"], "execution_ids": execution_ids})


@_refusals
async def list_backends(request: web.Request) -> web.Response:
    _caller(request)
    return web.json_response(backends.catalogue())


@_refusals
async def backend_statistics(request: web.Request) -> web.Response:
    _caller(request)
    backend = request.query.get("backend")
    if not backend:
        raise _Refused(400, "Query parameter 'backend' is required")
    provider = request.query.get("provider")
    device = backends.find(backend, provider)
    if device is None:
        raise _Refused(404, f"Backend '{backend}' not found for provider '{provider}'")
    queue = state_of(request).storage.count_pending(device.name)
    return web.json_response(backends.statistics(device, queue))


def add_routes(app: web.Application) -> None:
    app.router.add_post("/v1/jobs", submit)
    app.router.add_get("/v1/backends", list_backends)
    app.router.add_get("/v1/backends/statistics", backend_statistics)
