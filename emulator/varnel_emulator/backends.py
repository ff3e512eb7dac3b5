"""The backend catalogue: an ideal simulator plus a few emulated devices, each a
qiskit-aer simulator with a locally built noise model, its own gate set and its
own qubit connectivity. Circuits arrive as OpenQASM 3 text."""
import functools
from dataclasses import dataclass

import qiskit_aer
from qiskit import QuantumCircuit, qasm3, transpile
from qiskit.circuit import Parameter, ParameterVector
from qiskit.transpiler import CouplingMap
from qiskit_aer import AerSimulator
from qiskit_aer.noise import NoiseModel, ReadoutError, depolarizing_error

_VIRTUAL_GATES = {"rz"}  # frame changes: no error of their own
_TWO_QUBIT_GATES = {"cx", "cz", "ecr"}


@dataclass(frozen=True)
class Device:
    name: str
    provider: str
    num_qubits: int
    basis_gates: tuple[str, ...] | None  # None: whatever the simulator accepts
    edges: tuple[tuple[int, int], ...] | None
    error_1q: float
    error_2q: float
    readout_error: float
    version: str
    hardware_id: str
    average_run_time: float  # seconds, advertised in the statistics

    @property
    def noisy(self) -> bool:
        return self.basis_gates is not None


def _both_ways(pairs):
    return tuple(pairs) + tuple((b, a) for a, b in pairs)


DEVICES = (
    Device("AerSimulator", "simulator", AerSimulator().configuration().n_qubits, None, None,
           0.0, 0.0, 0.0, qiskit_aer.__version__, "aer-statevector-cpu", 0.05),
    Device("ibm_lagoon", "ibm", 5, ("ecr", "rz", "sx", "x", "measure"),
           _both_ways([(0, 1), (1, 2), (2, 3), (3, 4)]),
           2.4e-4, 7.5e-3, 1.6e-2, "1.4.2", "ibm-lagoon-r2", 4.2),
    Device("ibm_harbor", "ibm", 7, ("ecr", "rz", "sx", "x", "measure"),
           _both_ways([(0, 1), (1, 2), (1, 3), (3, 5), (4, 5), (5, 6)]),
           3.1e-4, 9.0e-3, 2.1e-2, "2.0.1", "ibm-harbor-r1", 5.8),
    Device("iqm_fjord", "iqm", 5, ("r", "cz", "measure"),
           _both_ways([(0, 2), (1, 2), (3, 2), (4, 2)]),
           9.0e-4, 1.2e-2, 2.5e-2, "3.1.0", "iqm-fjord-a", 3.1),
    Device("rigetti_delta", "rigetti", 4, ("rx", "rz", "cz", "measure"),
           _both_ways([(0, 1), (1, 2), (2, 3), (3, 0)]),
           1.5e-3, 2.4e-2, 3.0e-2, "0.9.5", "rigetti-delta-q4", 2.7),
)


def catalogue() -> dict[str, list[str]]:
    out: dict[str, list[str]] = {}
    for device in DEVICES:
        out.setdefault(device.provider, []).append(device.name)
    return out


def find(backend: str, provider: str | None) -> Device | None:
    """Provider names are matched regardless of case ("Simulator" is "simulator")."""
    for device in DEVICES:
        if device.name == backend and (provider is None or device.provider == provider.lower()):
            return device
    return None


def statistics(device: Device, queue_length: int) -> dict:
    return {
        "backend_name": device.name, "provider": device.provider, "status": "online",
        "num_qubits": device.num_qubits,
        "basis_gates": list(device.basis_gates or AerSimulator().configuration().basis_gates),
        "coupling_map": [list(e) for e in device.edges] if device.edges else None,
        "queue_length": queue_length, "average_run_time": device.average_run_time,
        "error_rates": {"single_qubit_gate": device.error_1q, "two_qubit_gate": device.error_2q,
                        "readout": device.readout_error},
        "version": device.version,
    }


@functools.lru_cache(maxsize=128)
def parse(qasm: str) -> QuantumCircuit:
    """The circuit of an OpenQASM 3 program; raises on anything unparseable.
    Callers must not modify the (shared) result."""
    return qasm3.loads(qasm)


@functools.lru_cache(maxsize=None)
def _noise_model(device: Device) -> NoiseModel:
    model = NoiseModel(basis_gates=list(device.basis_gates))
    one = [g for g in device.basis_gates
           if g not in _TWO_QUBIT_GATES | _VIRTUAL_GATES | {"measure"}]
    two = [g for g in device.basis_gates if g in _TWO_QUBIT_GATES]
    model.add_all_qubit_quantum_error(depolarizing_error(device.error_1q, 1), one)
    model.add_all_qubit_quantum_error(depolarizing_error(device.error_2q, 2), two)
    p = device.readout_error
    model.add_all_qubit_readout_error(ReadoutError([[1 - p, p], [p, 1 - p]]))
    return model


def _as_vector_elements(names: tuple[str, ...]) -> dict[str, Parameter]:
    """Parameters with these names, those named like a vector's element ("θ[0]") made
    elements of a `ParameterVector` again, as the circuit library builds them."""
    indices: dict[str, dict[int, str]] = {}
    for name in names:
        base, bracket, rest = name.rpartition("[")
        if bracket and base and rest.endswith("]") and rest[:-1].isdecimal():
            indices.setdefault(base, {})[int(rest[:-1])] = name
    out = {name: Parameter(name) for name in names}
    for base, elements in indices.items():
        vector = ParameterVector(base, max(elements) + 1)
        for index, name in elements.items():
            if vector[index].name == name:
                out[name] = vector[index]
    return out


def _exported_names(parameters: list[Parameter]) -> dict[str, str]:
    """The identifier qiskit's OpenQASM 3 exporter gives each parameter when they are a
    circuit's parameters. It settles parameter names before it looks at anything else in
    the circuit, so exporting a circuit that holds only these parameters, one gate each,
    replays its choices; reading the export back gives them in gate order."""
    probe = QuantumCircuit(1)
    for parameter in parameters:
        probe.rz(parameter, 0)
    replayed = qasm3.loads(qasm3.dumps(probe))
    return {parameter.name: next(iter(instruction.operation.params[0].parameters)).name
            for parameter, instruction in zip(parameters, replayed.data)}


@functools.lru_cache(maxsize=256)
def program_names(names: tuple[str, ...]) -> dict[str, str]:
    """The identifier under which an exported program declares each of these circuit
    parameter names, e.g. {"theta": "theta", "θ[0]": "_θ_0_", "pi": "pi_0"}.

    The exporter escapes names that are not identifiers and renames those that collide with
    keywords, constants, standard gates or each other, numbering the renames in the order of
    `circuit.parameters`. That order sorts a vector's elements by index ("θ[2]" before
    "θ[10]") and other parameters by name, which the names alone do not tell apart: when
    both readings give different identifiers, binding would be a guess, so it is refused."""
    as_elements = _exported_names(list(_as_vector_elements(names).values()))
    as_plain = _exported_names([Parameter(name) for name in names])
    if as_elements != as_plain:
        unclear = sorted(name for name in names if as_elements[name] != as_plain[name])
        raise ValueError(f"Cannot tell which exported parameter each of {', '.join(unclear)} "
                         "is: their escaped names collide with other parameters; rename them")
    return as_plain


def bind(circuit: QuantumCircuit, values: dict | None) -> QuantumCircuit:
    """Bind parameters by the names of the circuit the client exported, including names the
    export rewrote; raises ValueError naming the program's parameters left without a value.
    Names the program does not declare are ignored: compilation may optimise a
    parameter away after the client checked its sets against the original circuit."""
    values = values or {}
    declared = {p.name: p for p in circuit.parameters}
    if not declared:
        return circuit
    renamed = program_names(tuple(sorted(values)))
    by_identifier = {renamed[name]: value for name, value in values.items()}
    missing = sorted(set(declared) - set(by_identifier))
    if missing:
        message = f"Missing values for parameters: {', '.join(missing)}"
        unmatched = sorted(name for name in values if renamed[name] not in declared)
        if unmatched:
            message += f" (no parameter of the program matches: {', '.join(unmatched)})"
        raise ValueError(message)
    return circuit.assign_parameters({declared[n]: float(by_identifier[n]) for n in declared})


def run(device: Device, qasm: str, values: dict | None, shots: int) -> dict[str, int]:
    """Execute one parameter set; returns the counts. Blocking: call it off the event loop."""
    circuit = bind(parse(qasm), values)
    if circuit.num_qubits > device.num_qubits:
        raise ValueError(f"Circuit uses {circuit.num_qubits} qubits but {device.name} "
                         f"has {device.num_qubits}")
    if circuit.num_clbits == 0 or not any(i.operation.name == "measure" for i in circuit.data):
        raise ValueError("Circuit has no measurements")
    if device.noisy:
        simulator = AerSimulator(noise_model=_noise_model(device))
        compiled = transpile(circuit, basis_gates=list(device.basis_gates),
                             coupling_map=CouplingMap(list(device.edges)), optimization_level=1)
    else:
        simulator = AerSimulator()
        compiled = transpile(circuit, simulator)
    result = simulator.run(compiled, shots=shots).result()
    return {str(k): int(v) for k, v in result.get_counts(0).items()}
