"""The one path by which the service changes a row: store it, note the commit
time, then tell the realtime subscribers. Handlers and the worker never write
rows any other way."""
from .state import State

FINAL = {"COMPLETED", "FAILED"}


def _announce(state: State, table: str, change: str, new: dict, old: dict) -> None:
    entry = state.commits.record(table, new, final=new.get("status") in FINAL)
    owner = state.storage.owner_of(table, new)
    # Only the primary key of the old row is known to the feed (default replica identity).
    state.hub.publish(table, change, new, old, owner, entry["wall"])


def insert_job(state: State, row: dict) -> dict:
    new = state.storage.insert_job(row)
    _announce(state, "jobs", "INSERT", new, {})
    return new


def insert_execution(state: State, row: dict, update_job: bool, circuit: str) -> dict:
    new = state.storage.insert_trevant(row, update_job, circuit)
    _announce(state, "trevants", "INSERT", new, {})
    return new


def update(state: State, table: str, row_id: str, **changes) -> dict:
    _, new = state.storage.update(table, row_id, **changes)
    _announce(state, table, "UPDATE", new, {"id": row_id})
    return new
