"""Stand-ins for what the waiters touch of the asynchronous Supabase client and of asyncio.

`FakeRealtime` records the channel calls and delivers row changes to the subscribed
callbacks the way the real client does: synchronously, from the event loop, with the
validated payload dict. Like the real one, an exception escaping a callback ends its
listening, after which every later change is lost.

`VirtualTime` replaces the client module's `asyncio` global: the event loop clock is
virtual and moves only by the sleeps the waiter takes, so long waits cost no real time.
"""

import asyncio
from types import SimpleNamespace

FAR_FUTURE = 4_000_000_000


class FakeAuth:
    """`get_session` and `refresh_session` of the asynchronous auth client."""

    def __init__(self, expires_at=FAR_FUTURE):
        self.session = SimpleNamespace(expires_at=expires_at, access_token="token-redacted")
        self.refresh_result = SimpleNamespace(session=SimpleNamespace(expires_at=FAR_FUTURE))
        self.calls = []

    async def get_session(self):
        self.calls.append("get_session")
        if isinstance(self.session, BaseException):
            raise self.session
        return self.session

    async def refresh_session(self):
        self.calls.append("refresh_session")
        if isinstance(self.refresh_result, BaseException):
            raise self.refresh_result
        return self.refresh_result


class FakeChannel:
    def __init__(self, realtime, name):
        self.realtime = realtime
        self.name = name
        self.bindings = []
        self.subscribed = False
        self.is_joined = False

    def on_postgres_changes(self, event, **kwargs):
        self.realtime.calls.append(("on_postgres_changes", self.name, event, kwargs))
        self.bindings.append((event, kwargs))
        return self

    async def subscribe(self):
        self.realtime.calls.append(("subscribe", self.name))
        if self.realtime.subscribe_error is not None:
            raise self.realtime.subscribe_error
        if self.realtime.join_silent:
            await asyncio.Event().wait()
        self.subscribed = True
        # A refused join returns too, as in the real client, with the channel errored.
        self.is_joined = not self.realtime.join_refused
        await asyncio.sleep(0)
        return self


class FakeRealtime:
    """The parts of the asynchronous Supabase client that the waiters use."""

    def __init__(self):
        self.auth = FakeAuth()
        self.calls = []
        self.channels = []
        self.removed = []
        self.subscribe_error = None
        self.join_refused = False   # subscribe() returns with the channel not joined
        self.join_silent = False    # subscribe() never returns
        self.remove_error = None
        self.listener_error = None  # what ended the listening task, if anything did

    def channel(self, name):
        self.calls.append(("channel", name))
        channel = FakeChannel(self, name)
        self.channels.append(channel)
        return channel

    async def remove_channel(self, channel):
        self.calls.append(("remove_channel", channel.name))
        if self.remove_error is not None:
            raise self.remove_error
        self.removed.append(channel)
        await asyncio.sleep(0)
        return "ok"

    def deliver(self, record, table="jobs"):
        """One UPDATE of a row, shaped as the realtime client hands it to callbacks."""
        self.deliver_payload({
            "ids": [31339675],
            "data": {"schema": "public", "table": table,
                     "commit_timestamp": "2026-12-12T10:00:00.000Z", "type": "UPDATE",
                     "errors": None, "columns": [], "record": record,
                     "old_record": {"id": (record or {}).get("id")}},
        })

    def deliver_payload(self, payload):
        if self.listener_error is not None:
            return
        for channel in self.channels:
            if not channel.subscribed or channel in self.removed:
                continue
            for _event, kwargs in channel.bindings:
                try:
                    kwargs["callback"](payload)
                except BaseException as e:  # the listening task dies, as in the real client
                    self.listener_error = e
                    return


class VirtualTime:
    """The module's `asyncio`, with a virtual loop clock; everything not overridden is real.

    `sleep` records its delay, moves the clock and yields once to the loop. `wait_for`
    on a future (the bounded realtime wait) records the timeout it was given and waits for
    real at most `real_cap` seconds (0 by default: it times out at once unless the future is
    already done); on any other awaitable (a bounded set-up step or removal) it records the
    bound in `steps` and waits for real at most `step_cap` seconds. When either times out the
    clock moves by the timeout asked for. `hold_sleep(delay)` returning true makes a
    sleep block until cancelled; `on_sleep(delay)` runs after each sleep.
    """

    def __init__(self):
        self.now = 5000.0
        self.sleeps = []
        self.bounded = []
        self.steps = []
        self.real_cap = 0.0
        self.step_cap = 0.2
        self.on_sleep = None
        self.hold_sleep = None
        self.held = asyncio.Event()

    def __getattr__(self, name):
        return getattr(asyncio, name)

    def get_event_loop(self):
        return self

    def time(self):
        return self.now

    async def sleep(self, delay):
        self.sleeps.append(delay)
        if self.hold_sleep is not None and self.hold_sleep(delay):
            self.held.set()
            await asyncio.Event().wait()
        self.now += delay
        if self.on_sleep is not None:
            self.on_sleep(delay)
        await asyncio.sleep(0)

    async def wait_for(self, awaitable, timeout):
        """The realtime answer (a future) runs for real for at most `real_cap` seconds, any
        other step the waiter bounds (session check, subscription, removal) for at most
        `step_cap`; when it runs out, the clock moves by the bound."""
        if asyncio.isfuture(awaitable):
            self.bounded.append(timeout)
            cap = self.real_cap
        else:
            self.steps.append(timeout)
            cap = self.step_cap
        try:
            return await asyncio.wait_for(awaitable, timeout=min(timeout, cap))
        except TimeoutError:
            self.now += max(timeout, 0)
            raise
