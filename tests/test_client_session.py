"""Session upkeep of the synchronous client, the bearer token and the user id."""

from types import SimpleNamespace

import pytest

from fakes import NOW, SYNC_TOKEN, USER_ID, client, clock, http, session  # noqa: F401


@pytest.mark.parametrize(
    "expires_at, wall_clock, refreshes",
    [
        (NOW + 61, NOW, False),
        (NOW + 60, NOW, True),          # exactly at the 60-second mark counts as expired
        (NOW + 60, NOW + 0.999, True),
        (NOW + 61, NOW + 0.9, False),   # the clock is truncated, not rounded up to NOW + 1
        (NOW + 60.5, NOW + 0.9, False), # truncated clock: NOW + 0.5 > NOW
        (NOW + 30, NOW, True),
        (NOW - 10, NOW, True),          # already expired
    ],
)
def test_expiry_arithmetic(client, clock, expires_at, wall_clock, refreshes):
    auth = client._supabase.auth
    auth.current = session(expires_at=expires_at)
    clock.now = wall_clock
    assert client._validate_supabase_session() is None
    assert auth.names() == (["get_session", "refresh_session"] if refreshes else ["get_session"])


@pytest.mark.parametrize("refreshed", [None, False, SimpleNamespace(session=None), SimpleNamespace(session={})])
def test_refresh_without_a_session_fails(client, refreshed):
    auth = client._supabase.auth
    auth.current = session(expires_at=NOW)
    auth.refreshed = refreshed
    with pytest.raises(Exception) as info:
        client._validate_supabase_session()
    assert type(info.value) is Exception
    assert str(info.value) == "Session refresh failed. Please log in again."


def test_refresh_errors_propagate_and_are_retried_next_time(client):
    auth = client._supabase.auth
    auth.current = session(expires_at=NOW)
    auth.refreshed = ConnectionError("refresh token revoked")
    for _ in range(2):
        with pytest.raises(ConnectionError, match="^refresh token revoked$"):
            client._validate_supabase_session()
    assert auth.names().count("refresh_session") == 2


@pytest.mark.parametrize(
    "current, error",
    [(None, AttributeError), (SimpleNamespace(expires_at=None), TypeError), (SimpleNamespace(), AttributeError)],
)
def test_missing_session_errors_reach_the_caller(client, current, error):
    client._supabase.auth.current = current
    with pytest.raises(error):
        client._validate_supabase_session()


def test_expiry_margin_is_taken_before_the_clock_is_read(client, clock):
    # `expires_at - 60 > int(time.time())`: the left side first, so a session whose expiry
    # cannot be computed fails without the clock being consulted.
    order = []

    class Expiry:
        def __sub__(self, other):
            order.append(("subtract", other))
            return NOW + 100

    clock.time = lambda: order.append("clock") or NOW
    client._supabase.auth.current = SimpleNamespace(expires_at=Expiry())
    client._validate_supabase_session()
    assert order == [("subtract", 60), "clock"]


def test_clock_is_the_patched_time_module(client, clock):
    client._supabase.auth.current = session(expires_at=NOW + 100)
    clock.now = NOW + 41  # NOW + 40 would still be valid
    client._validate_supabase_session()
    assert "refresh_session" in client._supabase.auth.names()


class TestBearerToken:
    def test_checks_the_session_then_reads_the_token(self, client):
        assert client._get_bearer_token() == "Bearer " + SYNC_TOKEN
        assert client._supabase.auth.names() == ["get_session", "get_session"]

    def test_token_of_a_refreshed_session(self, client):
        client._supabase.auth.current = session(expires_at=NOW)
        assert client._get_bearer_token() == "Bearer " + SYNC_TOKEN + "-refreshed"

    @pytest.mark.parametrize("token, text", [(12345, "Bearer 12345"), (None, "Bearer None"), (b"x", "Bearer b'x'")])
    def test_non_str_tokens_are_formatted(self, client, token, text):
        client._supabase.auth.current = session(access_token=token)
        assert client._get_bearer_token() == text

    def test_uses_an_overridden_session_check(self, client):
        calls = []

        class Mine(type(client)):
            def _validate_supabase_session(self):
                calls.append("checked")

        mine = Mine.__new__(Mine)
        mine.__dict__.update(vars(client))
        assert mine._get_bearer_token() == "Bearer " + SYNC_TOKEN
        assert calls == ["checked"]
        assert client._supabase.auth.names() == ["get_session"]


class TestUserId:
    def test_reads_the_user_without_checking_the_session(self, client):
        client._supabase.auth.current = session(expires_at=NOW - 1000)
        assert client._get_user_id() == USER_ID
        assert client._supabase.auth.names() == ["get_user"]

    def test_none_passes(self, client):
        client._supabase.auth.user_id = None
        assert client._get_user_id() is None

    @pytest.mark.parametrize("value, type_name", [(42, "int"), (type("S", (str,), {})("u"), "S")])
    def test_other_types_are_refused(self, client, value, type_name):
        client._supabase.auth.user_id = value
        with pytest.raises(TypeError) as info:
            client._get_user_id()
        assert str(info.value) == f"Expected str, got {type_name}"
