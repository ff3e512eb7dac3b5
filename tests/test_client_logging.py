"""DEBUG records of the client: one per REST API request and one per table read, none with a secret."""

import logging
import re

import pytest
import requests

from fakes import SYNC_TOKEN, FakeResponse, accepted, bell, client, clock, http  # noqa: F401
from varnel_sdk.job import Job, JobData

LOGGER = "varnel_sdk.varnel"
MS = r"\d+\.\d ms"


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="varnel_sdk")

    def ours():
        return [r for r in caplog.records if r.name == LOGGER]
    return ours


@pytest.fixture
def service(http, client):
    http.answer("GET", "/v1/backends", FakeResponse(200, {"simulator": ["AerSimulator"], "ibm": ["ibm_kyiv"]}))
    http.answer("GET", "/v1/backends/statistics", FakeResponse(404, {"error": "unknown"}))
    http.answer("POST", "/v1/jobs", accepted())
    client._supabase.rows = {"jobs": [{"id": "job-1", "status": "FAILED", "created_at": "2026-01-01T00:00:00+00:00"}],
                             "trevants": []}
    return http


def test_each_request_and_each_read_gets_one_record(client, service, records):
    client.list_backends()
    client.get_backend_stats("ibm_kyiv")
    job = client.execute(bell(), shots=10, backend="ibm_kyiv")
    job.get_executions()
    client.job("job-1")
    client.jobs(limit=5, status="FAILED")
    messages = [r.getMessage() for r in records()]
    expected = [
        rf"HTTP GET /v1/backends -> 200 in {MS}",        # the catalogue, for get_backend_stats
        rf"HTTP GET /v1/backends -> 200 in {MS}",
        rf"HTTP GET /v1/backends/statistics -> 404 in {MS}",
        rf"HTTP GET /v1/backends -> 200 in {MS}",        # the catalogue, for execute
        rf"HTTP POST /v1/jobs -> 200 in {MS}",
        rf"read trevants \(job_id = job-1\): 0 rows in {MS}",
        rf"read jobs \(id = job-1\): 1 rows in {MS}",
        rf"read jobs \(newest 5, status = FAILED\): 1 rows in {MS}",
    ]
    assert len(messages) == len(expected), messages
    for message, pattern in zip(messages, expected):
        assert re.fullmatch(pattern, message), message
    assert {r.levelno for r in records()} == {logging.DEBUG}


def test_failures_are_logged_by_their_type_only(client, service, records):
    service.answer("GET", "/v1/backends", requests.ConnectionError("Bearer " + SYNC_TOKEN))
    with pytest.raises(requests.ConnectionError):
        client.list_backends()
    client._supabase.rows["jobs"] = RuntimeError("no table for token " + SYNC_TOKEN)
    with pytest.raises(RuntimeError):
        client._get_job(Job(JobData({"id": "job-1", "status": "PENDING"}), client))
    messages = [r.getMessage() for r in records()]
    assert re.fullmatch(rf"HTTP GET /v1/backends failed after {MS}: ConnectionError", messages[0])
    assert re.fullmatch(rf"read jobs \(id = job-1\) failed after {MS}: RuntimeError", messages[1])


def test_no_record_carries_a_secret(client, service, records):
    client.list_backends()
    client.execute(bell(), shots=10)
    client.jobs()
    assert records()
    for record in records():
        text = record.getMessage() + repr(record.args)
        for secret in (SYNC_TOKEN, "Bearer", "Authorization"):
            assert secret not in text

