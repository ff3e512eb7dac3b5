"""Row filters as written in table queries ("eq.5", "not.in.(a,b)", "is.null")
and in realtime bindings ("id=eq.5"), evaluated against stored rows."""
from dataclasses import dataclass

from .schema import Table, coerce

COMPARISONS = {"eq": "=", "neq": "<>", "gt": ">", "gte": ">=", "lt": "<", "lte": "<="}
REALTIME_OPERATORS = {"eq", "neq", "gt", "gte", "lt", "lte", "in"}


class FilterSyntaxError(ValueError):
    pass


@dataclass(frozen=True)
class Filter:
    column: str
    op: str
    operand: object  # coerced value, a list of them for "in", or None/True/False for "is"
    negate: bool = False

    def matches(self, row: dict) -> bool:
        value = row.get(self.column)
        if self.op == "is":
            hit = value is self.operand
        elif value is None:
            hit = False
        elif self.op == "in":
            hit = value in self.operand
        else:
            hit = {
                "eq": value == self.operand, "neq": value != self.operand,
                "gt": value > self.operand, "gte": value >= self.operand,
                "lt": value < self.operand, "lte": value <= self.operand,
            }[self.op]
        return hit != self.negate


def parse(table: Table, column: str, expression: str, allowed: set[str] | None = None) -> Filter:
    """Parse "op.value" for `column`. Raises FilterSyntaxError for bad syntax and
    ValueError (Postgres wording) for a value of the wrong type; KeyError for an
    unknown column."""
    pgtype = table.column_type(column)
    if pgtype is None:
        raise KeyError(column)
    negate = False
    op, dot, rest = expression.partition(".")
    if op == "not" and dot:
        negate = True
        op, dot, rest = rest.partition(".")
    if not dot or (allowed is not None and op not in allowed):
        raise FilterSyntaxError(f"failed to parse filter ({expression})")
    if op in COMPARISONS:
        return Filter(column, op, coerce(pgtype, rest), negate)
    if op == "in":
        if not (rest.startswith("(") and rest.endswith(")")):
            raise FilterSyntaxError(f"failed to parse filter ({expression})")
        items = [item.strip().strip('"') for item in rest[1:-1].split(",") if item.strip()]
        return Filter(column, op, [coerce(pgtype, item) for item in items], negate)
    if op == "is":
        literal = {"null": None, "true": True, "false": False}
        if rest.lower() not in literal:
            raise FilterSyntaxError(f"failed to parse filter ({expression})")
        return Filter(column, op, literal[rest.lower()], negate)
    raise FilterSyntaxError(f"failed to parse filter ({expression})")


def parse_binding(table: Table, text: str) -> Filter:
    """A realtime binding filter such as "id=eq.5"."""
    column, eq, expression = text.partition("=")
    if not eq:
        raise FilterSyntaxError(f"invalid filter: {text}")
    return parse(table, column.strip(), expression.strip(), REALTIME_OPERATORS)
