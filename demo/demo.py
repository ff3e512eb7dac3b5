"""The SDK's main job, end to end, against the local emulator of the service.

Starts `python -m varnel_emulator` on a free loopback port, points the client at it,
signs in as the demo user, lists the backends and one backend's statistics, runs a
Bell circuit and a three-point parameter sweep, waits for them through realtime,
prints each execution's counts as a histogram, runs an iterative loop, and stops the
emulator again.
"""

import asyncio
import math
import re
import socket
import subprocess
import sys
import time
import warnings

from qiskit import QuantumCircuit
from qiskit.circuit import Parameter

import varnel_sdk.varnel as varnel
from varnel_sdk.varnel import Varnel

BAR_WIDTH = 40


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_emulator():
    """Runs the emulator as its own process, as the real service would be, and reads
    the URL, key and demo credentials it prints."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "varnel_emulator", "--port", str(free_port())],
        stdout=subprocess.PIPE, text=True,
    )
    info = {}
    deadline = time.monotonic() + 60
    while "admin" not in info:
        line = proc.stdout.readline()
        if not line or time.monotonic() > deadline:
            proc.kill()
            raise SystemExit("the emulator did not start")
        if m := re.match(r"Base URL .*: (\S+)", line):
            info["url"] = m.group(1)
        elif m := re.match(r"Publishable key: (\S+)", line):
            info["key"] = m.group(1)
        elif m := re.match(r"Demo user: (\S+) / (\S+)", line):
            info["email"], info["password"] = m.group(1), m.group(2)
        elif line.startswith("Admin:"):
            info["admin"] = True
    return proc, info


def stop_emulator(proc) -> None:
    proc.terminate()
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def histogram(counts: dict, indent: str = "    ") -> str:
    total = sum(counts.values()) or 1
    top = max(counts.values(), default=1)
    lines = []
    for outcome in sorted(counts):
        n = counts[outcome]
        bar = "#" * max(1, round(BAR_WIDTH * n / top))
        lines.append(f"{indent}{outcome:>4} | {bar:<{BAR_WIDTH}} {n:5d} ({100 * n / total:5.1f}%)")
    return "\n".join(lines)


def bell_circuit() -> QuantumCircuit:
    qc = QuantumCircuit(2, 2)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure([0, 1], [0, 1])
    return qc


def rotation_circuit() -> tuple[QuantumCircuit, Parameter]:
    theta = Parameter("theta")
    qc = QuantumCircuit(1, 1)
    qc.ry(theta, 0)
    qc.measure(0, 0)
    return qc, theta


async def run_jobs(client: Varnel) -> None:
    print("\n== Bell circuit on AerSimulator")
    job = client.execute(bell_circuit(), shots=1000)
    print(f"submitted {job!r}")
    started = time.perf_counter()
    finished = await job.await_completion(60)
    print(f"finished={finished} after {time.perf_counter() - started:.2f}s, status {job.get_status()}")
    for execution in job.get_executions():
        print(f"  execution {execution.id} on {execution.backend_name} ({execution.get_hardware_id()})")
        print(histogram(execution.get_counts()))

    print("\n== Parameter sweep: RY(theta) for three angles")
    qc, _ = rotation_circuit()
    sweep = [{"theta": 0.0}, {"theta": math.pi / 2}, {"theta": math.pi}]
    job = client.execute(qc, parameters=sweep, shots=1000)
    finished = await job.await_completion(60)
    print(f"job {job.job_id}: finished={finished}, status {job.get_status()}")
    for execution in sorted(job.get_executions(), key=lambda e: e.parameters["theta"]):
        print(f"  theta = {execution.parameters['theta']:.4f}")
        print(histogram(execution.get_counts()))

    print("\n== Iterative execution: steer theta until P(1) is close to 0.75")
    target = 0.75
    state = {"theta": 0.3, "iteration": 0}

    def update(counts: dict) -> dict:
        # A proportional step on the measured P(1) = sin^2(theta / 2), whose slope is at
        # most 1/2: it settles near theta = 2*pi/3 without overshooting.
        state["iteration"] += 1
        p1 = counts.get("1", 0) / max(1, sum(counts.values()))
        state["theta"] = min(math.pi, max(0.0, state["theta"] + 1.5 * (target - p1)))
        print(f"  iteration {state['iteration']}: P(1) = {p1:.3f} -> next theta {state['theta']:.4f}")
        return {"theta": state["theta"]}

    job = await client.iterative_execute(qc, update, {"theta": state["theta"]}, num_iterations=6,
                                         shots=2000, timeout=60)
    executions = job.get_executions()
    print(f"job {job.job_id}: {len(executions)} executions submitted in one job, status {job.get_status()}")


def main() -> int:
    proc, info = start_emulator()
    try:
        print(f"emulator running at {info['url']}")
        # The one seam for pointing the client at another service: its connection strings.
        varnel._SUPABASE_URL = info["url"]
        varnel._SUPABASE_KEY = info["key"]
        varnel._API_URL = info["url"]

        client = Varnel(info["email"], info["password"])
        print(f"signed in: {client!r}")

        print("\n== Backends")
        for provider, names in client.list_backends().items():
            print(f"  {provider:<10} {', '.join(names)}")
        stats_for = next((names[0] for p, names in client.list_backends().items() if p != "simulator"),
                         "AerSimulator")
        print(f"\n== Statistics of {stats_for}")
        with warnings.catch_warnings():
            warnings.simplefilter("error")   # the demo should run without any warning
            stats = client.get_backend_stats(stats_for)
        for key, value in (stats or {}).items():
            print(f"  {key}: {value}")

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            asyncio.run(run_jobs(client))
        for w in caught:
            if not issubclass(w.category, DeprecationWarning):   # the libraries' own notices
                print(f"warning: {w.category.__name__}: {w.message}")
        print("\ndone")
        return 0
    finally:
        stop_emulator(proc)


if __name__ == "__main__":
    sys.exit(main())
