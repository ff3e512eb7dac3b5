"""python -m bench [--quick] [--only NAME ...]: the SDK's performance figures.

Prints one table (measured value, target, ratio, met) and writes it as JSON to
bench/results.json. Benchmarks report; they never fail a build, so the exit
status is 0 whatever the figures are, unless a benchmark could not run at all.
"""

import warnings

# The libraries' deprecation notices would drown the table: dropped before they load.
warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", category=PendingDeprecationWarning)

import argparse  # noqa: E402
import os  # noqa: E402
import platform  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402

from . import concurrency, iterative, latency, memory, records  # noqa: E402
from .report import render, write_json  # noqa: E402
from .service import EmulatorProcess  # noqa: E402

SECTIONS = ("records", "latency", "memory", "concurrency", "iterative")
DEFAULT_JSON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results.json")

FULL = {"records_rows": 100_000, "records_repeats": 5, "latency_jobs": 50, "polling_jobs": 50,
        "early_jobs": 10, "concurrent_jobs": 200, "iterations": 50, "memory_waits": 1000,
        "records_executions": 100}
QUICK = {"records_rows": 20_000, "records_repeats": 2, "latency_jobs": 15, "polling_jobs": 10,
         "early_jobs": 3, "concurrent_jobs": 50, "iterations": 12, "memory_waits": 200,
         "records_executions": 50}


def parse_args(argv=None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="python -m bench", description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="smaller counts, for a quick look")
    p.add_argument("--only", nargs="+", choices=SECTIONS, help="run only these sections")
    p.add_argument("--json", default=DEFAULT_JSON, help="where to write the results")
    p.add_argument("--records-rows", type=int)
    p.add_argument("--records-repeats", type=int)
    p.add_argument("--latency-jobs", type=int, help="jobs awaited one by one through realtime")
    p.add_argument("--polling-jobs", type=int, help="jobs that turn final while their wait polls")
    p.add_argument("--early-jobs", type=int, help="short jobs awaited with realtime refused")
    p.add_argument("--concurrent-jobs", type=int)
    p.add_argument("--memory-waits", type=int, help="sequential waits measured for retained memory")
    p.add_argument("--records-executions", type=int, help="executions of the job whose reading is timed")
    p.add_argument("--iterations", type=int)
    p.add_argument("--iterative-delays", type=float, nargs="+", default=[0.2, 0.0], metavar="S",
                   help="emulator exec delays the iterative loop is measured with")
    args = p.parse_args(argv)
    for name, value in (QUICK if args.quick else FULL).items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    return args


def main(argv=None) -> int:
    args = parse_args(argv)
    sections = args.only or SECTIONS
    started = time.monotonic()
    figures, failures = [], []

    def run(name, fn, *a):
        print(f"==> {name}", file=sys.stderr, flush=True)
        t = time.monotonic()
        try:
            result = fn(*a)
        except Exception:
            failures.append(name)
            print(f"benchmark {name} could not run:\n{traceback.format_exc()}", file=sys.stderr)
            return
        figures.extend(result if isinstance(result, list) else [result])
        print(f"    {time.monotonic() - t:.1f} s", file=sys.stderr, flush=True)

    if "records" in sections:
        with EmulatorProcess(concurrency=2) as emu:
            run("records", records.figures, emu, args.records_rows, args.records_repeats,
                args.records_executions)
    # A fresh emulator process per section, each with the number of executions it may
    # run at once: executions are CPU-bound threads in the emulator, and more of them
    # than cores would starve its event loop (and with it every answer and realtime
    # message), so only the section whose executions mostly sleep gets many.
    if "latency" in sections:
        with EmulatorProcess(concurrency=args.polling_jobs + args.early_jobs + 2) as emu:
            run("latency", latency.figures, emu, args.latency_jobs, args.polling_jobs, args.early_jobs)
    if "memory" in sections:
        with EmulatorProcess(concurrency=2) as emu:
            run("memory", memory.figures, emu, args.memory_waits)
    if "concurrency" in sections:
        with EmulatorProcess(concurrency=concurrency.EMULATOR_CONCURRENCY) as emu:
            run("concurrency", concurrency.figures, emu, args.concurrent_jobs)
    if "iterative" in sections:
        with EmulatorProcess(concurrency=2) as emu:
            for delay in args.iterative_delays:
                run(f"iterative (exec delay {delay:g} s)", iterative.figure, emu, args.iterations, delay)

    elapsed = time.monotonic() - started
    print(render(figures))
    meta = {"argv": sys.argv[1:], "quick": args.quick, "counts": {k: getattr(args, k) for k in FULL},
            "python": sys.version.split()[0], "platform": platform.platform(), "cpus": os.cpu_count(),
            "elapsed_s": elapsed, "failed_sections": failures,
            "finished_at": time.strftime("%Y-%m-%dT%H:%M:%S%z")}
    write_json(args.json, figures, meta)
    print(f"total {elapsed:.0f} s; results written to {os.path.relpath(args.json)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
