"""Sign-in, refresh rotation with its reuse window, and the user record, through
the real Supabase client where it can show the behaviour and raw HTTP where the
client hides it."""
import asyncio

import jwt
import pytest
import requests
from supabase import acreate_client, create_client
from supabase_auth.errors import AuthApiError, AuthRetryableError

from emulator_helpers import sign_in
from varnel_emulator import Emulator


def token_request(emu, grant: str, body: dict, key: str | None = None) -> requests.Response:
    headers = {"apikey": emu.key if key is None else key, "X-Supabase-Api-Version": "2024-01-01"}
    return requests.post(f"{emu.url}/auth/v1/token", params={"grant_type": grant},
                         headers=headers, json=body)


def password_grant(emu, user) -> dict:
    response = token_request(emu, "password", {"email": user.email, "password": user.password})
    assert response.status_code == 200
    return response.json()


def refresh(emu, token: str) -> requests.Response:
    return token_request(emu, "refresh_token", {"refresh_token": token})


def test_sign_in_gives_a_session_whose_token_names_the_user(emu):
    client, session = sign_in(emu, emu.demo_user)
    claims = jwt.decode(session.access_token, options={"verify_signature": False})
    assert session.user.id == emu.demo_user.id == claims["sub"]
    assert session.user.email == emu.demo_user.email
    assert claims["exp"] == session.expires_at and claims["aud"] == "authenticated"
    assert session.expires_in == 3600
    assert client.auth.get_user().user.id == emu.demo_user.id


@pytest.mark.parametrize("email, password", [
    ("demo@varnel.local", "wrong password"),
    ("nobody@varnel.local", "varnel-demo-pass"),
    ("other@varnel.local", "varnel-demo-pass"),  # another user's password
])
def test_wrong_credentials_raise_invalid_credentials(emu, email, password):
    client = create_client(emu.url, emu.key)
    with pytest.raises(AuthApiError) as caught:
        client.auth.sign_in_with_password({"email": email, "password": password})
    assert (caught.value.status, caught.value.code, caught.value.message) == (
        400, "invalid_credentials", "Invalid login credentials")
    assert client.auth.get_session() is None


def test_wrong_credentials_answer_carries_the_api_version_header(emu):
    response = token_request(emu, "password", {"email": "demo@varnel.local", "password": "x"})
    assert response.status_code == 400
    assert response.json() == {"code": "invalid_credentials", "message": "Invalid login credentials"}
    assert response.headers["X-Supabase-Api-Version"] == "2024-01-01"


@pytest.mark.parametrize("key, message", [
    ("", "No API key found in request"),
    ("sb_publishable_not_this_one", "Invalid API key"),
])
def test_token_endpoint_checks_only_the_project_key(emu, key, message):
    user = emu.demo_user
    response = token_request(emu, "password", {"email": user.email, "password": user.password}, key=key)
    assert (response.status_code, response.json()["message"]) == (401, message)


def test_token_endpoint_ignores_a_stale_authorization_header(emu):
    # The client keeps sending its last (possibly expired) access token on refresh.
    session = password_grant(emu, emu.demo_user)
    expired = emu.issue_token(emu.demo_user, lifetime=-60)
    response = requests.post(f"{emu.url}/auth/v1/token", params={"grant_type": "refresh_token"},
                             headers={"apikey": emu.key, "Authorization": f"Bearer {expired}"},
                             json={"refresh_token": session["refresh_token"]})
    assert response.status_code == 200


def test_refresh_rotates_and_tolerates_reuse_within_the_window(emu):
    first = password_grant(emu, emu.demo_user)["refresh_token"]
    second = refresh(emu, first).json()["refresh_token"]
    third = refresh(emu, second).json()["refresh_token"]
    assert len({first, second, third}) == 3
    # A client that never saw `third` retries with `second`: it gets `third` again.
    again = refresh(emu, second)
    assert again.status_code == 200 and again.json()["refresh_token"] == third
    assert refresh(emu, third).status_code == 200


def test_reuse_after_the_window_ends_the_session():
    with Emulator(refresh_reuse_interval=0.0) as emu:
        first = password_grant(emu, emu.demo_user)["refresh_token"]
        second = refresh(emu, first).json()["refresh_token"]
        reused = refresh(emu, first)
        assert reused.status_code == 400
        assert reused.json() == {"code": "refresh_token_already_used",
                                 "message": "Invalid Refresh Token: Already Used"}
        # The whole token family is revoked, including the newest token.
        assert refresh(emu, second).json()["code"] == "refresh_token_already_used"


def test_unknown_refresh_token_is_not_found(emu):
    response = refresh(emu, "not-a-token")
    assert response.status_code == 400
    assert response.json()["code"] == "refresh_token_not_found"


def test_client_refresh_session_gets_new_tokens(emu):
    client, session = sign_in(emu, emu.demo_user)
    refreshed = client.auth.refresh_session()
    assert refreshed.session.refresh_token != session.refresh_token
    assert client.auth.get_user().user.email == emu.demo_user.email


def test_user_endpoint_refuses_expired_and_missing_tokens(emu):
    expired = emu.issue_token(emu.demo_user, lifetime=-60)
    url, key = f"{emu.url}/auth/v1/user", {"apikey": emu.key}
    stale = requests.get(url, headers={**key, "Authorization": f"Bearer {expired}"})
    assert (stale.status_code, stale.json()["code"]) == (403, "bad_jwt")
    missing = requests.get(url, headers=key)
    assert (missing.status_code, missing.json()["code"]) == (401, "no_authorization")


def test_short_token_lifetime_is_announced_in_the_session():
    with Emulator(token_lifetime=5) as emu:
        _, session = sign_in(emu, emu.demo_user)
        assert session.expires_in == 5


def test_refresh_on_a_new_event_loop_recovers_through_the_reuse_window(emu):
    """Sign in under one asyncio.run, refresh under another. The pooled keep-alive
    connection belongs to the closed loop: the refresh reaches the server, which
    rotates, but the answer is lost. The retry presents the rotated-away token
    and must still succeed."""
    user = emu.demo_user

    async def create_and_sign_in():
        client = await acreate_client(emu.url, emu.key)
        await client.auth.sign_in_with_password({"email": user.email, "password": user.password})
        return client

    client = asyncio.run(create_and_sign_in())

    async def refresh_twice():
        with pytest.raises(AuthRetryableError):
            await client.auth.refresh_session()
        return await client.auth.refresh_session()

    refreshed = asyncio.run(refresh_twice())
    assert refreshed.session is not None and refreshed.user.id == user.id
