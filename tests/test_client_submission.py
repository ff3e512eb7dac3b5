"""Submitting a job: the request to /v1/jobs, its answers and errors, and `execute`."""

import warnings
from datetime import datetime, timezone
from unittest import mock

import pytest
import requests
import supabase
from qiskit import QuantumCircuit
from qiskit.circuit import Parameter

from fakes import API_URL, SYNC_TOKEN, USER_ID, FakeResponse, accepted, client, clock, http  # noqa: F401
from varnel_sdk.job import Job, JobData
from varnel_sdk.trevant import JobExecutionData
from varnel_sdk.varnel import MultipleExecutionJob, Varnel

CATALOGUE = {"simulator": ["AerSimulator"], "ibm": ["ibm_kyiv"]}
HEADERS = [("Content-Type", "application/json"), ("Authorization", "Bearer " + SYNC_TOKEN)]


def parameterised(*names):
    qc = QuantumCircuit(1, 1)
    for name in names:
        qc.rx(Parameter(name), 0)
    qc.measure(0, 0)
    return qc


@pytest.fixture
def service(http):
    http.answer("GET", "/v1/backends", FakeResponse(200, CATALOGUE))
    http.answer("POST", "/v1/jobs", accepted())
    return http


def posted(http):
    """The one POST of the test: (url, headers, body)."""
    posts = [c for c in http.calls if c[0] == "POST"]
    assert len(posts) == 1
    _, url, kwargs = posts[0]
    assert list(kwargs) == ["headers", "json"]
    return url, kwargs["headers"], kwargs["json"]


def failure(client, *args, **kwargs):
    """Runs _execute_circuit expecting the wrapped failure; returns the exception."""
    with pytest.raises(Exception) as info:
        client._execute_circuit(*args, **kwargs)
    assert type(info.value) is Exception
    assert info.value.__cause__ is not None and info.value.__context__ is info.value.__cause__
    return info.value


class TestRequest:
    def test_unparameterised_job(self, client, service):
        before = datetime.now(timezone.utc)
        job_data, executions = client._execute_circuit(parameterised(), None, 100, "ibm_kyiv")
        url, headers, body = posted(service)
        assert url == API_URL + "/v1/jobs"
        assert list(headers.items()) == HEADERS
        assert list(body) == ["qasm", "shots", "backend", "queued_at", "provider"]
        assert body["qasm"] == Varnel._compile_to_ir(parameterised())
        assert (body["shots"], body["backend"], body["provider"]) == (100, "ibm_kyiv", "ibm")
        sent_at = datetime.fromisoformat(body["queued_at"])
        assert sent_at.utcoffset().total_seconds() == 0 and body["queued_at"] == sent_at.isoformat()
        assert "+00:00" in body["queued_at"] and before <= sent_at

        assert type(job_data) is JobData
        assert vars(job_data)["_id"] == "job-1" and vars(job_data)["_user_id"] == USER_ID
        assert vars(job_data)["_status"].value == "PENDING" and vars(job_data)["_qasm"] == body["qasm"]
        (execution,) = executions
        assert type(execution) is JobExecutionData
        fields = vars(execution)
        assert (fields["_id"], fields["_job_id"], fields["_status"].value) == ("exec-1", "job-1", "PENDING")
        assert (fields["_shots"], fields["_backend_name"], fields["_provider"]) == (100, "ibm_kyiv", "ibm")
        assert fields["_parameters"] is None
        assert fields["_queued_at"] >= sent_at

    @pytest.mark.parametrize("parameters", [None, {}, []])
    def test_empty_parameters_send_none(self, client, service, parameters):
        _, executions = client._execute_circuit(parameterised(), parameters, 10, "AerSimulator")
        assert "parameters" not in posted(service)[2]
        assert len(executions) == 1 and vars(executions[0])["_parameters"] is None

    def test_one_dict_is_sent_as_a_one_element_list(self, client, service):
        values = {"theta": 0.5}
        _, executions = client._execute_circuit(parameterised("theta"), values, 10, "AerSimulator")
        body = posted(service)[2]
        assert list(body)[-1] == "parameters" and body["parameters"] == [values]
        assert vars(executions[0])["_parameters"] is values

    def test_one_execution_per_parameter_set(self, client, service):
        sets = [{"theta": 0.0}, {"theta": 1.0}, {"theta": 2.0}]
        service.answer("POST", "/v1/jobs", accepted(execution_ids=["e1", "e2", "e3"]))
        _, executions = client._execute_circuit(parameterised("theta"), sets, 10, "AerSimulator")
        assert posted(service)[2]["parameters"] is sets
        assert [(vars(e)["_id"], vars(e)["_parameters"]) for e in executions] == list(zip(["e1", "e2", "e3"], sets))

    def test_fewer_execution_ids_than_sets(self, client, service):
        sets = [{"theta": 0.0}, {"theta": 1.0}, {"theta": 2.0}]
        service.answer("POST", "/v1/jobs", accepted(execution_ids=["e1", "e2"]))
        with pytest.warns(RuntimeWarning) as record:
            _, executions = client._execute_circuit(parameterised("theta"), sets, 10, "AerSimulator")
        assert [str(w.message) for w in record] == ["Unable to parse all executions. Proceeding with 2 executions"]
        assert [vars(e)["_parameters"] for e in executions] == sets[:2]

    def test_more_execution_ids_than_sets(self, client, service):
        service.answer("POST", "/v1/jobs", accepted(execution_ids=["e1", "e2"]))
        error = failure(client, parameterised("theta"), {"theta": 1.0}, 10, "AerSimulator")
        assert str(error) == "Failed to execute circuit: list index out of range"
        assert isinstance(error.__cause__, IndexError)

    def test_multi_execution_options(self, client, service):
        options = MultipleExecutionJob("job-7", reset_status=0, update_job_on_completion=False)
        client._execute_circuit(parameterised(), {}, 10, "AerSimulator", options)
        body = posted(service)[2]
        assert list(body) == ["qasm", "shots", "backend", "queued_at", "provider", "job_id", "update_job",
                              "reset_status"]
        assert (body["job_id"], body["update_job"], body["reset_status"]) == ("job-7", False, 0)

    def test_multi_execution_with_parameters(self, client, service):
        client._execute_circuit(parameterised("a"), {"a": 1.0}, 10, "AerSimulator",
                                multi_execution=MultipleExecutionJob())
        body = posted(service)[2]
        assert list(body)[5:] == ["parameters", "job_id", "update_job", "reset_status"]
        assert body["job_id"] is None

    def test_unknown_backend_is_replaced_before_sending(self, client, service):
        with pytest.warns(FutureWarning, match="^Backend not supported. Defaulting to AerSimulator$"):
            client._execute_circuit(parameterised(), None, 10, "nowhere")
        body = posted(service)[2]
        assert (body["backend"], body["provider"]) == ("AerSimulator", "Simulator")

    def test_calls_in_order_through_overridable_methods(self, client, service):
        calls = []

        class Traced(Varnel):
            pass

        for name in ["_validate_backend", "_validate_supabase_session", "_compile_to_ir", "_get_user_id",
                     "_validate_parameters", "_get_bearer_token"]:
            original = getattr(Varnel, name)

            def traced(*args, _name=name, _original=original):
                calls.append(_name)
                return _original(*args) if _name != "_compile_to_ir" else Varnel._compile_to_ir(args[-1])

            setattr(Traced, name, traced)

        original_post = service.post
        service.post = lambda *a, **k: calls.append("post") or original_post(*a, **k)
        traced_client = Traced.__new__(Traced)
        traced_client.__dict__.update(vars(client))
        traced_client._execute_circuit(parameterised("a"), {"a": 1}, 10, "AerSimulator")
        assert calls == ["_validate_backend", "_validate_supabase_session", "_compile_to_ir", "_get_user_id",
                         "_validate_parameters", "_get_bearer_token", "_validate_supabase_session", "post"]


class TestRefusals:
    @pytest.mark.parametrize(
        "response, text",
        [
            (FakeResponse(401, {"error": "bad token"}), "Failed to queue job: bad token"),
            (FakeResponse(500, text="<html>Server Error</html>"), "Failed to queue job: <html>Server Error</html>"),
            (FakeResponse(400, {"detail": "x"}), "Failed to queue job: None"),
            (FakeResponse(400, ["not", "an", "object"]), 'Failed to queue job: ["not", "an", "object"]'),
            (FakeResponse(200, {"status": "queued"}), "Failed to queue job: Unspecified error authenticating request"),
            (FakeResponse(200, {"job_id": "j"}), "Failed to queue job: Unspecified error authenticating request"),
            (FakeResponse(200, {"status": "rejected", "message": "quota exceeded"}), "Failed to queue job: quota exceeded"),
            (FakeResponse(200, {"status": "rejected", "message": None}), "Failed to queue job: None"),
            (accepted(execution_ids=[]), "Failed to stage job execution."),
            (accepted(execution_ids=None), "Failed to stage job execution."),
            (FakeResponse(200, {"status": "accepted", "job_id": "j"}), "Failed to stage job execution."),
        ],
    )
    def test_answers_that_refuse_the_job(self, client, service, response, text):
        service.answer("POST", "/v1/jobs", response)
        error = failure(client, parameterised(), None, 10, "AerSimulator")
        assert str(error) == "Failed to execute circuit: " + text
        assert type(error.__cause__) is RuntimeError and str(error.__cause__) == text
        assert SYNC_TOKEN not in str(error)

    def test_success_status_with_a_body_that_is_not_json(self, client, service):
        service.answer("POST", "/v1/jobs", FakeResponse(200, text="accepted"))
        error = failure(client, parameterised(), None, 10, "AerSimulator")
        assert isinstance(error.__cause__, requests.exceptions.JSONDecodeError)
        assert str(error) == "Failed to execute circuit: " + str(error.__cause__)

    def test_network_errors_are_wrapped(self, client, service):
        service.answer("POST", "/v1/jobs", requests.ConnectionError("connection refused"))
        error = failure(client, parameterised(), None, 10, "AerSimulator")
        assert str(error) == "Failed to execute circuit: connection refused"

    def test_functions_error(self, client, service):
        cause = supabase.FunctionsError("edge function failed", "FunctionsHttpError", 500)
        service.answer("POST", "/v1/jobs", cause)
        error = failure(client, parameterised(), None, 10, "AerSimulator")
        assert str(error) == "Failed to store circuit execution: edge function failed"
        assert error.__cause__ is cause

    def test_base_exceptions_pass_through(self, client, service):
        service.answer("POST", "/v1/jobs", KeyboardInterrupt())
        with pytest.raises(KeyboardInterrupt):
            client._execute_circuit(parameterised(), None, 10, "AerSimulator")

    @pytest.mark.parametrize(
        "options, parameters, cause_type, text",
        [
            (True, {}, TypeError, "iterative_execution must be of type IterativeExecution"),
            ("job-1", {}, TypeError, "iterative_execution must be of type IterativeExecution"),
            (MultipleExecutionJob(), None, ValueError,
             "Jobs requiring multiple executions must submit parameters as a single dictionary for the current "
             "execution"),
            (MultipleExecutionJob(), [{"a": 1}], ValueError,
             "Jobs requiring multiple executions must submit parameters as a single dictionary for the current "
             "execution"),
        ],
    )
    def test_bad_options(self, client, service, options, parameters, cause_type, text):
        error = failure(client, parameterised("a"), parameters, 10, "AerSimulator", options)
        assert str(error) == "Failed to execute circuit: " + text
        assert type(error.__cause__) is cause_type
        assert not [c for c in service.calls if c[0] == "POST"]

    def test_falsy_options_are_ignored(self, client, service):
        client._execute_circuit(parameterised(), None, 10, "AerSimulator", 0)
        assert "job_id" not in posted(service)[2]

    def test_parameter_errors_are_wrapped(self, client, service):
        sets = type("Sets", (list,), {})([{"a": 1.0}])
        error = failure(client, parameterised("a"), sets, 10, "AerSimulator")
        assert str(error) == ("Failed to execute circuit: Argument 'parameter_set' has incorrect type "
                              "(expected list, got Sets)")
        error = failure(client, parameterised("a", "b"), {"a": 1.0}, 10, "AerSimulator")
        assert str(error) == ("Failed to execute circuit: The number of parameters in the circuit (2) was not "
                              "equal to the number of parameters provided in {'a': 1.0}")

    def test_session_errors_are_wrapped(self, client, service):
        client._supabase.auth.current = None
        error = failure(client, parameterised(), None, 10, "AerSimulator")
        assert isinstance(error.__cause__, AttributeError)
        assert str(error).startswith("Failed to execute circuit: 'NoneType' object has no attribute")

    @pytest.mark.parametrize(
        "pair, text",
        [
            (("a", "b", "c"), "too many values to unpack (expected 2)"),
            (("a",), "not enough values to unpack (expected 2, got 1)"),
            ((5, "custom"), "Expected str, got int"),
        ],
    )
    def test_validated_pair_is_checked(self, client, service, pair, text):
        class Odd(Varnel):
            def _validate_backend(self, backend):
                return pair

        odd = Odd.__new__(Odd)
        odd.__dict__.update(vars(client))
        assert str(failure(odd, parameterised(), None, 10, "x")) == "Failed to execute circuit: " + text

    @pytest.mark.parametrize(
        "args, message",
        [
            ((None, True, "AerSimulator"), "Argument 'shots' has incorrect type (expected int, got bool)"),
            ((None, 10.0, "AerSimulator"), "Argument 'shots' has incorrect type (expected int, got float)"),
            ((None, 10, None), "Argument 'backend' has incorrect type (expected str, got NoneType)"),
        ],
    )
    def test_argument_types_are_not_wrapped(self, client, service, args, message):
        with pytest.raises(TypeError) as info:
            client._execute_circuit(parameterised(), *args)
        assert str(info.value) == message
        assert service.calls == []

    def test_arity_error(self, client):
        with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'backend'$"):
            client._execute_circuit(parameterised(), None, 10)


class TestNoProvider:
    """With an empty catalogue no provider is known: the job is refused before it is sent,
    rather than queued with a null provider whose records could not then be built."""

    @pytest.mark.parametrize("catalogue", [{}, None])
    def test_refused_before_sending(self, client, http, catalogue):
        http.answer("GET", "/v1/backends", FakeResponse(200, catalogue, text="null" if catalogue is None else None))
        http.answer("POST", "/v1/jobs", accepted())
        with pytest.warns(FutureWarning, match="^Failed to fetch supported backends so unable to validate ibm_kyiv$"):
            error = failure(client, parameterised(), None, 10, "ibm_kyiv")
        assert str(error) == "Failed to execute circuit: Failed to validate backend"
        assert type(error.__cause__) is RuntimeError
        assert [c[0] for c in http.calls] == ["GET"]

    def test_through_execute(self, client, http):
        http.answer("GET", "/v1/backends", FakeResponse(200, {}))
        with pytest.warns(FutureWarning):
            with pytest.raises(Exception, match="^Failed to execute circuit: Failed to validate backend$"):
                client.execute(parameterised(), backend="ibm_kyiv")
        assert [c[0] for c in http.calls] == ["GET"]


class TestExecute:
    def test_defaults(self, client, service):
        job = client.execute(parameterised())
        assert type(job) is Job
        assert job.job_id == "job-1" and job._varnel_client is client
        body = posted(service)[2]
        assert (body["shots"], body["backend"], body["provider"]) == (1024, "AerSimulator", "Simulator")
        # The default backend needs no catalogue.
        assert [c[0] for c in service.calls] == ["POST"]

    def test_passes_four_arguments_to_the_request(self, client):
        seen = []

        class Mine(Varnel):
            def _execute_circuit(self, *args):
                seen.append(args)
                return JobData({"id": "j9", "status": "PENDING"}), []

        mine = Mine.__new__(Mine)
        qc = parameterised("a")
        job = mine.execute(qc, [{"a": 1}], 5, "ibm_kyiv")
        assert seen == [(qc, [{"a": 1}], 5, "ibm_kyiv")]
        assert job.job_id == "j9" and job._varnel_client is mine

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"shots": True}, "Argument 'shots' has incorrect type (expected int, got bool)"),
            ({"backend": b"x"}, "Argument 'backend' has incorrect type (expected str, got bytes)"),
            ({"circuit": "OPENQASM 3.0;"}, "'circuit' must be of type QuantumCircuit"),
            ({"parameters": ({"a": 1.0},)}, "If provided, 'parameters' must be of type dict, or list[dict]"),
            ({"parameters": 1.0}, "If provided, 'parameters' must be of type dict, or list[dict]"),
            ({"parameters": [None]}, "If provided as a list, 'parameters' must be a list of dicts with string keys "
                                     "and float values."),
            ({"parameters": [{"a": "1"}]}, "If provided as a list, 'parameters' must be a list of dicts with string "
                                           "keys and float values."),
            ({"parameters": [{1: 1.0}]}, "If provided as a list, 'parameters' must be a list of dicts with string "
                                         "keys and float values."),
            ({"parameters": [{"a": 1.0}, {"a": None}]}, "If provided as a list, 'parameters' must be a list of "
                                                        "dicts with string keys and float values."),
            # The argument tests come first.
            ({"circuit": None, "shots": "many"}, "Argument 'shots' has incorrect type (expected int, got str)"),
        ],
    )
    def test_refused_arguments(self, client, service, kwargs, message):
        args = {"circuit": parameterised("a"), "parameters": None}
        args.update(kwargs)
        with pytest.raises(TypeError) as info:
            client.execute(**args)
        assert str(info.value) == message
        assert service.calls == []

    def test_numbers_of_every_kind_pass(self, client, service):
        from decimal import Decimal
        from fractions import Fraction

        service.answer("POST", "/v1/jobs", accepted(execution_ids=["e1", "e2"]))
        sets = [{"a": 1, "b": True}, {"a": Fraction(1, 2), "b": Decimal("0.5")}]
        client.execute(parameterised("a", "b"), sets)
        assert posted(service)[2]["parameters"] is sets

    def test_empty_list_submits_an_unparameterised_job(self, client, service):
        client.execute(parameterised(), [])
        assert "parameters" not in posted(service)[2]

    def test_single_dict_is_checked_later(self, client, service):
        with pytest.raises(Exception) as info:
            client.execute(parameterised("a"), {1: "x"})
        assert str(info.value) == ("Failed to execute circuit: The number of parameters in the circuit (1) was "
                                   "not equal to the number of parameters provided in {1: 'x'}")

    def test_submission_errors_reach_the_caller_unchanged(self, client, service):
        service.answer("POST", "/v1/jobs", FakeResponse(401, {"error": "bad token"}))
        with pytest.raises(Exception) as info:
            client.execute(parameterised())
        assert type(info.value) is Exception
        assert str(info.value) == "Failed to execute circuit: Failed to queue job: bad token"


class TestModuleGlobalsAreLateBound:
    def test_patched_requests_is_used(self, client):
        fake = mock.Mock()
        fake.post.return_value = accepted(job_id="patched")
        with mock.patch("varnel_sdk.varnel.requests", fake):
            job = client.execute(parameterised())
        assert job.job_id == "patched"
        assert fake.post.call_args.args == (API_URL + "/v1/jobs",)

    def test_patched_record_type_is_used(self, client, service):
        built = []

        def recording(row):
            built.append(row)
            return JobData(row)

        with mock.patch("varnel_sdk.varnel.JobData", recording):
            client.execute(parameterised())
        assert built == [{"id": "job-1", "user_id": USER_ID, "status": "PENDING",
                          "qasm": Varnel._compile_to_ir(parameterised())}]
        assert list(built[0]) == ["id", "user_id", "status", "qasm"]

    def test_patched_options_class_is_checked_against(self, client, service):
        class Other:
            override_job_id, update_job_on_completion, reset_status = "j", True, True

        with mock.patch("varnel_sdk.varnel.MultipleExecutionJob", Other):
            client._execute_circuit(parameterised(), {}, 10, "AerSimulator", Other())
        assert posted(service)[2]["job_id"] == "j"

    def test_no_warnings_on_the_plain_path(self, client, service):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            client.execute(parameterised())
