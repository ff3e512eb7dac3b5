"""/auth/v1: password sign-in, refresh with rotation, the user record and sign-out,
answered in the shapes the Supabase auth client validates."""
import json
import time

from aiohttp import web

from .errors import AUTH_API_VERSION, auth_error
from .gateway import bearer_of, check_api_key
from .state import state_of
from .tokens import RefreshError, TokenError
from .users import check_password


def user_json(user: dict) -> dict:
    created = user["created_at"]
    return {
        "id": user["id"], "aud": "authenticated", "role": "authenticated",
        "email": user["email"], "email_confirmed_at": created, "phone": "",
        "confirmed_at": created, "last_sign_in_at": created,
        "app_metadata": {"provider": "email", "providers": ["email"]},
        "user_metadata": {}, "identities": [], "created_at": created,
        "updated_at": created, "is_anonymous": False,
    }


def _session_json(request: web.Request, user: dict, session_id: str, refresh_token: str) -> dict:
    token, expires_in, expires_at = state_of(request).tokens.access_token(user, session_id)
    return {"access_token": token, "token_type": "bearer", "expires_in": expires_in,
            "expires_at": expires_at, "refresh_token": refresh_token, "user": user_json(user)}


def _ok(body: dict) -> web.Response:
    return web.json_response(body, headers={"X-Supabase-Api-Version": AUTH_API_VERSION})


async def _json_body(request: web.Request):
    try:
        body = await request.json()
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise _BadRequest("bad_json", f"Could not parse request body as JSON: {e}") from None
    if not isinstance(body, dict):
        raise _BadRequest("bad_json", "Could not parse request body as JSON: expected an object")
    return body


class _BadRequest(Exception):
    def __init__(self, code: str, message: str):
        super().__init__(message)
        self.code = code


async def token(request: web.Request) -> web.Response:
    # Only the project key is checked here: after sign-in the client keeps sending
    # its last (possibly expired) access token on every auth call, refresh included.
    refusal = check_api_key(request, state_of(request).key)
    if refusal is not None:
        return refusal
    grant = request.query.get("grant_type")
    try:
        body = await _json_body(request)
        if grant == "password":
            return _password_grant(request, body)
        if grant == "refresh_token":
            return _refresh_grant(request, body)
    except _BadRequest as e:
        return auth_error(400, e.code, str(e))
    return auth_error(400, "validation_failed", "unsupported_grant_type")


def _password_grant(request: web.Request, body: dict) -> web.Response:
    state = state_of(request)
    email, password = body.get("email"), body.get("password")
    if not isinstance(password, str) or not isinstance(email, str) or not email:
        raise _BadRequest("validation_failed", "missing email or phone")
    user = state.storage.user_by_email(email)
    if user is None or not check_password(password, user["password_hash"]):
        return auth_error(400, "invalid_credentials", "Invalid login credentials")
    session_id, refresh_token = state.tokens.new_session(user["id"])
    return _ok(_session_json(request, user, session_id, refresh_token))


def _refresh_grant(request: web.Request, body: dict) -> web.Response:
    state = state_of(request)
    presented = body.get("refresh_token")
    if not isinstance(presented, str) or not presented:
        raise _BadRequest("validation_failed", "refresh_token required")
    try:
        user_id, session_id, refresh_token = state.tokens.rotate(presented)
    except RefreshError as e:
        return auth_error(400, e.code, str(e))
    user = state.storage.user_by_id(user_id)
    if user is None:
        return auth_error(400, "user_not_found", "User from sub claim in JWT does not exist")
    return _ok(_session_json(request, user, session_id, refresh_token))


def _session_claims(request: web.Request) -> dict | web.Response:
    state = state_of(request)
    refusal = check_api_key(request, state.key)
    if refusal is not None:
        return refusal
    token = bearer_of(request)
    if token is None or token == state.key:
        return auth_error(401, "no_authorization", "This endpoint requires a valid Bearer token")
    try:
        claims = state.tokens.verify(token)
    except TokenError as e:
        detail = "token is expired" if e.kind == "expired" else "unable to parse or verify signature"
        return auth_error(403, "bad_jwt", f"invalid JWT: {detail}")
    if state.storage.session_revoked(claims.get("session_id", "")):
        return auth_error(403, "session_not_found",
                          "Session from session_id claim in JWT does not exist")
    return claims


async def user(request: web.Request) -> web.Response:
    claims = _session_claims(request)
    if isinstance(claims, web.Response):
        return claims
    record = state_of(request).storage.user_by_id(claims["sub"])
    if record is None:
        return auth_error(403, "user_not_found", "User from sub claim in JWT does not exist")
    return _ok(user_json(record))


async def logout(request: web.Request) -> web.Response:
    claims = _session_claims(request)
    if isinstance(claims, web.Response):
        return claims
    state = state_of(request)
    state.storage.revoke_session(claims["session_id"], time.time())
    return web.Response(status=204, headers={"X-Supabase-Api-Version": AUTH_API_VERSION})


def add_routes(app: web.Application) -> None:
    app.router.add_post("/auth/v1/token", token)
    app.router.add_get("/auth/v1/user", user)
    app.router.add_post("/auth/v1/logout", logout)
