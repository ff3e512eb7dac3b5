"""The emulator as a Python object: a server on its own event loop in a
background thread, for tests and benchmarks."""
import asyncio
import threading

from .faults import Faults
from .realtime import DROP_CODE
from .sdk import SdkConnection, signed_in_client
from .server import DEFAULT_KEY, Server
from .tokens import REUSE_INTERVAL
from .users import DEMO_USERS, DemoUser


class Emulator:
    """`with Emulator(port=0, token_lifetime=60) as emu:` then use `emu.url`
    (project URL and REST API base), `emu.key` and `emu.users`. Extra keyword
    arguments are fault switches (see `Faults`)."""

    def __init__(self, port: int = 0, db: str | None = None, key: str = DEFAULT_KEY,
                 token_lifetime: int = 3600, exec_delay: float = 0.0, concurrency: int = 2,
                 refresh_reuse_interval: float = REUSE_INTERVAL, **faults):
        initial = Faults()
        initial.update({"token_lifetime": token_lifetime, "exec_delay": exec_delay, **faults})
        self._baseline = initial.as_dict()
        self._server = Server(port=port, db=db, key=key, faults=initial, concurrency=concurrency,
                              refresh_reuse_interval=refresh_reuse_interval)
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None

    # -- lifecycle ---------------------------------------------------------
    def start(self) -> "Emulator":
        if self._thread is not None:
            raise RuntimeError("emulator already started")
        ready = threading.Event()
        failure: list[BaseException] = []

        def run():
            loop = asyncio.new_event_loop()
            self._loop = loop
            try:
                loop.run_until_complete(self._server.start())
            except BaseException as e:  # reported to the starting thread
                failure.append(e)
                ready.set()
                loop.close()
                return
            ready.set()
            loop.run_forever()
            loop.run_until_complete(self._server.stop())
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

        self._thread = threading.Thread(target=run, name="varnel-emulator", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            self._thread.join()
            self._thread = None
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()
        self._thread = None

    def __enter__(self) -> "Emulator":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- what clients need -------------------------------------------------
    @property
    def url(self) -> str:
        return self._server.url

    @property
    def key(self) -> str:
        return self._server.key

    @property
    def port(self) -> int:
        return self._server.port

    @property
    def users(self) -> tuple[DemoUser, ...]:
        return DEMO_USERS

    @property
    def demo_user(self) -> DemoUser:
        return DEMO_USERS[0]

    @property
    def other_user(self) -> DemoUser:
        return DEMO_USERS[1]

    def connect_sdk(self) -> SdkConnection:
        """Clients constructed from now on use this emulator. `with emu.connect_sdk():` limits
        that to the block, after which the SDK's previous connection settings come back; a
        plain `emu.connect_sdk()` (a notebook's first cell) keeps it until the returned
        object's `restore()`."""
        return SdkConnection(self.url, self.key)

    def client(self, user: DemoUser | str | None = None):
        """A `Varnel` client signed in here as `user` (a built-in account or its e-mail; the
        demo user by default). The SDK's connection settings are left as they were."""
        return signed_in_client(self.url, self.key, user)

    # -- control -----------------------------------------------------------
    def _call(self, fn, *args):
        async def invoke():
            result = fn(*args)
            return await result if asyncio.iscoroutine(result) else result
        return asyncio.run_coroutine_threadsafe(invoke(), self._loop).result()

    def set_fault(self, **changes) -> dict:
        """Change fault switches, e.g. `set_fault(refuse_realtime=True)`."""
        def apply():
            self._server.state.faults.update(changes)
            return self._server.state.faults.as_dict()
        return self._call(apply)

    def reset_faults(self, **changes) -> dict:
        """Back to the switches the emulator started with, then apply `changes`."""
        def apply():
            self._server.state.faults.restore(self._baseline, changes)
            return self._server.state.faults.as_dict()
        return self._call(apply)

    @property
    def faults(self) -> dict:
        return self._call(lambda: self._server.state.faults.as_dict())

    def drop_realtime(self, code: int = DROP_CODE) -> int:
        """Close every open realtime socket now; returns how many were closed."""
        return self._call(self._server.state.hub.drop_all, code)

    def restart(self, down_for: float = 1.0, wait: bool = False):
        """Takes the service down for `down_for` seconds and brings it back on the same port
        and database. Returns at once (a `concurrent.futures.Future` of the restart) unless
        `wait` is true, so a test can restart the service in the middle of its own wait."""
        done = asyncio.run_coroutine_threadsafe(self._server.restart(down_for), self._loop)
        return done.result() if wait else done

    def issue_token(self, user: DemoUser, lifetime: int) -> str:
        """An access token for `user` outside any sign-in; a negative lifetime
        gives one that has already expired."""
        def mint():
            record = self._server.state.storage.user_by_id(user.id)
            return self._server.state.tokens.access_token(record, "emulator-issued", lifetime)[0]
        return self._call(mint)

    def commits(self, row_id: str) -> list[dict]:
        return self._call(self._server.state.commits.of, row_id)

    def realtime_connections(self) -> int:
        return self._call(lambda: len(self._server.state.hub.connections))
