"""Helpers for the emulator tests: small circuits, sign-in, submission and bounded waits."""
import asyncio
import json
import time

import requests
import websockets
from qiskit import QuantumCircuit, qasm3, transpile
from qiskit.circuit import Parameter
from supabase import create_client


def compile_qasm(circuit: QuantumCircuit) -> str:
    # The same lowering the SDK applies before it submits a circuit.
    return qasm3.dumps(transpile(circuit, basis_gates=["u", "cx", "measure"], optimization_level=1))


def _rotation() -> QuantumCircuit:
    theta = Parameter("theta")
    circuit = QuantumCircuit(1)
    circuit.rx(theta, 0)
    circuit.measure_all()
    return circuit


def _bell() -> QuantumCircuit:
    circuit = QuantumCircuit(2)
    circuit.h(0)
    circuit.cx(0, 1)
    circuit.measure_all()
    return circuit


ROTATION_QASM = compile_qasm(_rotation())   # one parameter, "theta"
BELL_QASM = compile_qasm(_bell())


def sign_in(emu, user):
    client = create_client(emu.url, emu.key)
    response = client.auth.sign_in_with_password({"email": user.email, "password": user.password})
    return client, response.session


def bearer(token: str) -> dict:
    return {"Content-Type": "application/json", "Authorization": f"Bearer {token}"}


def job_body(qasm=BELL_QASM, **extra) -> dict:
    body = {"qasm": qasm, "shots": 64, "backend": "AerSimulator",
            "queued_at": "2026-01-01T00:00:00+00:00", "provider": "Simulator"}
    body.update(extra)
    return body


def submit(emu, token: str, **body) -> requests.Response:
    return requests.post(f"{emu.url}/v1/jobs", headers=bearer(token), json=job_body(**body))


def wait_for(fetch, done, timeout: float = 15.0):
    """Poll `fetch()` until `done(value)`; returns the last value. Bounded so a
    broken service fails the test instead of hanging it."""
    deadline = time.monotonic() + timeout
    while True:
        value = fetch()
        if done(value) or time.monotonic() > deadline:
            return value
        time.sleep(0.02)


def job_row(client, job_id: str) -> dict | None:
    rows = client.table("jobs").select("*").eq("id", job_id).execute().data
    return rows[0] if rows else None


def wait_job_final(client, job_id: str) -> dict:
    return wait_for(lambda: job_row(client, job_id),
                    lambda row: row is not None and row["status"] in ("COMPLETED", "FAILED"))


class RawSocket:
    """A bare Phoenix client: JSON-object frames, string refs."""

    def __init__(self, ws):
        self.ws = ws
        self._ref = 0

    async def push(self, topic: str, event: str, payload: dict) -> str:
        self._ref += 1
        ref = str(self._ref)
        await self.ws.send(json.dumps({"event": event, "payload": payload, "topic": topic,
                                       "ref": ref, "join_ref": None}))
        return ref

    async def join(self, topic: str, token: str, *bindings: dict) -> str:
        return await self.push(topic, "phx_join", {"config": {
            "broadcast": {"ack": False, "self": False}, "presence": {"key": "", "enabled": False},
            "private": False, "postgres_changes": list(bindings)}, "access_token": token})

    async def receive(self, timeout: float = 10.0) -> dict:
        return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))

    async def until(self, predicate, timeout: float = 10.0) -> list[dict]:
        """Frames up to and including the first one that satisfies `predicate`."""
        frames = []
        while True:
            frames.append(await self.receive(timeout))
            if predicate(frames[-1]):
                return frames


def raw_socket(emu):
    return websockets.connect(f"{emu.url.replace('http', 'ws')}/realtime/v1/websocket"
                              f"?apikey={emu.key}&vsn=1.0.0")


def job_binding(job_id: str, table: str = "jobs", column: str = "id") -> dict:
    return {"event": "UPDATE", "schema": "public", "table": table, "filter": f"{column}=eq.{job_id}"}
