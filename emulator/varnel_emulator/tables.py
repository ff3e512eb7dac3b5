"""/rest/v1/<table>: the read side of the table protocol (select, filters, order,
limit, single-object answers) with row-level isolation: a caller sees only the
rows of their own jobs. The tables are written only by the service itself."""
from aiohttp import web

from . import filters
from .errors import table_error
from .gateway import bearer_of, check_api_key, identify
from .schema import TABLES, Table
from .state import state_of
from .tokens import TokenError

_RESERVED = {"select", "order", "limit", "offset", "on_conflict", "columns"}
_INDEXED = {"id", "job_id", "user_id"}
_SINGLE = "application/vnd.pgrst.object+json"


class _QueryError(Exception):
    def __init__(self, response: web.Response):
        super().__init__("bad query")
        self.response = response


def _unknown_column(table: Table, column: str) -> _QueryError:
    return _QueryError(table_error(400, "42703", f"column {table.name}.{column} does not exist"))


def _bad_syntax(message: str) -> _QueryError:
    return _QueryError(table_error(400, "PGRST100", message))


def _columns(table: Table, select: str) -> list[str]:
    if select.strip() in ("", "*"):
        return table.column_names
    names = []
    for item in select.split(","):
        name = item.strip()
        if not name or any(c in name for c in "():!"):
            raise _bad_syntax(f'"failed to parse select parameter ({select})"')
        if name == "*":
            names.extend(table.column_names)
        elif table.column_type(name) is None:
            raise _unknown_column(table, name)
        else:
            names.append(name)
    return names


def _row_filters(table: Table, query) -> list[filters.Filter]:
    out = []
    for column, expression in query.items():
        if column in _RESERVED:
            continue
        if column in ("or", "and", "not.or", "not.and"):
            raise _bad_syntax(f'"failed to parse logic tree ({expression})"')
        try:
            out.append(filters.parse(table, column, expression))
        except KeyError:
            raise _unknown_column(table, column) from None
        except filters.FilterSyntaxError as e:
            raise _bad_syntax(f'"{e}"') from None
        except ValueError as e:
            raise _QueryError(table_error(400, "22P02", str(e))) from None
    return out


def _order(table: Table, rows: list[dict], terms: str) -> list[dict]:
    for term in reversed([t for t in terms.split(",") if t.strip()]):
        column, *modifiers = term.strip().split(".")
        if table.column_type(column) is None:
            raise _unknown_column(table, column)
        descending = "desc" in modifiers
        present = [r for r in rows if r.get(column) is not None]
        missing = [r for r in rows if r.get(column) is None]
        present.sort(key=lambda r: r[column], reverse=descending)
        # Postgres puts nulls last going up and first going down.
        rows = missing + present if descending else present + missing
    return rows


def _int_param(query, name: str) -> int | None:
    if name not in query:
        return None
    try:
        value = int(query[name])
    except ValueError:
        raise _bad_syntax(f'"failed to parse {name} parameter ({query[name]})"') from None
    if value < 0:
        raise _bad_syntax(f'"failed to parse {name} parameter ({query[name]})"')
    return value


async def read(request: web.Request) -> web.Response:
    state = state_of(request)
    refusal = check_api_key(request, state.key)
    if refusal is not None:
        return refusal
    table = TABLES.get(request.match_info["table"])
    if table is None:
        return table_error(404, "PGRST205",
                           f"Could not find the table 'public.{request.match_info['table']}' in the schema cache")
    if request.headers.get("Accept-Profile", "public") != "public":
        return table_error(406, "PGRST106", "The schema must be one of the following: public")
    try:
        caller = identify(bearer_of(request), state.key, state.tokens)
    except TokenError as e:
        if e.kind == "expired":
            return table_error(401, "PGRST303", "JWT expired")
        return table_error(401, "PGRST301", "JWSError JWSInvalidSignature")
    try:
        names = _columns(table, request.query.get("select", "*"))
        row_filters = _row_filters(table, request.query)
        limit, offset = _int_param(request.query, "limit"), _int_param(request.query, "offset")
        equal = {f.column: f.operand for f in row_filters
                 if f.op == "eq" and not f.negate and f.column in _INDEXED}
        rows = state.storage.visible_rows(table, caller.user_id, equal)
        rows = [r for r in rows if all(f.matches(r) for f in row_filters)]
        if "order" in request.query:
            rows = _order(table, rows, request.query["order"])
    except _QueryError as e:
        return e.response
    total = len(rows)
    rows = rows[offset or 0:]
    if limit is not None:
        rows = rows[:limit]
    body = [{name: row[name] for name in names} for row in rows]
    start = offset or 0
    count = str(total) if "count=" in request.headers.get("Prefer", "") else "*"
    span = f"{start}-{start + len(body) - 1}" if body else "*"
    headers = {"Content-Range": f"{span}/{count}"}
    if _SINGLE in request.headers.get("Accept", ""):
        if len(body) != 1:
            return table_error(406, "PGRST116",
                               "JSON object requested, multiple (or no) rows returned",
                               details=f"The result contains {len(body)} rows")
        return web.json_response(body[0], headers=headers)
    return web.json_response(body, headers=headers)


async def refuse_write(request: web.Request) -> web.Response:
    state = state_of(request)
    refusal = check_api_key(request, state.key)
    if refusal is not None:
        return refusal
    name = request.match_info["table"]
    if name not in TABLES:
        return table_error(404, "PGRST205", f"Could not find the table 'public.{name}' in the schema cache")
    return table_error(403, "42501", f"permission denied for table {name}")


def add_routes(app: web.Application) -> None:
    app.router.add_get("/rest/v1/{table}", read)
    for method in ("POST", "PATCH", "PUT", "DELETE"):
        app.router.add_route(method, "/rest/v1/{table}", refuse_write)
