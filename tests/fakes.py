"""Fake Supabase clients, HTTP responses and a clock for the client tests.

Every fake records what it was asked, so a test can check the exact calls the
client made (order, arguments, keyword names) as well as what it returned.
"""

import asyncio
import json
from types import SimpleNamespace
from unittest import mock

import pytest
import requests as real_requests
from qiskit import QuantumCircuit

from varnel_sdk import varnel
from varnel_sdk.varnel import Varnel

NOW = 1_767_225_600  # a whole second; the fake clock adds fractions to it
FAR_FUTURE = NOW + 3600
SYNC_TOKEN = "sync-access-token-5f2c"
ASYNC_TOKEN = "async-access-token-9d1e"
USER_ID = "user-7d3c"
API_URL = "https://api.test.example"


def bell():
    """A two-qubit Bell circuit, the smallest circuit worth submitting."""
    qc = QuantumCircuit(2, 2)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure([0, 1], [0, 1])
    return qc


def session(expires_at=FAR_FUTURE, access_token=SYNC_TOKEN):
    return SimpleNamespace(expires_at=expires_at, access_token=access_token)


class FakeAuth:
    """`auth` of the synchronous Supabase client."""

    def __init__(self, current=None, refreshed="fresh", user_id=USER_ID, signed_in=True):
        self.current = current if current is not None else session()
        # "fresh": a refresh result holding a new session; anything else is returned as is.
        self.refreshed = refreshed
        self.user_id = user_id
        self.signed_in = signed_in
        self.calls = []

    def sign_in_with_password(self, credentials):
        self.calls.append(("sign_in_with_password", credentials))
        return SimpleNamespace(session=self.current if self.signed_in else None)

    def get_session(self):
        self.calls.append(("get_session",))
        return self.current

    def refresh_session(self):
        self.calls.append(("refresh_session",))
        if self.refreshed == "fresh":
            self.current = session(expires_at=FAR_FUTURE, access_token=SYNC_TOKEN + "-refreshed")
            return SimpleNamespace(session=self.current)
        if isinstance(self.refreshed, BaseException):
            raise self.refreshed
        return self.refreshed

    def get_user(self):
        self.calls.append(("get_user",))
        return SimpleNamespace(user=SimpleNamespace(id=self.user_id))

    def names(self):
        return [c[0] for c in self.calls]


class FakeQuery:
    """The query builder: `table(...).select(...)`, then `eq`, `order`, `limit`, `execute()`."""

    def __init__(self, client, table):
        self.client = client
        self.steps = [("table", table)]

    def select(self, columns):
        self.steps.append(("select", columns))
        return self

    def eq(self, column, value):
        self.steps.append(("eq", column, value))
        return self

    def order(self, column, desc=False):
        self.steps.append(("order", column, desc))
        return self

    def limit(self, size):
        self.steps.append(("limit", size))
        return self

    def execute(self):
        self.client.queries.append(self.steps)
        table = self.steps[0][1]
        if isinstance(self.client.rows.get(table), BaseException):
            raise self.client.rows[table]
        rows = list(self.client.rows.get(table, []))
        for step in self.steps[2:]:
            if step[0] == "eq":
                rows = [r for r in rows if r.get(step[1]) == step[2]]
            elif step[0] == "order":
                rows.sort(key=lambda r: r.get(step[1]), reverse=step[2])
            elif step[0] == "limit":
                rows = rows[:step[1]]
        return SimpleNamespace(data=rows)


class FakeSupabase:
    """The synchronous Supabase client: auth and table reads over in-memory rows."""

    def __init__(self, auth=None, rows=None):
        self.auth = auth or FakeAuth()
        self.rows = rows if rows is not None else {}
        self.queries = []

    def table(self, name):
        return FakeQuery(self, name)


class FakeAsyncAuth:
    def __init__(self, result=True):
        self.result = result
        self.calls = []

    async def sign_in_with_password(self, credentials):
        self.calls.append(("sign_in_with_password", credentials, asyncio.get_running_loop()))
        if self.result is True:
            return SimpleNamespace(session=session(access_token=ASYNC_TOKEN))
        return self.result


class FakeAsyncSupabase:
    def __init__(self, auth=None):
        self.auth = auth or FakeAsyncAuth()
        self.created_in = None


class FakeResponse:
    """What the client reads of a `requests` response."""

    def __init__(self, status_code=200, body=None, text=None):
        self.status_code = status_code
        self._body = body
        self.text = text if text is not None else json.dumps(body)

    @property
    def ok(self):
        return self.status_code < 400

    def json(self):
        if self._body is None and self.text != "null":
            raise real_requests.exceptions.JSONDecodeError("Expecting value", self.text, 0)
        return self._body

    def raise_for_status(self):
        if self.status_code >= 400:
            raise real_requests.HTTPError(f"{self.status_code} Error for url", response=self)


class FakeRequests:
    """Stands in for the `requests` module: records calls, answers by path."""

    HTTPError = real_requests.HTTPError

    def __init__(self, base_url=API_URL):
        self.base_url = base_url
        self.answers = {}
        self.calls = []

    def answer(self, method, path, response):
        self.answers[(method, path)] = response

    def _send(self, method, url, kwargs):
        self.calls.append((method, url, kwargs))
        response = self.answers[(method, url[len(self.base_url):])]
        if isinstance(response, BaseException):
            raise response
        return response

    def get(self, url, **kwargs):
        return self._send("GET", url, kwargs)

    def post(self, url, **kwargs):
        return self._send("POST", url, kwargs)


class FakeClock:
    """`time` with a settable wall clock."""

    def __init__(self, now=NOW + 0.25):
        self.now = now

    def time(self):
        return self.now


@pytest.fixture
def http():
    fake = FakeRequests()
    with mock.patch("varnel_sdk.varnel.requests", fake):
        yield fake


@pytest.fixture
def clock():
    fake = FakeClock()
    with mock.patch("varnel_sdk.varnel.time", fake):
        yield fake


@pytest.fixture
def client(http, clock):
    """A signed-in client without the constructor: a blank instance given its three attributes."""
    c = Varnel.__new__(Varnel)
    c._supabase = FakeSupabase()
    c._realtime = FakeAsyncSupabase()
    c._base_url = API_URL
    return c


def accepted(job_id="job-1", execution_ids=("exec-1",), **extra):
    ids = list(execution_ids) if execution_ids is not None else None
    body = {"status": "accepted", "job_id": job_id, "execution_ids": ids}
    body.update(extra)
    return FakeResponse(200, body)


__all__ = [
    "API_URL", "ASYNC_TOKEN", "FAR_FUTURE", "NOW", "SYNC_TOKEN", "USER_ID",
    "FakeAsyncAuth", "FakeAsyncSupabase", "FakeAuth", "FakeClock", "FakeRequests", "FakeResponse",
    "FakeSupabase", "accepted", "client", "clock", "http", "session", "varnel", "Varnel",
]
