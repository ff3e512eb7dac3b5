"""Error bodies in the dialect of each area: auth, tables and the REST API each
answer failures the way their real counterpart does, because the clients parse
them differently."""
from aiohttp import web

AUTH_API_VERSION = "2024-01-01"


def auth_error(status: int, code: str, message: str) -> web.Response:
    # The version header makes the auth client read the error code from "code".
    return web.json_response(
        {"code": code, "message": message},
        status=status,
        headers={"X-Supabase-Api-Version": AUTH_API_VERSION},
    )


def table_error(status: int, code: str, message: str,
                details: str | None = None, hint: str | None = None) -> web.Response:
    # All four keys must be present or the table client builds a generic error.
    return web.json_response(
        {"code": code, "details": details, "hint": hint, "message": message},
        status=status,
    )


def api_error(status: int, message: str) -> web.Response:
    return web.json_response({"error": message}, status=status)


def gateway_error(status: int, message: str, hint: str) -> web.Response:
    # What the gateway in front of auth and tables says before either sees the request.
    return web.json_response({"message": message, "hint": hint}, status=status)
