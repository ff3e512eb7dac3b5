"""Circuits and small helpers shared by the end-to-end tests."""
import contextlib
import time
import warnings

from qiskit import QuantumCircuit
from qiskit.circuit import Parameter


def bell() -> QuantumCircuit:
    qc = QuantumCircuit(2, 2)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure([0, 1], [0, 1])
    return qc


def rotation() -> QuantumCircuit:
    theta = Parameter("theta")
    qc = QuantumCircuit(1, 1)
    qc.ry(theta, 0)
    qc.measure(0, 0)
    return qc


def final_commit_wall(emu, row_id: str) -> float:
    """Wall-clock time at which the emulator committed the row's final state."""
    finals = [c for c in emu.commits(row_id) if c["final"]]
    assert finals, f"row {row_id} never turned final"
    return finals[0]["wall"]


def now() -> float:
    return time.time()


@contextlib.contextmanager
def no_sdk_warnings():
    """Fails when the SDK warns (a fallback, a timeout, a backend problem). The libraries'
    own deprecation notices are not the SDK's to answer for."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    ours = [f"{w.category.__name__}: {w.message}" for w in caught
            if issubclass(w.category, (RuntimeWarning, FutureWarning))]
    assert ours == []
