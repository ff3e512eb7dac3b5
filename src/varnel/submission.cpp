// submission.cpp: the job request to the REST API and the public `execute` entry point.
#include "client.h"

namespace varnel {

namespace {

/// The current UTC time as ISO 8601 text, the form the service and the records read back.
nb::object utc_now_iso(nb::handle d) {
    // Passing timezone.utc makes the text carry its UTC offset. It is called twice: once for the
    // payload's queued_at, and again after the service answers for the execution records.
    return vrt::global(d, "datetime").attr("now")(vrt::global(d, "timezone").attr("utc")).attr("isoformat")();
}

/// Everything between the argument tests and the records; its exceptions are
/// wrapped by the caller.
nb::object submit(nb::handle d, nb::handle self, nb::handle circuit, nb::handle parameters,
                  nb::handle shots, nb::handle requested_backend, nb::handle multi_execution) {
    // _validate_backend returns a (backend, provider) pair. The backend name it returns, not the
    // one requested, goes into the payload and the records, and it must be a str.
    auto [backend, provider] = unpack_pair(self.attr("_validate_backend")(requested_backend));
    backend = vrt::check_return(std::move(backend), &PyUnicode_Type);
    // Without a provider the service may accept the job, but the execution
    // records cannot be built from its answer, leaving the caller an error for
    // a job that runs and no handle to it. Refuse before anything is sent.
    if (!truthy(provider)) vrt::raise(PyExc_RuntimeError, "Failed to validate backend");

    // A None or otherwise falsy multi_execution skips both checks below and adds no job_id,
    // update_job or reset_status to the payload.
    const bool multi = truthy(multi_execution);
    if (multi && !nb::isinstance(multi_execution, vrt::global(d, "MultipleExecutionJob")))
        vrt::raise(PyExc_TypeError, "iterative_execution must be of type IterativeExecution");
    // A multi-execution job sends one parameter set, so a list of sets is refused here. The dict
    // is wrapped into a one-element list further down.
    if (multi && !PyDict_Check(parameters.ptr()))
        vrt::raise(PyExc_ValueError,
                   "Jobs requiring multiple executions must submit parameters as a single dictionary "
                   "for the current execution");

    // The session is checked before compiling and looking up the user. rest_headers checks it
    // again through _get_bearer_token just before the request.
    self.attr("_validate_supabase_session")();
    nb::object qasm = self.attr("_compile_to_ir")(circuit);
    nb::object user_id = self.attr("_get_user_id")();

    nb::dict payload;
    payload["qasm"] = qasm;
    payload["shots"] = shots;
    payload["backend"] = backend;
    payload["queued_at"] = utc_now_iso(d);
    payload["provider"] = provider;
    // Without parameters, one execution is expected. With them, one is expected per set: a list of
    // three dicts gives 3, and a single dict gives 1.
    size_t expected_executions = 1;

    // None, an empty dict and an empty list all count as no parameters. The payload then has no
    // "parameters" key, and the execution rows get none.
    const bool with_parameters = truthy(parameters);
    nb::object param_sets;
    if (with_parameters) {
        // The payload always carries a list of sets. A list is sent as given, and a single dict is
        // wrapped.
        if (PyList_Check(parameters.ptr())) {
            param_sets = nb::borrow(parameters);
        } else {
            nb::list single;
            single.append(parameters);
            param_sets = single;
        }
        self.attr("_validate_parameters")(circuit, param_sets);
        payload["parameters"] = param_sets;
        expected_executions = nb::len(param_sets);
    }
    if (multi) {
        payload["job_id"] = multi_execution.attr("override_job_id");
        payload["update_job"] = multi_execution.attr("update_job_on_completion");
        payload["reset_status"] = multi_execution.attr("reset_status");
    }

    nb::dict headers = rest_headers(self);
    nb::str url = rest_url(self, "/v1/jobs");
    // logged_request runs the POST inside its DEBUG record, which names "HTTP POST /v1/jobs" and
    // the response's status_code.
    nb::object response = logged_request(d, "POST", "/v1/jobs", [&]() -> nb::object {
        return vrt::global(d, "requests").attr("post")(url, nb::arg("headers") = headers, nb::arg("json") = payload);
    });

    // A failed response takes its message from the JSON "error" key. If parsing or .get raises an
    // Exception, for example on a non-JSON body, the raw text is used instead. Anything that is
    // not an Exception propagates untouched.
    if (!truthy(response.attr("ok"))) {
        nb::object error = nb::none();
        try {
            error = response.attr("json")().attr("get")("error");
        } catch (nb::python_error &e) {
            if (!vrt::is_exception(e)) throw;
            // An error page that is not JSON still says what went wrong.
            error = response.attr("text");
        }
        vrt::raise(PyExc_RuntimeError, "Failed to queue job: " + vrt::text(error));
    }

    // Taken after the service answered, so the execution records carry this time, not the
    // payload's queued_at.
    nb::object queued_at = utc_now_iso(d);
    nb::object resp_json = response.attr("json")();
    // A missing "status" reads as "" and is refused, just like any value other than "accepted".
    if (resp_json.attr("get")("status", "").not_equal(nb::str("accepted")))
        vrt::raise(PyExc_RuntimeError,
                   "Failed to queue job: " +
                       vrt::text(resp_json.attr("get")("message", "Unspecified error authenticating request")));

    nb::object job_id = resp_json.attr("get")("job_id");
    nb::object execution_ids = resp_json.attr("get")("execution_ids");
    // A missing or empty id list stops the job. Fewer ids than expected only warns, for example 2
    // ids for 3 sets, and records are built for the 2 received.
    if (!truthy(execution_ids)) vrt::raise(PyExc_RuntimeError, "Failed to stage job execution.");
    const size_t received = nb::len(execution_ids);
    if (received < expected_executions)
        vrt::warn(d, "Unable to parse all executions. Proceeding with " + std::to_string(received) + " executions",
                  PyExc_RuntimeWarning);

    // The job record is built locally with only these four fields and a PENDING status. Nothing is
    // read back from the table.
    nb::dict job_row;
    job_row["id"] = job_id;
    job_row["user_id"] = user_id;
    job_row["status"] = "PENDING";
    job_row["qasm"] = qasm;
    nb::object job_data = vrt::global(d, "JobData")(job_row);

    nb::list executions;
    for (size_t i = 0; i < received; ++i) {
        nb::dict row;
        row["id"] = execution_ids[nb::int_(i)];
        row["job_id"] = job_id;
        row["status"] = "PENDING";
        row["shots"] = shots;
        row["backend_name"] = backend;
        row["provider"] = provider;
        row["queued_at"] = queued_at;
        // Sets and execution ids are paired by position: set i goes with id i.
        if (with_parameters) row["parameters"] = param_sets[nb::int_(i)];
        executions.append(vrt::global(d, "JobExecutionData")(row));
    }
    return nb::make_tuple(job_data, executions);
}

}  // namespace

FunctionDef execute_circuit_def(nb::handle d) {
    return {.name = "_execute_circuit",
            .params = {{"self"},
             {"circuit", "QuantumCircuit"},
             {"parameters", "Optional[Union[dict[str, float], list[dict[str, float]]]]"},
             {"shots", "int"},
             {"backend", "str"},
             {"multi_execution", "Optional[MultipleExecutionJob]", nb::none()}},
            .returns = "tuple[JobData, list[JobExecutionData]]",
            .body = [d](Args a) -> nb::object {
                // Only shots and backend are type-checked here. The parameter and multi_execution
                // checks run inside submit.
                check_args({{a[3], "shots", &PyLong_Type}, {a[4], "backend", &PyUnicode_Type}});
                try {
                    return submit(d, a[0], a[1], a[2], a[3], a[4], a[5]);
                } catch (nb::python_error &e) {
                    // FunctionsError is tested first and reported through its message attribute.
                    // Any other Exception is wrapped with its own text. In both cases the original
                    // is chained as the cause.
                    if (e.matches(vrt::global(d, "FunctionsError")))
                        vrt::raise_from(e, PyExc_Exception,
                                        "Failed to store circuit execution: " + vrt::text(e.value().attr("message")));
                    if (!vrt::is_exception(e)) throw;
                    vrt::raise_from(e, PyExc_Exception, "Failed to execute circuit: " + vrt::text(e.value()));
                }
            }};
}

namespace {

/// A list of parameter sets must hold dicts of str keys and number values.
bool well_formed_sets(nb::handle d, nb::handle sets) {
    // numbers.Number admits ints, floats and any other registered number type, not only float.
    nb::object number = vrt::global(d, "numbers").attr("Number");
    for (nb::handle set : sets) {
        // Stops at the first non-dict set or bad pair. An empty list passes here and then counts
        // as no parameters in submit.
        if (!PyDict_Check(set.ptr())) return false;
        for (nb::handle item : set.attr("items")()) {
            auto [key, value] = unpack_pair(item);
            if (!PyUnicode_Check(key.ptr()) || !nb::isinstance(value, number)) return false;
        }
    }
    return true;
}

}  // namespace

FunctionDef execute_def(nb::handle d, nb::handle default_backend) {
    return {.name = "execute",
            .doc = "Queues a circuit for execution, once per parameter set, and returns its job at once.\n\n"
                   "Args:\n"
                   "    circuit (QuantumCircuit): The circuit to run.\n"
                   "    parameters (dict[str, float] | list[dict[str, float]] | None): One parameter set, or a\n"
                   "        list of them (one execution each).\n"
                   "    shots (int): Shots per execution.\n"
                   "    backend (str): Name of the backend to run on.\n\n"
                   "Returns:\n"
                   "    Job: Handle of the queued job.",
            .params = {{"self"},
             {"circuit", "QuantumCircuit"},
             {"parameters", "Optional[Union[dict[str, float], list[dict[str, float]]]]", nb::none()},
             {"shots", "int", nb::int_(1024)},
             {"backend", "str", nb::borrow(default_backend)}},
            .returns = "Job",
            .body = [d](Args a) -> nb::object {
                nb::handle self = a[0], circuit = a[1], parameters = a[2];
                check_args({{a[3], "shots", &PyLong_Type}, {a[4], "backend", &PyUnicode_Type}});
                // The checks run in order: shots and backend types, circuit, parameter type, then
                // list contents. A single dict's keys and values are left to _validate_parameters
                // in submit.
                if (!nb::isinstance(circuit, vrt::global(d, "QuantumCircuit")))
                    vrt::raise(PyExc_TypeError, "'circuit' must be of type QuantumCircuit");
                if (!parameters.is_none() && !PyDict_Check(parameters.ptr()) && !PyList_Check(parameters.ptr()))
                    vrt::raise(PyExc_TypeError, "If provided, 'parameters' must be of type dict, or list[dict]");
                if (PyList_Check(parameters.ptr()) && !well_formed_sets(d, parameters))
                    vrt::raise(PyExc_TypeError,
                               "If provided as a list, 'parameters' must be a list of dicts with string keys "
                               "and float values.");
                // The execution records are discarded. The returned Job is built only from the job
                // record and the client.
                auto [job_data, executions] =
                    unpack_pair(self.attr("_execute_circuit")(circuit, parameters, a[3], a[4]));
                return vrt::global(d, "Job")(job_data, self);
            }};
}

}  // namespace varnel
