"""The REST API as the SDK calls it with requests: catalogue, statistics, job
submission with parameter sets, appending executions to a job, and refusals."""
import math

import pytest
import requests

from emulator_helpers import (BELL_QASM, ROTATION_QASM, bearer, compile_qasm, job_body, job_row,
                              submit, wait_for, wait_job_final)


def executions(client, job_id: str) -> list[dict]:
    return client.table("trevants").select("*").eq("job_id", job_id).execute().data


def test_catalogue_lists_the_simulator_and_noisy_devices(emu, demo):
    _, session = demo
    catalogue = requests.get(f"{emu.url}/v1/backends", headers=bearer(session.access_token)).json()
    assert catalogue["simulator"] == ["AerSimulator"]
    assert catalogue["ibm"] and catalogue["iqm"]
    assert all(isinstance(names, list) and names for names in catalogue.values())


def test_statistics_for_every_catalogued_backend(emu, demo):
    _, session = demo
    headers = bearer(session.access_token)
    catalogue = requests.get(f"{emu.url}/v1/backends", headers=headers).json()
    for provider, names in catalogue.items():
        for name in names:
            stats = requests.get(f"{emu.url}/v1/backends/statistics", headers=headers,
                                 params={"backend": name, "provider": provider.capitalize()})
            assert stats.status_code == 200, name
            body = stats.json()
            assert body["num_qubits"] >= 2 and body["basis_gates"] and body["version"]
            assert {"queue_length", "average_run_time", "error_rates"} <= set(body)


@pytest.mark.parametrize("params", [
    {"backend": "AerSimulator", "provider": "ibm"},
    {"backend": "NoSuchDevice", "provider": "Simulator"},
])
def test_statistics_of_an_unknown_backend_is_404(emu, demo, params):
    _, session = demo
    response = requests.get(f"{emu.url}/v1/backends/statistics", headers=bearer(session.access_token),
                            params=params)
    assert response.status_code == 404 and "error" in response.json()


@pytest.mark.parametrize("path", ["/v1/backends", "/v1/backends/statistics?backend=AerSimulator"])
def test_api_needs_a_user_token(emu, path):
    for headers in ({}, bearer(emu.key), bearer("not.a.jwt")):
        response = requests.get(f"{emu.url}{path}", headers=headers)
        assert response.status_code == 401 and "error" in response.json()


def test_each_parameter_set_runs_as_one_execution(emu, demo):
    client, session = demo
    sets = [{"theta": 0.0}, {"theta": math.pi}, {"theta": 0}]
    response = submit(emu, session.access_token, qasm=ROTATION_QASM, parameters=sets, shots=50)
    assert response.status_code == 200
    answer = response.json()
    assert answer["status"] == "accepted" and len(answer["execution_ids"]) == 3
    assert wait_job_final(client, answer["job_id"])["status"] == "COMPLETED"
    rows = executions(client, answer["job_id"])
    assert [r["parameters"] for r in rows] == sets
    assert [r["counts"] for r in rows] == [{"0": 50}, {"1": 50}, {"0": 50}]


def test_noisy_device_shows_noise(emu, demo):
    client, session = demo
    answer = submit(emu, session.access_token, backend="ibm_lagoon", provider="ibm", shots=2000).json()
    wait_job_final(client, answer["job_id"])
    (row,) = executions(client, answer["job_id"])
    assert row["status"] == "COMPLETED" and sum(row["counts"].values()) == 2000
    assert set(row["counts"]) <= {"00", "01", "10", "11"}
    assert row["counts"].get("01", 0) + row["counts"].get("10", 0) > 0
    assert row["hardware_id"] != "aer-statevector-cpu"


def test_too_wide_a_circuit_fails_the_execution_and_the_job(emu, demo):
    from qiskit import QuantumCircuit
    wide = QuantumCircuit(6)
    wide.h(range(6))
    wide.measure_all()
    client, session = demo
    answer = submit(emu, session.access_token, qasm=compile_qasm(wide),
                    backend="rigetti_delta", provider="rigetti").json()
    job = wait_job_final(client, answer["job_id"])
    (row,) = executions(client, answer["job_id"])
    assert row["status"] == job["status"] == "FAILED"
    assert "qubits" in row["error"] and job["error"] == row["error"]


def test_appending_executions_to_a_job(faulty, demo):
    emu = faulty
    client, session = demo
    first = submit(emu, session.access_token, qasm=ROTATION_QASM, parameters=[{"theta": 0.0}]).json()
    job_id = first["job_id"]
    assert wait_job_final(client, job_id)["status"] == "COMPLETED"
    emu.set_fault(exec_delay=0.3)  # keep the new execution queued while the job row is read

    kept = submit(emu, session.access_token, qasm=ROTATION_QASM, parameters=[{"theta": math.pi}],
                  job_id=job_id, update_job=True, reset_status=False).json()
    assert kept["job_id"] == job_id
    assert job_row(client, job_id)["status"] == "COMPLETED"

    reset = submit(emu, session.access_token, qasm=ROTATION_QASM, parameters=[{"theta": 0.0}],
                   job_id=job_id, update_job=True, reset_status=True).json()
    assert job_row(client, job_id)["status"] == "PENDING"
    assert wait_job_final(client, job_id)["status"] == "COMPLETED"
    rows = wait_for(lambda: executions(client, job_id),
                    lambda rs: all(r["status"] == "COMPLETED" for r in rs))
    assert [r["id"] for r in rows] == (first["execution_ids"] + kept["execution_ids"]
                                       + reset["execution_ids"])
    assert [r["counts"] for r in rows] == [{"0": 64}, {"1": 64}, {"0": 64}]


def test_execution_that_does_not_update_the_job_leaves_it_alone(faulty, demo):
    emu = faulty
    client, session = demo
    job_id = submit(emu, session.access_token).json()["job_id"]
    assert wait_job_final(client, job_id)["status"] == "COMPLETED"
    emu.set_fault(fail_executions="emulated failure")
    extra = submit(emu, session.access_token, job_id=job_id, update_job=False,
                   reset_status=False).json()
    (failed,) = [r for r in wait_for(lambda: executions(client, job_id),
                                     lambda rs: all(r["status"] != "PENDING" for r in rs))
                 if r["id"] == extra["execution_ids"][0]]
    assert (failed["status"], failed["error"]) == ("FAILED", "emulated failure")
    assert job_row(client, job_id)["status"] == "COMPLETED"


@pytest.mark.parametrize("changes, status, fragment", [
    ({"qasm": "OPENQASM 3.0; qubit q; garbage;"}, 400, "OpenQASM"),
    ({"qasm": ""}, 400, "qasm"),
    ({"backend": "NoSuchDevice"}, 400, "NoSuchDevice"),
    ({"backend": "AerSimulator", "provider": "ibm"}, 400, "AerSimulator"),
    ({"backend": "AerSimulator", "provider": "SIMULATOR"}, 200, None),
    ({"qasm": ROTATION_QASM}, 400, "theta"),
    ({"qasm": ROTATION_QASM, "parameters": [{"theta": 1.0}, {"phi": 1.0}]}, 400, "theta"),
    ({"qasm": ROTATION_QASM, "parameters": [{"theta": 1.0, "phi": 1.0}]}, 200, None),
    ({"parameters": [{"theta": "one"}]}, 400, "parameter"),
    ({"parameters": {"theta": 1.0}}, 400, "parameters"),
    ({"shots": 0}, 400, "shots"),
    ({"shots": True}, 400, "shots"),
    ({"queued_at": "yesterday"}, 400, "queued_at"),
    ({"job_id": "00000000-0000-0000-0000-000000000000"}, 404, "not found"),
    ({"job_id": "nonsense"}, 404, "not found"),
])
def test_submission_refusals(emu, demo, changes, status, fragment):
    _, session = demo
    response = requests.post(f"{emu.url}/v1/jobs", headers=bearer(session.access_token),
                             json=job_body(**changes))
    assert response.status_code == status, response.text
    if fragment is not None:
        assert fragment in response.json()["error"]


def test_submission_into_another_users_job_is_not_found(emu, demo, other):
    _, mine = demo
    _, theirs = other
    job_id = submit(emu, theirs.access_token).json()["job_id"]
    response = submit(emu, mine.access_token, job_id=job_id, update_job=True, reset_status=True)
    assert response.status_code == 404


@pytest.mark.parametrize("headers", [{}, {"Authorization": "Bearer not.a.jwt"}, "api key"])
def test_submission_needs_a_user_token(emu, headers):
    if headers == "api key":
        headers = bearer(emu.key)
    response = requests.post(f"{emu.url}/v1/jobs", headers=headers, json=job_body())
    assert response.status_code == 401 and response.json()["error"]


def test_queue_length_counts_waiting_executions(faulty, demo):
    emu = faulty
    client, session = demo
    emu.set_fault(exec_delay=0.5)
    job_id = submit(emu, session.access_token, backend="iqm_fjord", provider="iqm",
                    qasm=BELL_QASM).json()["job_id"]
    stats = requests.get(f"{emu.url}/v1/backends/statistics", headers=bearer(session.access_token),
                         params={"backend": "iqm_fjord", "provider": "iqm"}).json()
    assert stats["queue_length"] == 1
    assert wait_job_final(client, job_id)["status"] == "COMPLETED"
