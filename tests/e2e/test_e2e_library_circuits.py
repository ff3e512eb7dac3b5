"""Ansätze from qiskit's circuit library, whose parameters are vector elements such as
`θ[0]`, run through the SDK with random values: the counts agree with the same bound circuit
run directly on AerSimulator."""
import math

import numpy as np
import pytest
from qiskit import QuantumCircuit, transpile
from qiskit.circuit.library import efficient_su2, n_local, qaoa_ansatz
from qiskit.quantum_info import SparsePauliOp
from qiskit_aer import AerSimulator

SHOTS = 20_000
FALSE_ALARM = 1e-6  # chance that two samples of one distribution fail the comparison

ANSATZE = {
    "EfficientSU2": lambda: efficient_su2(4, reps=2),
    "TwoLocal": lambda: n_local(4, "ry", "cz", reps=2),
    "QAOA": lambda: qaoa_ansatz(SparsePauliOp(["ZZII", "IZZI", "IIZZ", "ZIIZ"]), reps=2),
}


def total_variation(a: dict[str, int], b: dict[str, int]) -> float:
    n, m = sum(a.values()), sum(b.values())
    return 0.5 * sum(abs(a.get(k, 0) / n - b.get(k, 0) / m) for k in set(a) | set(b))


def tolerance(outcomes: int, n: int, m: int) -> float:
    """A total variation distance that samples of n and m shots from one distribution over
    `outcomes` outcomes exceed with probability below FALSE_ALARM. For one sample the L1
    error has mean at most sqrt(outcomes/n) (Cauchy-Schwarz over the outcomes' standard
    errors), and one shot moves it by at most 2/n, so McDiarmid's inequality bounds the
    excess t by exp(-n t^2 / 2); each sample gets half of the false-alarm budget."""
    def l1(shots):
        return math.sqrt(outcomes / shots) + math.sqrt(2 * math.log(2 / FALSE_ALARM) / shots)
    return 0.5 * (l1(n) + l1(m))


def direct_counts(circuit: QuantumCircuit, values: dict[str, float], seed: int) -> dict[str, int]:
    bound = circuit.assign_parameters({p: values[p.name] for p in circuit.parameters})
    simulator = AerSimulator(seed_simulator=seed)
    return simulator.run(transpile(bound, simulator), shots=SHOTS).result().get_counts()


@pytest.mark.parametrize("name", ANSATZE)
def test_library_ansatz_counts_match_a_direct_simulation(client, name):
    circuit = ANSATZE[name]()
    circuit.measure_all()
    names = [p.name for p in circuit.parameters]
    assert all("[" in n for n in names)  # the names the export has to rewrite
    rng = np.random.default_rng(sum(map(ord, name)))
    values = {n: float(v) for n, v in zip(names, rng.uniform(0, 2 * math.pi, len(names)))}

    job = client.execute(circuit, parameters=values, shots=SHOTS)
    assert job.wait(120) is True
    [execution] = job.get_executions()
    assert execution.parameters == values
    counts = execution.get_counts()
    assert sum(counts.values()) == SHOTS

    reference = direct_counts(circuit, values, seed=11)
    limit = tolerance(2 ** circuit.num_clbits, SHOTS, SHOTS)
    assert total_variation(counts, reference) <= limit
    # The tolerance is tight enough to tell values bound to the wrong parameters apart.
    shifted = dict(zip(names, [values[n] for n in names[1:] + names[:1]]))
    assert total_variation(direct_counts(circuit, shifted, seed=12), reference) > limit
