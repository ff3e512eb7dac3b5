"""Assembles the emulator: one aiohttp application on one loopback port serving
auth, tables, realtime, the REST API and the admin endpoints."""
import asyncio

from aiohttp import web

from . import admin, auth, jobs_api, realtime, tables
from .commits import CommitLog
from .faults import Faults, http_fault_middleware
from .realtime import Hub
from .schema import utc_now_iso
from .state import STATE_KEY, State
from .storage import Storage
from .tokens import REUSE_INTERVAL, Tokens
from .users import DEMO_USERS, hash_password
from .worker import Worker

HOST = "127.0.0.1"
# Shaped like a real publishable key (prefix and 46 characters); it grants nothing.
DEFAULT_KEY = "sb_publishable_VarnelEmulatorLocalKey_00000001"


class Server:
    def __init__(self, port: int = 0, db: str | None = None, key: str = DEFAULT_KEY,
                 faults: Faults | None = None, concurrency: int = 2,
                 refresh_reuse_interval: float = REUSE_INTERVAL):
        self.port = port
        self.db = db
        self.key = key
        self.faults = faults or Faults()
        self.concurrency = concurrency
        self.refresh_reuse_interval = refresh_reuse_interval
        self.state: State | None = None
        self.url: str | None = None
        self._runner: web.AppRunner | None = None

    async def start(self, storage: Storage | None = None, commits: CommitLog | None = None) -> str:
        storage = storage or Storage(self.db)
        for user in DEMO_USERS:
            if storage.user_by_email(user.email) is None:
                storage.add_user(user.id, user.email, hash_password(user.password), utc_now_iso())
        faults = self.faults
        tokens = Tokens(storage, issuer="", lifetime=lambda: faults.token_lifetime,
                        reuse_interval=self.refresh_reuse_interval)
        state = State(storage=storage, faults=faults, tokens=tokens, key=self.key,
                      commits=commits or CommitLog())
        state.hub = Hub(state)
        state.worker = Worker(state, self.concurrency)

        app = web.Application(middlewares=[admin.loopback_only, http_fault_middleware(faults)])
        app[STATE_KEY] = state
        app[admin.BASELINE_KEY] = faults.as_dict()
        auth.add_routes(app)
        tables.add_routes(app)
        realtime.add_routes(app, state.hub)
        jobs_api.add_routes(app)
        admin.add_routes(app)

        # Keep-alive stays on (aiohttp's default): clients that reuse pooled
        # connections across event loops must meet the same conditions as in production.
        self._runner = web.AppRunner(app, access_log=None, shutdown_timeout=2.0)
        await self._runner.setup()
        site = web.TCPSite(self._runner, HOST, self.port)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        self.url = f"http://{HOST}:{self.port}"
        tokens.issuer = f"{self.url}/auth/v1"
        self.state = state
        state.worker.start()
        return self.url

    async def stop(self) -> None:
        if self.state is None:
            return
        state, self.state = self.state, None
        await state.hub.drop_all(realtime.SHUTDOWN_CODE)
        await state.worker.stop()
        await self._runner.cleanup()
        state.storage.close()

    async def restart(self, down_for: float = 0.0) -> None:
        """Goes down as `stop` does (sockets closed, executions under way abandoned, the port
        closed) for `down_for` seconds, then comes back on the same port and the same
        database: rows, tokens and the commit log survive, and what was left pending runs."""
        if self.state is None:
            raise RuntimeError("emulator not running")
        state, self.state = self.state, None
        await state.hub.drop_all(realtime.SHUTDOWN_CODE)
        await state.worker.stop()
        await self._runner.cleanup()
        await asyncio.sleep(down_for)
        await self.start(storage=state.storage, commits=state.commits)

    async def serve_forever(self) -> None:
        await self.start()
        try:
            await asyncio.Event().wait()
        finally:
            await self.stop()
