"""The circuits the service benchmarks submit: small, so that the emulator's run
time stays a few milliseconds and the exec delay sets the pace."""

from qiskit import QuantumCircuit
from qiskit.circuit import Parameter


def bell() -> QuantumCircuit:
    qc = QuantumCircuit(2, 2)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure([0, 1], [0, 1])
    return qc


def rotation() -> QuantumCircuit:
    """One parameter, `theta`."""
    theta = Parameter("theta")
    qc = QuantumCircuit(1, 1)
    qc.ry(theta, 0)
    qc.measure(0, 0)
    return qc
