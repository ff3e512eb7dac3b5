"""Fault switches (Python API and admin endpoint) and restart persistence."""
import asyncio
import time

import pytest
import requests
import websockets
from postgrest.exceptions import APIError
from supabase import acreate_client, create_client
from supabase_auth.errors import AuthRetryableError

from emulator_helpers import RawSocket, bearer, job_binding, job_row, raw_socket, submit, wait_job_final
from varnel_emulator import Emulator


def test_refused_realtime_connection(faulty):
    faulty.set_fault(refuse_realtime=True)

    async def connect():
        async with raw_socket(faulty):
            pass

    with pytest.raises(websockets.exceptions.InvalidStatus) as caught:
        asyncio.run(connect())
    assert caught.value.response.status_code == 503


@pytest.mark.parametrize("how", ["now", "after"])
def test_dropped_realtime_socket_closes_with_1011(faulty, demo, how):
    _, session = demo
    if how == "after":
        faulty.set_fault(drop_realtime_after=0.1)

    async def scenario():
        async with raw_socket(faulty) as ws:
            sock = RawSocket(ws)
            await sock.join("realtime:job_updates", session.access_token, job_binding(session.user.id))
            await sock.until(lambda f: f["event"] == "system")
            if how == "now":
                assert await asyncio.to_thread(faulty.drop_realtime) == 1
            with pytest.raises(websockets.exceptions.ConnectionClosedError) as caught:
                await sock.receive(timeout=5)
            return caught.value.rcvd.code

    assert asyncio.run(scenario()) == 1011


def test_client_rejoins_after_a_drop_and_still_hears_the_job(faulty, demo):
    emu = faulty
    emu.set_fault(exec_delay=0.6)
    _, session = demo
    job_id = submit(emu, session.access_token).json()["job_id"]

    async def scenario():
        client = await acreate_client(emu.url, emu.key)
        user = emu.demo_user
        await client.auth.sign_in_with_password({"email": user.email, "password": user.password})
        done = asyncio.get_running_loop().create_future()

        def on_change(payload):
            if payload["data"]["record"]["status"] == "COMPLETED" and not done.done():
                done.set_result(payload["data"]["record"])

        await client.channel("job_updates").on_postgres_changes(
            "UPDATE", schema="public", table="jobs", filter=f"id=eq.{job_id}",
            callback=on_change).subscribe()
        dropped = await asyncio.to_thread(emu.drop_realtime)
        record = await asyncio.wait_for(done, 10)
        await client.remove_all_channels()
        return dropped, record

    dropped, record = asyncio.run(scenario())
    assert dropped == 1 and record["id"] == job_id


@pytest.mark.parametrize("mode, expected", [("error", "error"), ("silent", None)])
def test_join_reply_switch(faulty, demo, mode, expected):
    faulty.set_fault(realtime_join=mode)
    _, session = demo

    async def scenario():
        async with raw_socket(faulty) as ws:
            sock = RawSocket(ws)
            await sock.join("realtime:job_updates", session.access_token, job_binding(session.user.id))
            # The heartbeat's reply marks the end: a join reply would come before it.
            await sock.push("phoenix", "heartbeat", {})
            return await sock.until(lambda f: f["topic"] == "phoenix")

    frames = asyncio.run(scenario())
    replies = [f["payload"]["status"] for f in frames if f["topic"] == "realtime:job_updates"]
    assert replies == ([expected] if expected else [])


def test_failing_executions_fail_the_job(faulty, demo):
    client, session = demo
    faulty.set_fault(fail_executions="detector offline")
    answer = submit(faulty, session.access_token, parameters=None).json()
    job = wait_job_final(client, answer["job_id"])
    (row,) = client.table("trevants").select("*").eq("job_id", answer["job_id"]).execute().data
    assert (row["status"], row["error"], row["counts"]) == ("FAILED", "detector offline", None)
    assert (job["status"], job["error"]) == ("FAILED", "detector offline")


def test_http_error_on_a_path_prefix_for_a_number_of_requests(faulty, demo):
    _, session = demo
    faulty.set_fault(http_errors=[{"prefix": "/v1/backends", "status": 429, "remaining": 2}])
    url, headers = f"{faulty.url}/v1/backends", bearer(session.access_token)
    statuses = [requests.get(url, headers=headers) for _ in range(3)]
    assert [r.status_code for r in statuses] == [429, 429, 200]
    assert statuses[0].headers["Retry-After"] == "1" and "error" in statuses[0].json()
    assert requests.post(f"{faulty.url}/v1/jobs", headers=headers, json={}).status_code == 400


def test_http_errors_speak_each_areas_dialect(faulty, demo):
    client, _ = demo
    faulty.set_fault(http_errors=[{"prefix": "/rest/", "status": 500},
                                  {"prefix": "/auth/", "status": 503}])
    with pytest.raises(APIError) as caught:
        client.table("jobs").select("*").eq("id", "00000000-0000-0000-0000-000000000000").execute()
    assert caught.value.code == "PGRST000"
    fresh = create_client(faulty.url, faulty.key)
    user = faulty.demo_user
    with pytest.raises(AuthRetryableError):
        fresh.auth.sign_in_with_password({"email": user.email, "password": user.password})


def test_admin_endpoint_sets_validates_and_resets(faulty):
    url = f"{faulty.url}/admin/faults"
    changed = requests.post(url, json={"exec_delay": 0.25, "token_lifetime": 7}).json()
    assert (changed["exec_delay"], changed["token_lifetime"]) == (0.25, 7)
    session = requests.post(
        f"{faulty.url}/auth/v1/token", params={"grant_type": "password"}, headers={"apikey": faulty.key},
        json={"email": faulty.demo_user.email, "password": faulty.demo_user.password}).json()
    assert session["expires_in"] == 7
    for bad in ({"no_such_fault": 1}, {"exec_delay": -1}, {"realtime_join": "maybe"},
                {"http_errors": [{"prefix": "/v1", "status": 404}]}):
        response = requests.post(url, json=bad)
        assert response.status_code == 400, bad
    assert requests.get(url).json()["exec_delay"] == 0.25  # refused updates change nothing
    reset = requests.post(url, json={"reset": True}).json()
    assert (reset["exec_delay"], reset["token_lifetime"]) == (0.0, 3600)


def test_commit_log_through_the_admin_endpoint(emu, demo):
    client, session = demo
    job_id = submit(emu, session.access_token).json()["job_id"]
    wait_job_final(client, job_id)
    log = requests.get(f"{emu.url}/admin/commits", params={"id": job_id}).json()
    assert [c["status"] for c in log["commits"]][-1] == "COMPLETED"
    assert log["final"]["status"] == "COMPLETED" and log["final"]["wall"] > 0


def test_restart_keeps_jobs_tokens_and_runs_what_was_left_pending(tmp_path):
    db = str(tmp_path / "emulator.db")
    with Emulator(db=db, exec_delay=60) as emu:
        client = create_client(emu.url, emu.key)
        session = client.auth.sign_in_with_password(
            {"email": emu.demo_user.email, "password": emu.demo_user.password}).session
        job_id = submit(emu, session.access_token).json()["job_id"]
        assert job_row(client, job_id)["status"] == "PENDING"
    with Emulator(db=db, port=0) as emu:
        client = create_client(emu.url, emu.key)
        client.postgrest.auth(session.access_token)  # issued before the restart
        assert wait_job_final(client, job_id)["status"] == "COMPLETED"
        refreshed = requests.post(f"{emu.url}/auth/v1/token", params={"grant_type": "refresh_token"},
                                  headers={"apikey": emu.key},
                                  json={"refresh_token": session.refresh_token})
        assert refreshed.status_code == 200


def test_restart_in_place_keeps_the_port_the_rows_and_the_tokens():
    with Emulator(exec_delay=0.5) as emu:
        client = create_client(emu.url, emu.key)
        session = client.auth.sign_in_with_password(
            {"email": emu.demo_user.email, "password": emu.demo_user.password}).session
        job_id = submit(emu, session.access_token).json()["job_id"]
        url = emu.url
        restarting = emu.restart(down_for=0.5)
        time.sleep(0.2)
        with pytest.raises(requests.ConnectionError):
            requests.get(f"{url}/admin/health", timeout=1)
        restarting.result(timeout=10)
        assert emu.url == url
        assert wait_job_final(client, job_id)["status"] == "COMPLETED"  # the token of before
        assert [c["status"] for c in emu.commits(job_id)][-1] == "COMPLETED"
