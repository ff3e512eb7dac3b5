"""Sign-in and session upkeep against the emulator's auth service."""
import asyncio
import time

import pytest
from supabase_auth.errors import AuthApiError

from e2e_helpers import no_sdk_warnings, bell
from varnel_sdk.varnel import Varnel


def test_wrong_credentials_are_refused_without_echoing_the_password(service):
    with pytest.raises(AuthApiError) as err:
        Varnel(service.demo_user.email, "not-the-password")
    assert "not-the-password" not in str(err.value)


def test_client_repr_shows_no_secret(client, service):
    text = repr(client)
    session = client._supabase.auth.get_session()
    assert service.demo_user.password not in text
    assert session.access_token not in text and session.refresh_token not in text


@pytest.fixture
def short_sessions(service):
    # 61 s tokens are inside the SDK's 60 s margin one second after they are issued.
    service.set_fault(token_lifetime=61)
    yield service


def test_sync_session_is_refreshed_when_due(short_sessions):
    user = short_sessions.demo_user
    client = Varnel(user.email, user.password)
    before = client._supabase.auth.get_session().access_token
    time.sleep(1.1)
    assert client.list_backends()["simulator"] == ["AerSimulator"]
    after = client._supabase.auth.get_session().access_token
    assert after != before


def test_async_session_is_refreshed_on_the_callers_loop(short_sessions):
    user = short_sessions.demo_user
    client = Varnel(user.email, user.password)
    job = client.execute(bell(), shots=50)

    async def run():
        before = (await client._realtime.auth.get_session()).access_token
        await asyncio.sleep(1.1)
        result = await client._await_job_completion(job, 60.0)
        after = (await client._realtime.auth.get_session()).access_token
        return before, result, after

    with no_sdk_warnings():
        before, result, after = asyncio.run(run())
    assert result is not None and result._cached_in_final_state()
    assert after != before
