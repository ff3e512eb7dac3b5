"""When each row change was committed, so a benchmark can compare it with the
moment a subscriber heard of it. Kept in memory: it describes this run only."""
import time
from collections import defaultdict


class CommitLog:
    def __init__(self, limit_per_row: int = 64):
        self._entries: dict[str, list[dict]] = defaultdict(list)
        self._limit = limit_per_row

    def record(self, table: str, row: dict, final: bool) -> dict:
        entry = {"table": table, "id": row["id"], "status": row.get("status"),
                 "wall": time.time(), "monotonic": time.monotonic(), "final": final}
        entries = self._entries[row["id"]]
        entries.append(entry)
        del entries[:-self._limit]
        return entry

    def of(self, row_id: str) -> list[dict]:
        return list(self._entries.get(row_id, ()))
