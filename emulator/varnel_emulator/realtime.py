"""/realtime/v1/websocket: channels over Phoenix JSON-object frames, with
postgres_changes bindings. A row change reaches every channel whose joined user
owns the row and one of whose bindings matches it, in one frame per channel
listing the ids of the matching bindings."""
import asyncio
import itertools
import json
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone

from aiohttp import WSMsgType, web

from . import filters
from .gateway import check_api_key
from .schema import TABLES
from .state import State
from .tokens import TokenError

EVENTS = {"INSERT", "UPDATE", "DELETE", "*"}
DROP_CODE = 1011       # unexpected condition: clients reconnect and rejoin
SHUTDOWN_CODE = 1001   # going away
_binding_ids = itertools.count(31_339_675)


@dataclass
class Binding:
    id: int
    echo: dict            # what the client sent, returned with the id added
    event: str
    table: str | None
    row_filter: filters.Filter | None

    def matches(self, table: str, change: str, record: dict) -> bool:
        return ((self.event in (change, "*")) and self.table in (None, "*", table)
                and (self.row_filter is None or self.row_filter.matches(record)))


@dataclass
class Join:
    topic: str
    ref: str | None
    bindings: list[Binding]
    user_id: str | None
    expiry: asyncio.TimerHandle | None = field(default=None, repr=False)

    def cancel_expiry(self):
        if self.expiry is not None:
            self.expiry.cancel()
            self.expiry = None


class JoinRefused(Exception):
    pass


def commit_timestamp(wall: float) -> str:
    moment = datetime.fromtimestamp(wall, timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def _frame(topic: str, event: str, payload: dict, ref: str | None = None) -> dict:
    # Every frame carries "ref", even when null: the client rejects frames without it.
    return {"event": event, "topic": topic, "payload": payload, "ref": ref}


class Connection:
    def __init__(self, hub: "Hub", ws: web.WebSocketResponse):
        self.hub = hub
        self.ws = ws
        self.joins: dict[str, Join] = {}
        self._outbox: asyncio.Queue = asyncio.Queue()
        self._writer = asyncio.create_task(self._write())

    def send(self, frame: dict) -> None:
        self._outbox.put_nowait(json.dumps(frame))

    async def _write(self):
        while True:
            text = await self._outbox.get()
            if self.ws.closed:
                return
            try:
                await self.ws.send_str(text)
            except (ConnectionError, RuntimeError):
                return

    async def close(self, code: int, message: bytes = b"") -> None:
        await self.ws.close(code=code, message=message)

    def finish(self) -> None:
        self._writer.cancel()
        for join in self.joins.values():
            join.cancel_expiry()
        self.joins.clear()

    # -- inbound frames ----------------------------------------------------
    def handle(self, message: dict) -> None:
        topic, event, ref = message.get("topic"), message.get("event"), message.get("ref")
        payload = message.get("payload") if isinstance(message.get("payload"), dict) else {}
        if not isinstance(topic, str) or not isinstance(event, str):
            return
        if topic == "phoenix" and event == "heartbeat":
            self.send(_frame("phoenix", "phx_reply", {"status": "ok", "response": {}}, ref))
        elif event == "phx_join":
            self._join(topic, payload, ref)
        elif topic not in self.joins:
            self.send(_frame(topic, "phx_reply",
                             {"status": "error", "response": {"reason": "unmatched topic"}}, ref))
        elif event == "phx_leave":
            self.joins.pop(topic).cancel_expiry()
            self.send(_frame(topic, "phx_reply", {"status": "ok", "response": {}}, ref))
        elif event == "access_token":
            self._update_token(self.joins[topic], payload.get("access_token"))
        # Broadcast and presence are not used by the SDK; they are accepted and ignored.

    def _join(self, topic: str, payload: dict, ref) -> None:
        faults = self.hub.state.faults
        if faults.realtime_join == "silent":
            return
        if faults.realtime_join == "error":
            self._refuse(topic, ref, "Join refused by the emulator's fault switch")
            return
        try:
            user_id, expires_at = self._token_owner(payload.get("access_token"))
            bindings = _bindings(payload.get("config", {}).get("postgres_changes") or [])
        except JoinRefused as e:
            self._refuse(topic, ref, str(e))
            return
        # A second join of a topic already joined on this socket replaces the
        # first one, as the real server does: it shuts the earlier channel down
        # without telling the client and starts afresh with the new bindings.
        previous = self.joins.pop(topic, None)
        if previous is not None:
            previous.cancel_expiry()
        join = Join(topic, ref, bindings, user_id)
        self.joins[topic] = join
        self._schedule_expiry(join, expires_at)
        self.send(_frame(topic, "phx_reply", {"status": "ok", "response": {
            "postgres_changes": [{**b.echo, "id": b.id} for b in bindings]}}, ref))
        if bindings:
            self.send(_frame(topic, "system", {
                "channel": topic.removeprefix("realtime:"), "extension": "postgres_changes",
                "message": "Subscribed to PostgreSQL", "status": "ok"}))

    def _refuse(self, topic: str, ref, reason: str) -> None:
        self.send(_frame(topic, "phx_reply", {"status": "error", "response": {"reason": reason}}, ref))

    def _token_owner(self, token) -> tuple[str | None, float | None]:
        state = self.hub.state
        if not token or token == state.key:
            return None, None
        if not isinstance(token, str):
            raise JoinRefused("InvalidJWTToken: access_token must be a string")
        try:
            claims = state.tokens.verify(token)
        except TokenError as e:
            raise JoinRefused(_token_reason(state, token, e)) from None
        return claims.get("sub"), claims.get("exp")

    def _update_token(self, join: Join, token) -> None:
        try:
            join.user_id, expires_at = self._token_owner(token)
        except JoinRefused as e:
            self._shut_channel(join, str(e))
            return
        self._schedule_expiry(join, expires_at)

    def _schedule_expiry(self, join: Join, expires_at: float | None) -> None:
        # The server ends a channel whose token runs out unless a fresh token is pushed.
        join.cancel_expiry()
        if expires_at is not None:
            delay = max(0.0, expires_at - time.time())
            join.expiry = asyncio.get_running_loop().call_later(
                delay, self._shut_channel, join, "Token has expired 0 seconds ago")

    def _shut_channel(self, join: Join, reason: str) -> None:
        if self.joins.get(join.topic) is not join:
            return
        del self.joins[join.topic]
        join.cancel_expiry()
        self.send(_frame(join.topic, "system", {
            "channel": join.topic.removeprefix("realtime:"), "extension": "system",
            "message": reason, "status": "error"}))
        self.send(_frame(join.topic, "phx_close", {}, join.ref))

    # -- outbound changes --------------------------------------------------
    def deliver(self, table: str, change: str, record: dict, old_record: dict,
                owner: str | None, stamp: str) -> None:
        for join in self.joins.values():
            if join.user_id is None or join.user_id != owner:
                continue
            ids = [b.id for b in join.bindings if b.matches(table, change, record)]
            if ids:
                self.send(_frame(join.topic, "postgres_changes", {"ids": ids, "data": {
                    "schema": "public", "table": table, "commit_timestamp": stamp,
                    "type": change, "errors": None, "columns": TABLES[table].realtime_columns(),
                    "record": record, "old_record": old_record}}))


def _token_reason(state: State, token: str, error: TokenError) -> str:
    if error.kind == "expired":
        claims = state.tokens.expired_claims(token) or {}
        ago = max(0, int(time.time() - claims.get("exp", time.time())))
        return f"InvalidJWTToken: Token has expired {ago} seconds ago"
    return "InvalidJWTToken: Invalid token"


def _bindings(raw: list) -> list[Binding]:
    out = []
    for item in raw:
        if not isinstance(item, dict):
            raise JoinRefused("Unable to subscribe to changes with given parameters")
        event = item.get("event", item.get("events"))
        schema = item.get("schema") or "public"
        table = item.get("table")
        text = item.get("filter")
        if event not in EVENTS or schema not in ("public", "*"):
            raise JoinRefused(f"Unable to subscribe to changes with given parameters: {item}")
        if table not in (None, "*") and table not in TABLES:
            raise JoinRefused(f"Unable to subscribe to changes with given parameters: {item}")
        row_filter = None
        if text:
            if table in (None, "*"):
                raise JoinRefused(f"Unable to subscribe to changes with given parameters: {item}")
            try:
                row_filter = filters.parse_binding(TABLES[table], text)
            except (KeyError, ValueError) as e:
                raise JoinRefused(f"Unable to subscribe to changes with given parameters: {e}") from None
        out.append(Binding(next(_binding_ids), dict(item), event, table, row_filter))
    return out


class Hub:
    def __init__(self, state: State):
        self.state = state
        self.connections: set[Connection] = set()

    async def websocket(self, request: web.Request) -> web.StreamResponse:
        refusal = check_api_key(request, self.state.key)
        if refusal is not None:
            return refusal
        if self.state.faults.refuse_realtime:
            return web.Response(status=503, text="realtime refused by fault switch")
        # A short close timeout: a client whose loop has stopped never answers the close.
        ws = web.WebSocketResponse(autoping=True, heartbeat=None, timeout=2.0)
        await ws.prepare(request)
        connection = Connection(self, ws)
        self.connections.add(connection)
        dropper = None
        if self.state.faults.drop_realtime_after is not None:
            dropper = asyncio.create_task(self._drop_later(connection, self.state.faults.drop_realtime_after))
        try:
            async for message in ws:
                if message.type != WSMsgType.TEXT:
                    continue
                try:
                    frame = json.loads(message.data)
                except json.JSONDecodeError:
                    continue
                if isinstance(frame, dict):
                    connection.handle(frame)
        finally:
            if dropper is not None:
                dropper.cancel()
            self.connections.discard(connection)
            connection.finish()
        return ws

    async def _drop_later(self, connection: Connection, delay: float) -> None:
        await asyncio.sleep(delay)
        await connection.close(DROP_CODE, b"dropped by fault switch")

    def publish(self, table: str, change: str, record: dict, old_record: dict,
                owner: str | None, wall: float) -> None:
        stamp = commit_timestamp(wall)
        for connection in list(self.connections):
            connection.deliver(table, change, record, old_record, owner, stamp)

    async def drop_all(self, code: int = DROP_CODE) -> int:
        connections = list(self.connections)
        await asyncio.gather(*(c.close(code, b"dropped") for c in connections), return_exceptions=True)
        return len(connections)


def add_routes(app: web.Application, hub: Hub) -> None:
    app.router.add_get("/realtime/v1/websocket", hub.websocket)


__all__ = ["Hub", "add_routes", "commit_timestamp", "SHUTDOWN_CODE"]
