"""Figures, their targets and the ratio that says whether a target was met: the
printed table and its JSON twin. A ratio of 1 or more always means met."""

import dataclasses
import json
import math
import statistics
from typing import Any

HIGHER_IS_BETTER = "measured/target"
LOWER_IS_BETTER = "target/measured"


@dataclasses.dataclass
class Figure:
    key: str
    label: str
    measured: float | None
    unit: str
    target: float | None      # None: reported for information, no target
    target_text: str
    ratio_kind: str           # HIGHER_IS_BETTER or LOWER_IS_BETTER
    details: dict[str, Any] = dataclasses.field(default_factory=dict)
    note: str = ""

    @property
    def ratio(self) -> float | None:
        if self.measured is None or self.target is None:
            return None
        if self.ratio_kind == HIGHER_IS_BETTER:
            return self.measured / self.target
        return math.inf if self.measured <= 0 else self.target / self.measured

    @property
    def met(self) -> bool | None:
        ratio = self.ratio
        return None if ratio is None else ratio >= 1.0

    def as_json(self) -> dict:
        ratio = self.ratio
        return {
            "key": self.key, "label": self.label, "measured": self.measured, "unit": self.unit,
            "target": self.target, "target_text": self.target_text,
            "ratio": None if ratio is None or math.isinf(ratio) else ratio,
            "ratio_kind": self.ratio_kind, "met": self.met, "note": self.note,
            "details": self.details,
        }


def percentile(values: list[float], q: float) -> float:
    """Linear interpolation between closest ranks (as numpy's default)."""
    ordered = sorted(values)
    if not ordered:
        return math.nan
    pos = (len(ordered) - 1) * q
    lo, hi = math.floor(pos), math.ceil(pos)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (pos - lo)


def summary_ms(seconds: list[float]) -> dict:
    """p50 / p95 / min / max / mean in milliseconds."""
    if not seconds:
        return {"n": 0}
    ms = [s * 1e3 for s in seconds]
    return {"n": len(ms), "p50_ms": percentile(ms, 0.5), "p95_ms": percentile(ms, 0.95),
            "min_ms": min(ms), "max_ms": max(ms), "mean_ms": statistics.fmean(ms)}


def _fmt(value: float | None, unit: str) -> str:
    if value is None:
        return "n/a"
    if unit == "x":
        return f"{value:.2f}x"
    if unit == "ms":
        return f"{value:.1f} ms" if value < 1000 else f"{value / 1e3:.2f} s"
    if unit == "s":
        return f"{value:.2f} s"
    return f"{value:.2f} {unit}".rstrip()


def render(figures: list[Figure]) -> str:
    rows = [("figure", "measured", "target", "ratio", "met")]
    for f in figures:
        ratio = f.ratio
        if ratio is None:
            ratio_text = "-" if f.target is None else "n/a"
        else:
            ratio_text = "inf" if math.isinf(ratio) else f"{ratio:.2f}"
        met = {True: "yes", False: "NO", None: "-"}[f.met]
        rows.append((f.label, _fmt(f.measured, f.unit), f.target_text, ratio_text, met))
    widths = [max(len(r[i]) for r in rows) for i in range(5)]
    lines = []
    for n, row in enumerate(rows):
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]
        lines.append("  ".join(cells))
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    lines.append("ratio: measured/target for 'at least' targets, target/measured for 'at most' "
                 "targets; 1 or more means the target is met.")
    notes = [f"- {f.label}: {f.note}" for f in figures if f.note]
    if notes:
        lines.append("notes:")
        lines.extend(notes)
    return "\n".join(lines)


def write_json(path, figures: list[Figure], meta: dict) -> None:
    with open(path, "w") as fh:
        json.dump({"meta": meta, "figures": [f.as_json() for f in figures]}, fh, indent=2,
                  default=str)
        fh.write("\n")
