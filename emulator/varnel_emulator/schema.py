"""The two tables the SDK reads, with the column types that realtime frames and
filters need. Values are coerced here so that a filter on a uuid column fails
the way Postgres fails it."""
import json
import uuid
from dataclasses import dataclass
from datetime import datetime, timezone


@dataclass(frozen=True)
class Table:
    name: str
    columns: tuple[tuple[str, str], ...]  # (name, postgres type)

    @property
    def column_names(self) -> list[str]:
        return [name for name, _ in self.columns]

    def column_type(self, name: str) -> str | None:
        return dict(self.columns).get(name)

    def realtime_columns(self) -> list[dict]:
        return [{"name": name, "type": pgtype} for name, pgtype in self.columns]


JOBS = Table("jobs", (
    ("id", "uuid"), ("user_id", "uuid"), ("status", "text"), ("qasm", "text"),
    ("created_at", "timestamptz"), ("updated_at", "timestamptz"), ("error", "text"),
))

TREVANTS = Table("trevants", (
    ("id", "uuid"), ("job_id", "uuid"), ("status", "text"), ("counts", "jsonb"),
    ("parameters", "jsonb"), ("queued_at", "timestamptz"), ("executed_at", "timestamptz"),
    ("provider", "text"), ("backend_name", "text"), ("backend_version", "text"),
    ("hardware_id", "text"), ("shots", "int4"), ("error", "text"),
    ("created_at", "timestamptz"), ("updated_at", "timestamptz"),
))

TABLES = {t.name: t for t in (JOBS, TREVANTS)}
JSON_COLUMNS = {"counts", "parameters"}


def utc_now_iso() -> str:
    return to_iso(datetime.now(timezone.utc))


def to_iso(moment: datetime) -> str:
    # One fixed width keeps stored timestamps ordered as text.
    return moment.astimezone(timezone.utc).isoformat(timespec="microseconds")


def coerce(pgtype: str, text: str):
    """Turn filter text into the value stored for a column, or raise ValueError
    with the text Postgres would report."""
    try:
        if pgtype == "uuid":
            return str(uuid.UUID(text))
        if pgtype in ("int4", "int8"):
            return int(text)
        if pgtype == "timestamptz":
            moment = datetime.fromisoformat(text)
            if moment.tzinfo is None:
                moment = moment.replace(tzinfo=timezone.utc)
            return to_iso(moment)
        if pgtype == "jsonb":
            return json.loads(text)
    except (ValueError, TypeError, AttributeError):
        raise ValueError(f'invalid input syntax for type {_type_label(pgtype)}: "{text}"') from None
    return text


def _type_label(pgtype: str) -> str:
    return {"int4": "integer", "int8": "bigint", "timestamptz": "timestamp with time zone",
            "jsonb": "json"}.get(pgtype, pgtype)
