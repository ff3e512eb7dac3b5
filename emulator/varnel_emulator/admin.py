"""/admin: fault switches and the commit log. Unauthenticated, so it answers
loopback callers only."""
import ipaddress

from aiohttp import web

from .state import state_of


@web.middleware
async def loopback_only(request: web.Request, handler):
    if request.path.startswith("/admin/"):
        try:
            local = ipaddress.ip_address((request.remote or "").split("%")[0]).is_loopback
        except ValueError:
            local = False
        if not local:
            return web.json_response({"error": "admin endpoints answer loopback callers only"},
                                     status=403)
    return await handler(request)


async def get_faults(request: web.Request) -> web.Response:
    return web.json_response(state_of(request).faults.as_dict())


async def set_faults(request: web.Request) -> web.Response:
    """Body: fault names to new values; "reset": true first restores the startup
    settings; "drop_realtime_now": true closes every realtime socket with 1011."""
    state = state_of(request)
    try:
        changes = await request.json()
    except ValueError:
        changes = None
    if not isinstance(changes, dict):
        return web.json_response({"error": "body must be a JSON object"}, status=400)
    changes = dict(changes)
    reset = changes.pop("reset", False)
    drop_now = changes.pop("drop_realtime_now", False)
    try:
        if reset:
            state.faults.restore(request.app[BASELINE_KEY], changes)
        else:
            state.faults.update(changes)
    except (TypeError, ValueError) as e:
        return web.json_response({"error": str(e)}, status=400)
    body = state.faults.as_dict()
    if drop_now:
        body["dropped"] = await state.hub.drop_all()
    return web.json_response(body)


async def commits(request: web.Request) -> web.Response:
    row_id = request.query.get("id")
    if not row_id:
        return web.json_response({"error": "query parameter 'id' is required"}, status=400)
    entries = state_of(request).commits.of(row_id)
    final = next((e for e in entries if e["final"]), None)
    return web.json_response({"id": row_id, "commits": entries, "final": final})


async def health(request: web.Request) -> web.Response:
    state = state_of(request)
    return web.json_response({"ok": True, "queued": state.worker.pending(),
                              "realtime_connections": len(state.hub.connections)})


BASELINE_KEY = web.AppKey("fault_baseline", dict)


def add_routes(app: web.Application) -> None:
    app.router.add_get("/admin/faults", get_faults)
    app.router.add_post("/admin/faults", set_faults)
    app.router.add_get("/admin/commits", commits)
    app.router.add_get("/admin/health", health)
