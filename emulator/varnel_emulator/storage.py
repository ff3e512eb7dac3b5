"""SQLite persistence: users, refresh tokens, jobs and executions. Everything is
written before it is announced, so a restart loses nothing that a client saw.
Only the event-loop thread touches the connection."""
import json
import os
import secrets
import sqlite3
import tempfile

from .schema import JOBS, TREVANTS, Table

_DDL = """
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, password_hash TEXT NOT NULL,
    created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens (
    token TEXT PRIMARY KEY, user_id TEXT NOT NULL, session_id TEXT NOT NULL,
    parent TEXT, revoked INTEGER NOT NULL DEFAULT 0, updated_at REAL NOT NULL);
CREATE INDEX IF NOT EXISTS refresh_tokens_parent ON refresh_tokens(parent);
CREATE TABLE IF NOT EXISTS jobs (
    seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, user_id TEXT NOT NULL,
    status TEXT NOT NULL, qasm TEXT, created_at TEXT, updated_at TEXT, error TEXT);
CREATE TABLE IF NOT EXISTS trevants (
    seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, job_id TEXT NOT NULL,
    status TEXT NOT NULL, counts TEXT, parameters TEXT, queued_at TEXT, executed_at TEXT,
    provider TEXT, backend_name TEXT, backend_version TEXT, hardware_id TEXT, shots INTEGER,
    error TEXT, created_at TEXT, updated_at TEXT,
    update_job INTEGER NOT NULL DEFAULT 1, circuit TEXT);
CREATE INDEX IF NOT EXISTS trevants_job ON trevants(job_id);
"""



class Storage:
    def __init__(self, path: str | None = None):
        self._tempdir = None
        if path is None:
            self._tempdir = tempfile.TemporaryDirectory(prefix="varnel-emulator-")
            path = os.path.join(self._tempdir.name, "emulator.db")
        self.path = path
        self._db = sqlite3.connect(path, check_same_thread=False)
        self._db.row_factory = sqlite3.Row
        self._db.execute("PRAGMA journal_mode=WAL")
        # Durable against a crash of this process; an OS crash may lose the last commits.
        self._db.execute("PRAGMA synchronous=NORMAL")
        self._db.executescript(_DDL)
        self._db.commit()

    def close(self) -> None:
        self._db.close()
        if self._tempdir is not None:
            self._tempdir.cleanup()

    # -- meta -------------------------------------------------------------
    def secret(self, key: str) -> str:
        """A random value created once per database, so tokens survive a restart."""
        row = self._db.execute("SELECT value FROM meta WHERE key=?", (key,)).fetchone()
        if row:
            return row["value"]
        value = secrets.token_urlsafe(32)
        with self._db:
            self._db.execute("INSERT INTO meta(key, value) VALUES (?, ?)", (key, value))
        return value

    # -- users ------------------------------------------------------------
    def add_user(self, user_id: str, email: str, password_hash: str, created_at: str) -> None:
        with self._db:
            self._db.execute(
                "INSERT OR IGNORE INTO users(id, email, password_hash, created_at) VALUES (?,?,?,?)",
                (user_id, email.lower(), password_hash, created_at))

    def user_by_email(self, email: str) -> dict | None:
        row = self._db.execute("SELECT * FROM users WHERE email=?", (email.lower(),)).fetchone()
        return dict(row) if row else None

    def user_by_id(self, user_id: str) -> dict | None:
        row = self._db.execute("SELECT * FROM users WHERE id=?", (user_id,)).fetchone()
        return dict(row) if row else None

    # -- refresh tokens ---------------------------------------------------
    def add_refresh_token(self, token: str, user_id: str, session_id: str,
                          parent: str | None, now: float) -> None:
        with self._db:
            self._db.execute(
                "INSERT INTO refresh_tokens(token, user_id, session_id, parent, updated_at)"
                " VALUES (?,?,?,?,?)", (token, user_id, session_id, parent, now))

    def refresh_token(self, token: str) -> dict | None:
        row = self._db.execute("SELECT * FROM refresh_tokens WHERE token=?", (token,)).fetchone()
        return dict(row) if row else None

    def revoke_refresh_token(self, token: str, now: float) -> None:
        with self._db:
            self._db.execute("UPDATE refresh_tokens SET revoked=1, updated_at=? WHERE token=?",
                             (now, token))

    def active_refresh_token(self, session_id: str) -> dict | None:
        row = self._db.execute(
            "SELECT * FROM refresh_tokens WHERE session_id=? AND revoked=0"
            " ORDER BY rowid DESC LIMIT 1", (session_id,)).fetchone()
        return dict(row) if row else None

    def revoke_session(self, session_id: str, now: float) -> None:
        with self._db:
            self._db.execute(
                "UPDATE refresh_tokens SET revoked=1, updated_at=? WHERE session_id=? AND revoked=0",
                (now, session_id))

    def session_revoked(self, session_id: str) -> bool:
        row = self._db.execute(
            "SELECT COUNT(*) AS live FROM refresh_tokens WHERE session_id=? AND revoked=0",
            (session_id,)).fetchone()
        return row["live"] == 0

    # -- jobs and executions ----------------------------------------------
    def insert_job(self, row: dict) -> dict:
        self._insert("jobs", row)
        return self.get("jobs", row["id"])

    def insert_trevant(self, row: dict, update_job: bool, circuit: str) -> dict:
        """`update_job` and `circuit` (the program this execution runs) are kept
        beside the row but are not columns anyone can read."""
        self._insert("trevants", {**row, "update_job": int(bool(update_job)), "circuit": circuit})
        return self.get("trevants", row["id"])

    def _insert(self, table: str, row: dict) -> None:
        stored = {k: _to_db(k, v) for k, v in row.items()}
        names = ",".join(stored)
        marks = ",".join("?" for _ in stored)
        with self._db:
            self._db.execute(f"INSERT INTO {table}({names}) VALUES ({marks})", tuple(stored.values()))

    def update(self, table: str, row_id: str, **changes) -> tuple[dict, dict]:
        """Apply `changes` to one row; returns (old row, new row)."""
        old = self.get(table, row_id)
        sets = ",".join(f"{k}=?" for k in changes)
        with self._db:
            self._db.execute(f"UPDATE {table} SET {sets} WHERE id=?",
                             (*(_to_db(k, v) for k, v in changes.items()), row_id))
        return old, self.get(table, row_id)

    def get(self, table: str, row_id: str) -> dict | None:
        row = self._db.execute(f"SELECT * FROM {table} WHERE id=?", (row_id,)).fetchone()
        return _from_db(TABLES_BY_NAME[table], row) if row else None

    def owner_of(self, table: str, row: dict) -> str | None:
        if table == "jobs":
            return row["user_id"]
        job = self._db.execute("SELECT user_id FROM jobs WHERE id=?", (row["job_id"],)).fetchone()
        return job["user_id"] if job else None

    def execution_plan(self, trevant_id: str) -> tuple[bool, str | None]:
        """(whether the job follows this execution, the program it runs)."""
        row = self._db.execute("SELECT update_job, circuit FROM trevants WHERE id=?",
                               (trevant_id,)).fetchone()
        return (bool(row["update_job"]), row["circuit"]) if row else (False, None)

    def trevants_of_job(self, job_id: str) -> list[dict]:
        rows = self._db.execute("SELECT * FROM trevants WHERE job_id=? ORDER BY seq", (job_id,))
        return [_from_db(TREVANTS, r) for r in rows]

    def pending_trevant_ids(self) -> list[str]:
        rows = self._db.execute("SELECT id FROM trevants WHERE status='PENDING' ORDER BY seq")
        return [r["id"] for r in rows]

    def count_pending(self, backend_name: str) -> int:
        row = self._db.execute(
            "SELECT COUNT(*) AS n FROM trevants WHERE status='PENDING' AND backend_name=?",
            (backend_name,)).fetchone()
        return row["n"]

    def visible_rows(self, table: Table, user_id: str | None, equal: dict[str, object]) -> list[dict]:
        """Rows `user_id` may read (none for an anonymous caller), narrowed by
        exact matches on indexed columns; the caller applies other filters."""
        if user_id is None:
            return []
        where, args = [], []
        if table.name == "jobs":
            where.append("user_id=?")
        else:
            where.append("job_id IN (SELECT id FROM jobs WHERE user_id=?)")
        args.append(user_id)
        for column, value in equal.items():
            where.append(f"{column}=?")
            args.append(value)
        sql = f"SELECT * FROM {table.name} WHERE {' AND '.join(where)} ORDER BY seq"
        return [_from_db(table, r) for r in self._db.execute(sql, args)]


TABLES_BY_NAME = {"jobs": JOBS, "trevants": TREVANTS}


def _to_db(column: str, value):
    if column in ("counts", "parameters") and value is not None:
        return json.dumps(value)
    return value


def _from_db(table: Table, row: sqlite3.Row) -> dict:
    out = {}
    for name in table.column_names:
        value = row[name]
        if name in ("counts", "parameters") and value is not None:
            value = json.loads(value)
        out[name] = value
    return out
