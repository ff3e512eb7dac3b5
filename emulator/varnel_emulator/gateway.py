"""What the gateway in front of auth and tables checks: the project key, and who
the bearer token says the caller is."""
from dataclasses import dataclass

from aiohttp import web

from .errors import gateway_error
from .tokens import TokenError, Tokens


def api_key_of(request: web.Request) -> str | None:
    return request.headers.get("apikey") or request.query.get("apikey")


def check_api_key(request: web.Request, key: str) -> web.Response | None:
    """None when the request carries the project key, else the refusal to send."""
    presented = api_key_of(request)
    if not presented:
        return gateway_error(401, "No API key found in request",
                             "No `apikey` request header or url param was found.")
    if presented != key:
        return gateway_error(401, "Invalid API key",
                             "Double check your Supabase `anon` or `service_role` API key.")
    return None


def bearer_of(request: web.Request) -> str | None:
    header = request.headers.get("Authorization", "")
    scheme, _, token = header.partition(" ")
    if scheme.lower() != "bearer" or not token.strip():
        return None
    return token.strip()


@dataclass(frozen=True)
class Caller:
    user_id: str | None  # None: the anonymous role, which sees no rows
    claims: dict | None = None


def identify(token: str | None, key: str, tokens: Tokens) -> Caller:
    """Who `token` stands for; the project key and no token mean anonymous.
    Raises TokenError for an expired or forged token."""
    if token is None or token == key:
        return Caller(None)
    claims = tokens.verify(token)
    return Caller(claims.get("sub"), claims)


__all__ = ["api_key_of", "check_api_key", "bearer_of", "Caller", "identify", "TokenError"]
