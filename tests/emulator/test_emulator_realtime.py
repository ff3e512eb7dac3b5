"""Realtime: row changes reaching the real async Supabase client's callbacks,
and the frame-level protocol (join replies, heartbeats, leave, rejoin of a
topic, token checks, isolation) over a raw websocket."""
import asyncio
import math

import pytest
from supabase import acreate_client

from emulator_helpers import ROTATION_QASM, RawSocket, job_binding, raw_socket, submit

FINAL = ("COMPLETED", "FAILED")


def is_final_change(frame: dict, table: str) -> bool:
    data = frame["payload"].get("data", {}) if frame["event"] == "postgres_changes" else {}
    return data.get("table") == table and data["record"]["status"] in FINAL


async def signed_in_async_client(emu, user):
    client = await acreate_client(emu.url, emu.key)
    await client.auth.sign_in_with_password({"email": user.email, "password": user.password})
    return client


def test_job_and_execution_updates_reach_the_client_callbacks(faulty, demo):
    emu = faulty
    emu.set_fault(exec_delay=0.5)  # the job must not finish before the subscriptions exist
    _, session = demo
    answer = submit(emu, session.access_token, qasm=ROTATION_QASM, parameters=[{"theta": math.pi}]).json()
    job_id, (execution_id,) = answer["job_id"], answer["execution_ids"]

    async def scenario():
        client = await signed_in_async_client(emu, emu.demo_user)
        loop = asyncio.get_running_loop()
        job_done, execution_done = loop.create_future(), loop.create_future()
        states = []

        def resolve_on_final(future):
            def callback(payload):
                if payload["data"]["record"]["status"] in FINAL and not future.done():
                    future.set_result(payload)
            return callback

        job_channel = await client.channel("job_updates").on_postgres_changes(
            "UPDATE", schema="public", table="jobs", filter=f"id=eq.{job_id}",
            callback=resolve_on_final(job_done)).subscribe(lambda state, err: states.append(state))
        await client.channel("execution_updates").on_postgres_changes(
            "UPDATE", schema="public", table="trevants", filter=f"id=eq.{execution_id}",
            callback=resolve_on_final(execution_done)).subscribe()
        job_payload = await asyncio.wait_for(job_done, 10)
        execution_payload = await asyncio.wait_for(execution_done, 10)
        binding_id = job_channel.postgres_changes_callbacks[0].id
        await client.remove_all_channels()
        return states, binding_id, job_payload, execution_payload

    states, binding_id, job_payload, execution_payload = asyncio.run(scenario())
    assert [s.value for s in states] == ["SUBSCRIBED"]
    assert binding_id in job_payload["ids"]
    data = job_payload["data"]
    assert data["type"] == "UPDATE" and data["table"] == "jobs" and data["schema"] == "public"
    assert isinstance(data["commit_timestamp"], str) and data["errors"] is None
    assert data["record"]["id"] == job_id and data["record"]["status"] == "COMPLETED"
    assert data["old_record"] == {"id": job_id}
    assert {c["name"] for c in data["columns"]} >= {"id", "status", "user_id"}
    record = execution_payload["data"]["record"]
    assert (record["id"], record["counts"]) == (execution_id, {"1": 64})
    final_commits = [c for c in emu.commits(job_id) if c["final"]]
    assert [c["status"] for c in final_commits] == ["COMPLETED"]


def test_join_reply_heartbeat_and_leave(emu, demo):
    _, session = demo
    bindings = [job_binding("11111111-1111-1111-1111-111111111111"),
                {"event": "*", "schema": "public", "table": "trevants"},
                job_binding("22222222-2222-2222-2222-222222222222", "trevants", "job_id")]

    async def scenario():
        async with raw_socket(emu) as ws:
            sock = RawSocket(ws)
            ref = await sock.join("realtime:job_updates", session.access_token, *bindings)
            reply = await sock.receive()
            system = await sock.receive()
            heartbeat_ref = await sock.push("phoenix", "heartbeat", {})
            heartbeat = await sock.receive()
            await sock.push("realtime:job_updates", "phx_leave", {})
            leave = await sock.receive()
            await sock.push("realtime:job_updates", "access_token", {"access_token": "x"})
            unmatched = await sock.receive()
            return ref, reply, system, heartbeat_ref, heartbeat, leave, unmatched

    ref, reply, system, heartbeat_ref, heartbeat, leave, unmatched = asyncio.run(scenario())
    assert (reply["event"], reply["ref"], reply["payload"]["status"]) == ("phx_reply", ref, "ok")
    echoed = reply["payload"]["response"]["postgres_changes"]
    assert [{k: v for k, v in b.items() if k != "id"} for b in echoed] == bindings
    ids = [b["id"] for b in echoed]
    assert all(isinstance(i, int) and i != 0 for i in ids) and len(set(ids)) == 3
    assert system["event"] == "system" and system["ref"] is None
    assert system["payload"]["status"] == "ok" and system["payload"]["channel"] == "job_updates"
    assert heartbeat == {"event": "phx_reply", "topic": "phoenix", "ref": heartbeat_ref,
                         "payload": {"status": "ok", "response": {}}}
    assert leave["event"] == "phx_reply" and leave["payload"] == {"status": "ok", "response": {}}
    assert unmatched["payload"]["status"] == "error"


def test_second_join_of_a_topic_replaces_the_first(faulty, demo):
    emu = faulty
    emu.set_fault(exec_delay=0.3)
    _, session = demo
    job_id = submit(emu, session.access_token).json()["job_id"]

    async def scenario():
        async with raw_socket(emu) as ws:
            sock = RawSocket(ws)
            await sock.join("realtime:job_updates", session.access_token, job_binding(job_id))
            await sock.until(lambda f: f["event"] == "system")
            await sock.join("realtime:job_updates", session.access_token,
                            job_binding(job_id, "trevants", "job_id"))
            reply = await sock.receive()
            await sock.receive()  # its system frame
            return reply, await sock.until(lambda f: is_final_change(f, "trevants"))

    reply, frames = asyncio.run(scenario())
    (new_binding,) = reply["payload"]["response"]["postgres_changes"]
    # The job row turned RUNNING before the execution finished: had the first
    # join survived, its change would have arrived before this one.
    assert [f["payload"]["data"]["table"] for f in frames] == ["trevants"]
    assert frames[0]["payload"]["ids"] == [new_binding["id"]]


def test_changes_reach_only_the_owner_of_the_row(faulty, demo, other):
    emu = faulty
    emu.set_fault(exec_delay=0.3)
    _, mine = demo
    _, theirs = other
    job_id = submit(emu, mine.access_token).json()["job_id"]

    async def scenario():
        async with raw_socket(emu) as ws:
            sock = RawSocket(ws)
            # Joined first, so any change meant for it would be sent before the owner's.
            await sock.join("realtime:snoop", theirs.access_token, job_binding(job_id))
            await sock.join("realtime:anon", emu.key, job_binding(job_id))
            await sock.join("realtime:mine", mine.access_token, job_binding(job_id))
            return await sock.until(lambda f: is_final_change(f, "jobs"))

    frames = asyncio.run(scenario())
    changes = [f for f in frames if f["event"] == "postgres_changes"]
    assert {f["topic"] for f in changes} == {"realtime:mine"}
    assert [f["payload"]["data"]["record"]["status"] for f in changes] == ["RUNNING", "COMPLETED"]


@pytest.mark.parametrize("binding, token_kind, reason", [
    (job_binding("11111111-1111-1111-1111-111111111111"), "expired", "Token has expired"),
    (job_binding("11111111-1111-1111-1111-111111111111"), "forged", "Invalid token"),
    ({"event": "UPDATE", "schema": "public", "table": "nope"}, "valid", "Unable to subscribe"),
    (job_binding("not-a-uuid"), "valid", "Unable to subscribe"),
    ({"event": "UPDATE", "schema": "public", "table": "jobs", "filter": "id=like.x"}, "valid",
     "Unable to subscribe"),
])
def test_join_refusals(emu, demo, binding, token_kind, reason):
    _, session = demo
    token = {"expired": emu.issue_token(emu.demo_user, -5), "forged": "a.b.c",
             "valid": session.access_token}[token_kind]

    async def scenario():
        async with raw_socket(emu) as ws:
            sock = RawSocket(ws)
            ref = await sock.join("realtime:job_updates", token, binding)
            return ref, await sock.receive()

    ref, reply = asyncio.run(scenario())
    assert (reply["event"], reply["ref"], reply["payload"]["status"]) == ("phx_reply", ref, "error")
    assert reason in reply["payload"]["response"]["reason"]


@pytest.mark.parametrize("how", ["pushed", "timer"])
def test_channel_closes_when_its_token_expires(emu, how):
    token = emu.issue_token(emu.demo_user, 1 if how == "timer" else 600)

    async def scenario():
        async with raw_socket(emu) as ws:
            sock = RawSocket(ws)
            join_ref = await sock.join("realtime:job_updates", token, job_binding(emu.demo_user.id))
            await sock.until(lambda f: f["event"] == "system")
            if how == "pushed":
                await sock.push("realtime:job_updates", "access_token",
                                {"access_token": emu.issue_token(emu.demo_user, -5)})
            return join_ref, await sock.until(lambda f: f["event"] == "phx_close", timeout=5)

    join_ref, frames = asyncio.run(scenario())
    system, close = frames[-2:]
    assert system["event"] == "system" and system["payload"]["status"] == "error"
    assert "expired" in system["payload"]["message"]
    assert close == {"event": "phx_close", "topic": "realtime:job_updates", "payload": {},
                     "ref": join_ref}
