"""Counters hooked into the libraries under the SDK, for the duration of a measurement.

HTTP requests are counted at the one method each library sends through:
`requests.Session.send` (the REST API) and `httpx.Client.send` /
`httpx.AsyncClient.send` (the supabase auth and table clients). The realtime
websocket is not HTTP: its connections, subscriptions and channel removals are
counted and timed on the realtime client's classes."""

import collections
import contextlib
import time
import urllib.parse

import httpx
import requests
from realtime._async.channel import AsyncRealtimeChannel
from realtime._async.client import AsyncRealtimeClient


class RequestLog:
    def __init__(self):
        self.entries: list[tuple[str, str, float]] = []   # (method, path, seconds)
        self.queries: list[str] = []                       # the query text of each entry

    def add(self, method: str, url, seconds: float) -> None:
        parts = urllib.parse.urlsplit(str(url))
        self.entries.append((method, parts.path, seconds))
        self.queries.append(parts.query)

    def reads_by_row(self, path: str) -> dict[str, int]:
        """How many GETs of `path` named each row id (`id=eq.ID` filters)."""
        counts: collections.Counter = collections.Counter()
        for (method, p, _), query in zip(self.entries, self.queries):
            if method == "GET" and p == path:
                for value in urllib.parse.parse_qs(query).get("id", []):
                    if value.startswith("eq."):
                        counts[value[3:]] += 1
        return dict(counts)

    def __len__(self) -> int:
        return len(self.entries)

    def by_endpoint(self) -> dict[str, int]:
        counts = collections.Counter(f"{m} {p}" for m, p, _ in self.entries)
        return dict(counts.most_common())

    def ms_by_endpoint(self) -> dict[str, float]:
        """Mean client-side milliseconds per request, by endpoint."""
        totals: dict[str, list[float]] = collections.defaultdict(list)
        for m, p, s in self.entries:
            totals[f"{m} {p}"].append(s)
        return {k: sum(v) / len(v) * 1e3 for k, v in totals.items()}

    def seconds(self) -> float:
        return sum(s for _, _, s in self.entries)


@contextlib.contextmanager
def counting_requests():
    """Patches the three send methods for the duration of the block; yields the log."""
    log = RequestLog()
    originals = (requests.Session.send, httpx.Client.send, httpx.AsyncClient.send)
    sync_send, httpx_send, httpx_async_send = originals

    def requests_send(self, request, **kwargs):
        start = time.perf_counter()
        try:
            return sync_send(self, request, **kwargs)
        finally:
            log.add(request.method, request.url, time.perf_counter() - start)

    def httpx_client_send(self, request, *args, **kwargs):
        start = time.perf_counter()
        try:
            return httpx_send(self, request, *args, **kwargs)
        finally:
            log.add(request.method, request.url, time.perf_counter() - start)

    async def httpx_async_client_send(self, request, *args, **kwargs):
        start = time.perf_counter()
        try:
            return await httpx_async_send(self, request, *args, **kwargs)
        finally:
            log.add(request.method, request.url, time.perf_counter() - start)

    requests.Session.send = requests_send
    httpx.Client.send = httpx_client_send
    httpx.AsyncClient.send = httpx_async_client_send
    try:
        yield log
    finally:
        requests.Session.send, httpx.Client.send, httpx.AsyncClient.send = originals


class RealtimeLog:
    def __init__(self):
        self.connections = 0                   # websocket connections established
        self.subscribe_s: list[float] = []     # each `subscribe()`, a connection included
        self.remove_s: list[float] = []        # each `remove_channel()`, a socket close included
        self.closes = 0                        # sockets closed by the client

    def as_dict(self) -> dict:
        return {"connections": self.connections, "subscribes": len(self.subscribe_s),
                "removals": len(self.remove_s), "closes": self.closes}


@contextlib.contextmanager
def counting_realtime():
    """Patches the realtime client's connect, subscribe, remove and close; yields the log."""
    log = RealtimeLog()
    originals = (AsyncRealtimeClient._on_connect, AsyncRealtimeClient.remove_channel,
                 AsyncRealtimeClient.close, AsyncRealtimeChannel.subscribe)
    on_connect, remove_channel, close, subscribe = originals

    async def counted_on_connect(self, *args, **kwargs):
        log.connections += 1
        return await on_connect(self, *args, **kwargs)

    async def timed_remove_channel(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return await remove_channel(self, *args, **kwargs)
        finally:
            log.remove_s.append(time.perf_counter() - start)

    async def counted_close(self, *args, **kwargs):
        if self._ws_connection is not None:
            log.closes += 1
        return await close(self, *args, **kwargs)

    async def timed_subscribe(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return await subscribe(self, *args, **kwargs)
        finally:
            log.subscribe_s.append(time.perf_counter() - start)

    (AsyncRealtimeClient._on_connect, AsyncRealtimeClient.remove_channel,
     AsyncRealtimeClient.close, AsyncRealtimeChannel.subscribe) = (
        counted_on_connect, timed_remove_channel, counted_close, timed_subscribe)
    try:
        yield log
    finally:
        (AsyncRealtimeClient._on_connect, AsyncRealtimeClient.remove_channel,
         AsyncRealtimeClient.close, AsyncRealtimeChannel.subscribe) = originals
