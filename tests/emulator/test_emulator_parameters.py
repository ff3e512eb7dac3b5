"""Parameter sets keyed by the circuit's own names bind to the identifiers the OpenQASM 3
export gave them: escaped names, renamed keywords and collisions, vectors past ten elements."""
import numpy as np
import pytest
import requests
from qiskit import QuantumCircuit
from qiskit.circuit import Parameter, ParameterVector
from qiskit.quantum_info import Operator

from emulator_helpers import bearer, compile_qasm, job_body
from varnel_emulator import backends


def ladder(parameters, width: int = 3) -> QuantumCircuit:
    """Layers of alternating ry and rz rotations, one parameter each, entangled between
    layers, so a value bound to the wrong parameter changes the unitary."""
    circuit = QuantumCircuit(min(width, len(parameters)))
    for start in range(0, len(parameters), circuit.num_qubits):
        rotate = circuit.ry if start // circuit.num_qubits % 2 == 0 else circuit.rz
        for qubit, parameter in enumerate(parameters[start:start + circuit.num_qubits]):
            rotate(parameter, qubit)
        for qubit in range(circuit.num_qubits - 1):
            circuit.cx(qubit, qubit + 1)
    return circuit


def plain(*names):
    return [Parameter(name) for name in names]


@pytest.mark.parametrize("parameters", [
    pytest.param(plain("theta", "phi"), id="plain names"),
    pytest.param(list(ParameterVector("θ", 12)), id="vector past ten elements"),
    pytest.param(plain("pi", "input", "cx", "U"), id="keywords, constants and gates"),
    pytest.param(plain("a b", "_a_b", "x-y"), id="escapes that collide"),
    pytest.param(list(ParameterVector("θ", 3)) + plain("_θ_1_"), id="element colliding with a name"),
    pytest.param(list(ParameterVector("β", 2)) + list(ParameterVector("γ", 2)), id="two vectors"),
])
def test_sets_keyed_by_circuit_names_bind_the_exported_program(parameters):
    circuit = ladder(parameters)
    program = backends.parse(compile_qasm(circuit))
    values = dict(zip((p.name for p in circuit.parameters),
                      np.random.default_rng(7).uniform(0, 2 * np.pi, circuit.num_parameters)))

    bound = backends.bind(program, values)

    expected = circuit.assign_parameters({p: values[p.name] for p in circuit.parameters})
    assert bound.num_parameters == 0
    assert Operator(bound).equiv(Operator(expected))


def test_exported_names_follow_the_exporter():
    assert backends.program_names(("theta", "θ[0]", "θ[10]", "pi", "a b")) == {
        "theta": "theta", "θ[0]": "_θ_0_", "θ[10]": "_θ_10_", "pi": "pi_0", "a b": "_a_b"}


def test_names_whose_renaming_depends_on_vector_order_are_refused():
    # As vector elements θ[2] sorts before θ[10]; as plain names after it. Each order numbers
    # the two collisions differently, so one of the readings would swap their values.
    names = ["_θ_2_", "_θ_10_"] + [f"θ[{i}]" for i in range(12)]
    program = backends.parse(compile_qasm(ladder(list(ParameterVector("θ", 12)) + plain(*names[:2]))))
    with pytest.raises(ValueError, match=r"θ\[10\], θ\[2\]"):
        backends.bind(program, dict.fromkeys(names, 0.5))


@pytest.mark.parametrize("keys, fragments", [
    (["θ[0]", "φ"], ["Missing values for parameters: _θ_1_", "matches: φ"]),
    (["θ[0]"], ["Missing values for parameters: _θ_1_"]),
])
def test_sets_that_miss_a_program_parameter_are_refused(emu, demo, keys, fragments):
    _, session = demo
    circuit = ladder(list(ParameterVector("θ", 2)))
    circuit.measure_all()
    response = requests.post(f"{emu.url}/v1/jobs", headers=bearer(session.access_token),
                             json=job_body(qasm=compile_qasm(circuit),
                                           parameters=[dict.fromkeys(keys, 0.1)]))
    assert response.status_code == 400
    for fragment in fragments:
        assert fragment in response.json()["error"]
