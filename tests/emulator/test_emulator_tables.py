"""Reading the jobs and trevants tables through the real Supabase client: the
row shapes, row isolation between users, and the error bodies the table client
turns into APIError."""
from datetime import datetime

import pytest
import requests
from postgrest.exceptions import APIError
from supabase import create_client

from emulator_helpers import ROTATION_QASM, submit, wait_job_final

JOB_COLUMNS = ["id", "user_id", "status", "qasm", "created_at", "updated_at", "error"]


@pytest.fixture(scope="module")
def finished_job(emu, demo):
    client, session = demo
    answer = submit(emu, session.access_token, qasm=ROTATION_QASM,
                    parameters=[{"theta": 0.0}, {"theta": 3.141592653589793}]).json()
    wait_job_final(client, answer["job_id"])
    return answer


def test_job_row_by_id(demo, finished_job):
    client, session = demo
    rows = client.table("jobs").select("*").eq("id", finished_job["job_id"]).execute().data
    assert len(rows) == 1
    row = rows[0]
    assert list(row) == JOB_COLUMNS
    assert (row["id"], row["user_id"], row["status"]) == (
        finished_job["job_id"], session.user.id, "COMPLETED")
    assert row["qasm"] == ROTATION_QASM and row["error"] is None


def test_execution_rows_by_job_and_by_id(demo, finished_job):
    client, _ = demo
    rows = client.table("trevants").select("*").eq("job_id", finished_job["job_id"]).execute().data
    assert [r["id"] for r in rows] == finished_job["execution_ids"]
    for row, expected in zip(rows, ({"0": 64}, {"1": 64})):
        assert row["status"] == "COMPLETED" and row["counts"] == expected
        assert datetime.fromisoformat(row["executed_at"]).utcoffset().total_seconds() == 0
        assert datetime.fromisoformat(row["queued_at"]) == datetime.fromisoformat("2026-01-01T00:00:00+00:00")
        assert row["backend_version"] and row["hardware_id"]
        assert (row["provider"], row["backend_name"], row["shots"]) == ("Simulator", "AerSimulator", 64)
    by_id = client.table("trevants").select("*").eq("id", rows[1]["id"]).execute().data
    assert by_id == [rows[1]]


def test_select_lists_columns_and_filters_combine(demo, finished_job):
    client, _ = demo
    rows = (client.table("trevants").select("id,status").eq("job_id", finished_job["job_id"])
            .eq("id", finished_job["execution_ids"][0]).execute().data)
    assert rows == [{"id": finished_job["execution_ids"][0], "status": "COMPLETED"}]


@pytest.mark.parametrize("table, column, key", [
    ("jobs", "id", "job_id"),
    ("trevants", "job_id", "job_id"),
    ("trevants", "id", "execution"),
])
def test_other_users_and_anonymous_callers_see_no_rows(emu, other, finished_job, table, column, key):
    value = finished_job["job_id"] if key == "job_id" else finished_job["execution_ids"][0]
    other_client, _ = other
    anonymous = create_client(emu.url, emu.key)
    for client in (other_client, anonymous):
        assert client.table(table).select("*").eq(column, value).execute().data == []


def test_expired_token_raises_jwt_expired(emu, finished_job):
    client = create_client(emu.url, emu.key)
    client.postgrest.auth(emu.issue_token(emu.demo_user, lifetime=-30))
    with pytest.raises(APIError) as caught:
        client.table("jobs").select("*").eq("id", finished_job["job_id"]).execute()
    assert (caught.value.code, caught.value.message) == ("PGRST303", "JWT expired")


@pytest.mark.parametrize("path, params, status, code", [
    ("/rest/v1/jobs", {"select": "*", "id": "eq.not-a-uuid"}, 400, "22P02"),
    ("/rest/v1/jobz", {"select": "*"}, 404, "PGRST205"),
    ("/rest/v1/jobs", {"select": "*", "colour": "eq.red"}, 400, "42703"),
    ("/rest/v1/jobs", {"select": "nope"}, 400, "42703"),
    ("/rest/v1/jobs", {"select": "*", "id": "like.abc"}, 400, "PGRST100"),
])
def test_bad_queries_answer_with_all_four_error_keys(emu, demo, path, params, status, code):
    _, session = demo
    response = requests.get(f"{emu.url}{path}", params=params,
                            headers={"apikey": emu.key, "Authorization": f"Bearer {session.access_token}"})
    assert response.status_code == status
    body = response.json()
    assert sorted(body) == ["code", "details", "hint", "message"] and body["code"] == code


def test_forged_token_is_refused(emu, finished_job):
    response = requests.get(f"{emu.url}/rest/v1/jobs", params={"id": f"eq.{finished_job['job_id']}"},
                            headers={"apikey": emu.key, "Authorization": "Bearer a.b.c"})
    assert response.status_code == 401 and response.json()["code"] == "PGRST301"


def test_single_object_answer_and_missing_row(demo, finished_job):
    client, _ = demo
    row = client.table("jobs").select("id").eq("id", finished_job["job_id"]).single().execute().data
    assert row == {"id": finished_job["job_id"]}
    with pytest.raises(APIError) as caught:
        client.table("jobs").select("*").eq("id", "00000000-0000-0000-0000-000000000000").single().execute()
    assert caught.value.code == "PGRST116"


def test_tables_cannot_be_written_by_clients(demo, finished_job):
    client, _ = demo
    with pytest.raises(APIError) as caught:
        client.table("jobs").update({"status": "COMPLETED"}).eq("id", finished_job["job_id"]).execute()
    assert caught.value.code == "42501"
