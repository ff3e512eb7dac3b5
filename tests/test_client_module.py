"""Module varnel_sdk.varnel as loaded: its names, constants, classes and their signatures."""

import inspect
import subprocess
import sys
from unittest import mock

import pytest

from fakes import API_URL, SYNC_TOKEN, FakeAuth, FakeSupabase, client, clock, http  # noqa: F401
from varnel_sdk import varnel
from varnel_sdk.varnel import MultipleExecutionJob, Varnel

LOAD_ORDER = [
    "requests", "warnings", "time", "asyncio", "getpass",
    "datetime", "timezone",
    "Any", "Callable", "Union", "Optional",
    "create_client", "Client", "acreate_client", "AClient", "FunctionsError",
    "QuantumCircuit",
    "numbers",
    "Job", "JobData", "JobStatus",
    "JobExecution", "JobExecutionData", "JobExecutionStatus",
    "JOB_TABLE", "TREVANT_TABLE", "SUPPORTED_PROVIDERS",
    "MultipleExecutionJob", "Varnel",
]

METHOD_ORDER = [
    "__init__", "_compile_to_ir", "_get_user_id", "_validate_supabase_session",
    "_validate_realtime_session", "_validate_parameters", "_validate_backend", "_get_bearer_token",
    "_execute_circuit", "_await_job_completion", "_await_execution_completion",
    "_get_job", "_get_trevants", "_get_execution", "execute", "iterative_execute",
    "list_backends", "get_backend_stats",
]


def test_names_are_bound_in_load_order():
    bound = [name for name in vars(varnel) if name in LOAD_ORDER]
    assert bound == LOAD_ORDER


def test_bound_names_are_the_real_objects():
    import asyncio, datetime, numbers, typing  # noqa: E401
    import qiskit
    import requests
    import supabase

    from varnel_sdk import job, trevant

    assert varnel.requests is requests and varnel.asyncio is asyncio and varnel.numbers is numbers
    assert varnel.datetime is datetime.datetime and varnel.timezone is datetime.timezone
    assert varnel.Optional is typing.Optional and varnel.Callable is typing.Callable
    assert varnel.create_client is supabase.create_client and varnel.AClient is supabase.AClient
    assert varnel.FunctionsError is supabase.FunctionsError
    assert varnel.QuantumCircuit is qiskit.QuantumCircuit
    assert (varnel.Job, varnel.JobData, varnel.JobStatus) == (job.Job, job.JobData, job.JobStatus)
    assert varnel.JobExecution is trevant.JobExecution
    assert varnel.JobExecutionData is trevant.JobExecutionData
    assert varnel.JobExecutionStatus is trevant.JobExecutionStatus


def test_constants():
    assert varnel.JOB_TABLE == "jobs"
    assert varnel.TREVANT_TABLE == "trevants"
    assert varnel.SUPPORTED_PROVIDERS == ["simulator", "ibm", "rigetti", "ionq", "quera", "iqm", "custom"]


def test_connection_settings():
    assert varnel._SUPABASE_URL.startswith("https://") and varnel._SUPABASE_URL.endswith(".supabase.co")
    assert varnel._SUPABASE_KEY == "sb_publishable_Gb3RiTb9Cs3LjH2aEw2OlG4vZs1DkC5"
    assert len(varnel._SUPABASE_KEY) == 46
    assert varnel._API_URL.startswith("https://") and not varnel._API_URL.endswith("/")


@pytest.mark.parametrize("blocked", ["requests", "qiskit", "varnel_sdk.job", "varnel_sdk.trevant"])
def test_a_missing_dependency_fails_the_import(blocked):
    code = (
        "import sys\n"
        f"sys.modules[{blocked!r}] = None\n"
        "try:\n"
        "    import varnel_sdk.varnel\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e.__cause__ is None, e)\n"
        "else:\n"
        "    print('imported')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    # The interpreter's own error for the blocked module, not a wrapper around it.
    assert out == f"ModuleNotFoundError True import of {blocked} halted; None in sys.modules\n"


def test_class_body():
    assert Varnel.__bases__ == (object,)
    assert Varnel.__doc__ == "Client for interacting with the Varnel quantum computing platform."
    assert Varnel.__module__ == "varnel_sdk.varnel"
    assert (Varnel.default_backend, Varnel.default_provider) == ("AerSimulator", "Simulator")
    assert type(Varnel.poll_interval) is float and Varnel.poll_interval == 1.0
    assert type(Varnel.max_poll_interval) is float and Varnel.max_poll_interval == 5.0
    members = list(vars(Varnel))
    assert members[:6] == ["__module__", "__doc__", "default_backend", "default_provider",
                           "poll_interval", "max_poll_interval"]
    assert [m for m in members if m in METHOD_ORDER] == METHOD_ORDER
    assert isinstance(vars(Varnel)["_compile_to_ir"], staticmethod)


SIGNATURES = {
    "__init__": "(self, email: 'Optional[str]' = None, password: 'Optional[str]' = None)",
    "_compile_to_ir": "(circuit: 'QuantumCircuit') -> 'str'",
    "_get_user_id": "(self) -> 'str'",
    "_validate_supabase_session": "(self) -> 'None'",
    "_validate_realtime_session": "(self) -> 'None'",
    "_validate_parameters": "(self, circuit: 'QuantumCircuit', "
                            "parameter_set: 'list[Optional[dict[str, float]]]') -> 'None'",
    "_validate_backend": "(self, backend: 'str') -> 'tuple[str, str]'",
    "_get_bearer_token": "(self) -> 'str'",
    "_execute_circuit": "(self, circuit: 'QuantumCircuit', "
                        "parameters: 'Optional[Union[dict[str, float], list[dict[str, float]]]]', "
                        "shots: 'int', backend: 'str', multi_execution: 'Optional[MultipleExecutionJob]' = None)"
                        " -> 'tuple[JobData, list[JobExecutionData]]'",
    "_await_job_completion": "(self, job: 'Job', timeout: 'float' = 10000.0) -> 'Optional[JobData]'",
    "_await_execution_completion": "(self, execution: 'JobExecution', timeout: 'float' = 10000.0)"
                                   " -> 'Optional[JobExecutionData]'",
    "_get_job": "(self, job: 'Job') -> 'JobData'",
    "_get_trevants": "(self, job: 'Job') -> 'list[JobExecution]'",
    "_get_execution": "(self, execution: 'JobExecution') -> 'JobExecutionData'",
    "execute": "(self, circuit: 'QuantumCircuit', "
               "parameters: 'Optional[Union[dict[str, float], list[dict[str, float]]]]' = None, "
               "shots: 'int' = 1024, backend: 'str' = 'AerSimulator') -> 'Job'",
    "iterative_execute": "(self, circuit: 'QuantumCircuit', "
                         "parameter_update_fn: 'Callable[[dict[str, int]], dict[str, float]]', "
                         "initial_parameters: 'dict[str, float]', num_iterations: 'int' = 10, "
                         "shots: 'int' = 1024, backend: 'str' = 'AerSimulator', timeout: 'float' = 10000.0)"
                         " -> 'Job'",
    "list_backends": "(self, provider: 'str' = 'all') -> 'Optional[Union[dict[str, list[str]], list[str]]]'",
    "get_backend_stats": "(self, backend_name: 'str') -> 'Optional[dict[str, Any]]'",
}


@pytest.mark.parametrize("name", METHOD_ORDER)
def test_method_signatures(name):
    method = getattr(Varnel, name)
    assert str(inspect.signature(method)) == SIGNATURES[name]
    assert method.__qualname__ == f"Varnel.{name}"
    assert all(isinstance(v, str) for v in method.__annotations__.values())
    coroutines = {"_validate_realtime_session", "_await_job_completion", "_await_execution_completion",
                  "iterative_execute"}
    assert inspect.iscoroutinefunction(method) == (name in coroutines)


def test_constructor_signature_through_the_class():
    assert str(inspect.signature(Varnel)) == "(email: 'Optional[str]' = None, password: 'Optional[str]' = None)"


def test_retrieval_docstrings():
    assert inspect.getdoc(Varnel._get_job) == (
        "Retrieves the job metadata.\n\nArgs:\n    job (Job): The job to retrieve data for.\n\n"
        "Returns:\n    JobData: JobData object with the job metadata."
    )
    assert inspect.getdoc(Varnel._get_trevants) == (
        "Retrieves the results of all executions associated with a job.\n\nArgs:\n"
        "    job (Job): The job to retrieve executions for.\n\n"
        "Returns:\n    list[JobExecution]: List of JobExecution objects for the job."
    )
    assert inspect.getdoc(Varnel._get_execution) == (
        "Retrieves the metadata of a specific job execution.\n\nArgs:\n"
        "    execution (JobExecution): The execution to retrieve data for.\n\n"
        "Returns:\n    JobExecutionData: JobExecutionData object with the execution metadata."
    )


def test_backend_defaults_are_captured_when_the_class_is_made():
    with mock.patch.object(Varnel, "default_backend", "OtherBackend"):
        assert inspect.signature(Varnel.execute).parameters["backend"].default == "AerSimulator"
        assert inspect.signature(Varnel.iterative_execute).parameters["backend"].default == "AerSimulator"


class TestMultipleExecutionJob:
    def test_class(self):
        assert MultipleExecutionJob.__bases__ == (object,)
        assert MultipleExecutionJob.__doc__ is None
        assert MultipleExecutionJob.__annotations__ == {
            "override_job_id": "Optional[str]", "reset_status": "bool", "update_job_on_completion": "bool"}
        for name in MultipleExecutionJob.__annotations__:
            assert name not in vars(MultipleExecutionJob)
        assert str(inspect.signature(MultipleExecutionJob)) == (
            "(override_job_id: 'Optional[str]' = None, reset_status: 'bool' = True, "
            "update_job_on_completion: 'bool' = True)")

    def test_defaults_and_stored_values(self):
        options = MultipleExecutionJob()
        assert vars(options) == {"override_job_id": None, "reset_status": True, "update_job_on_completion": True}
        assert list(vars(MultipleExecutionJob("job-9", 0, "yes"))) == [
            "override_job_id", "reset_status", "update_job_on_completion"]
        unconverted = MultipleExecutionJob(override_job_id="job-9", reset_status=0, update_job_on_completion="yes")
        assert unconverted.reset_status == 0 and type(unconverted.reset_status) is int
        assert unconverted.update_job_on_completion == "yes"

    @pytest.mark.parametrize("value, type_name", [(5, "int"), (b"job", "bytes")])
    def test_override_job_id_must_be_a_str(self, value, type_name):
        with pytest.raises(TypeError) as info:
            MultipleExecutionJob(value)
        assert str(info.value) == (
            f"Argument 'override_job_id' has incorrect type (expected str, got {type_name})")


class TestRepr:
    def test_blank_instance(self):
        assert repr(Varnel.__new__(Varnel)) == "<Varnel api_url=None signed_in=False>"

    def test_signed_in_client_makes_no_call_and_shows_no_token(self, client):
        # Any auth call would show up in the fake's call list.
        text = repr(client)
        assert text == f"<Varnel api_url={API_URL!r} signed_in=True>"
        assert client._supabase.auth.calls == []
        assert SYNC_TOKEN not in text

    def test_subclass_name(self):
        class Mine(Varnel):
            pass

        assert repr(Mine.__new__(Mine)).startswith("<Mine ")


class TestCoroutineMethodsCheckWhenCalled:
    """The coroutine methods test their arguments when called, before any coroutine exists."""

    def test_timeout_is_converted_when_called(self, client):
        with pytest.raises(TypeError, match="must be real number, not str"):
            client._await_job_completion(object(), "soon")
        with pytest.raises(TypeError, match="must be real number, not str"):
            client._await_execution_completion(object(), "soon")

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"timeout": "x"}, "must be real number, not str"),
            ({"initial_parameters": None}, "Argument 'initial_parameters' has incorrect type (expected dict, got NoneType)"),
            ({"initial_parameters": type("D", (dict,), {})()},
             "Argument 'initial_parameters' has incorrect type (expected dict, got D)"),
            ({"num_iterations": 2.0}, "Argument 'num_iterations' has incorrect type (expected int, got float)"),
            ({"shots": True}, "Argument 'shots' has incorrect type (expected int, got bool)"),
            ({"backend": None}, "Argument 'backend' has incorrect type (expected str, got NoneType)"),
            # The timeout is converted before the exact-type tests run.
            ({"timeout": "x", "initial_parameters": None}, "must be real number, not str"),
        ],
    )
    def test_iterative_execute_arguments(self, client, kwargs, message):
        args = {"circuit": None, "parameter_update_fn": None, "initial_parameters": {}}
        args.update(kwargs)
        with pytest.raises(TypeError) as info:
            client.iterative_execute(**args)
        assert message in str(info.value)
