// iterative.cpp: iterative_execute, executions of one job whose parameters follow from the counts before.
#include "client.h"
#include "coroutine.h"

#include <climits>
#include <optional>
#include <string>

namespace varnel {
namespace {

using namespace nb::literals;

/// `value[0]`, as the subscript operator does it for any container.
nb::object first(nb::handle value) {
    nb::object zero = nb::int_(0);
    nb::object item = nb::steal(PyObject_GetItem(value.ptr(), zero.ptr()));
    if (!item.is_valid()) throw nb::python_error();
    return item;
}

/// `next((e for e in executions if e.id == execution_id), None)`
nb::object find_execution(nb::handle executions, nb::handle execution_id) {
    nb::object it = nb::steal(PyObject_GetIter(executions.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object execution = nb::steal(raw);
        if (vrt::compare(execution.attr("id"), execution_id, Py_EQ))
            return execution;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::none();
}

/// The number of loop passes, `len(range(num_iterations - 1))`; an int too large for
/// C++ means a loop that never ends in practice, as in Python.
long long pass_count(nb::handle num_iterations) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(num_iterations.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0 || n <= 1) return 0;
    return n - 1;
}

/// One `_execute_circuit` call with multi-execution options: a new job, or, given `job`,
/// one more execution of it. Names are read in the order the call expression reads them.
nb::object submit(nb::handle d, nb::handle self, nb::handle circuit, nb::handle parameters,
                  nb::handle shots, nb::handle backend, nb::handle job) {
    nb::object execute_circuit = self.attr("_execute_circuit");
    nb::object options_class = vrt::global(d, "MultipleExecutionJob");
    nb::object options = job.is_valid() ? options_class("override_job_id"_a = job.attr("job_id"))
                                        : options_class();
    return execute_circuit(circuit, parameters, shots, backend, options);
}

void stop(nb::handle d, const std::string &message) { vrt::warn(d, message, PyExc_RuntimeWarning); }

vrt::Coro iterate(nb::handle d, nb::handle self, nb::handle circuit, nb::handle update_fn,
                  nb::handle initial_parameters, long long passes, nb::handle shots,
                  nb::handle backend, nb::handle timeout) {
    // Both live across every wait, and the job handle refers back to the client: parked,
    // so that a cycle through this coroutine stays collectable.
    nb::object &job = co_await vrt::park();
    nb::object &execution_id = co_await vrt::park();
    {
        auto [job_data, execution_data_list] =
            unpack_pair(submit(d, self, circuit, initial_parameters, shots, backend, nb::handle()));
        job = vrt::global(d, "Job")(job_data, self);
        execution_id = first(execution_data_list).attr("_id");
    }

    // Pass i waits for iteration i + 1 and submits iteration i + 2; the last submission
    // is not waited for.
    for (long long i = 0; i < passes; ++i) {
        const std::string waited = std::to_string(i + 1);
        nb::object updated_job_data = co_await self.attr("_await_job_completion")(job, timeout);
        if (!truthy(updated_job_data)) {
            stop(d, "Timed out on iteration " + waited);
            co_return job;
        }
        job.attr("_update_from_data")(updated_job_data);
        updated_job_data = nb::object();

        nb::object job_status = job.attr("get_status")();
        nb::object job_completed = vrt::global(d, "JobStatus").attr("COMPLETED").attr("value");
        if (!vrt::compare(job_status, job_completed, Py_EQ)) {
            stop(d, "Job did not complete successfully in iteration " + waited + ". Terminating.");
            co_return job;
        }

        nb::object executions = self.attr("_get_trevants")(job);
        nb::object execution_result = find_execution(executions, execution_id);
        executions = nb::object();
        if (!truthy(execution_result)) {
            stop(d, "Unable to retrieve execution results for iteration " + waited + ". Terminating.");
            co_return job;
        }
        nb::object execution_status = execution_result.attr("get_status")();
        nb::object execution_completed =
            vrt::global(d, "JobExecutionStatus").attr("COMPLETED").attr("value");
        if (vrt::compare(execution_status, execution_completed, Py_NE)) {
            stop(d, "Execution did not complete successfully in iteration " + waited + ". Terminating.");
            co_return job;
        }
        if (!truthy(execution_result.attr("get_counts")())) {
            stop(d, "Unable to retrieve counts for iteration " + waited + ". Terminating.");
            co_return job;
        }

        // Under `except Exception`: a failing update function or a refused submission
        // ends the loop with the job as it stands.
        std::optional<std::string> failure;
        try {
            nb::object parameters = update_fn(execution_result.attr("get_counts")());
            auto [ignored, execution_data_list] =
                unpack_pair(submit(d, self, circuit, parameters, shots, backend, job));
            execution_id = first(execution_data_list).attr("_id");
        } catch (nb::python_error &e) {
            if (!vrt::is_exception(e))
                throw;
            failure = vrt::text(e.value());
        }
        if (failure) {
            stop(d, "Iteration " + std::to_string(i + 2) + " failed with error: " + *failure +
                        ". Terminating.");
            co_return job;
        }
    }
    co_return job;
}

}  // namespace

FunctionDef iterative_execute_def(nb::handle d, nb::handle default_backend) {
    return {.name = "iterative_execute",
            .doc = "Runs a circuit repeatedly as executions of one job, each execution's parameters\n"
                   "computed from the previous execution's counts.\n\n"
                   "Args:\n"
                   "    circuit (QuantumCircuit): The circuit submitted at every iteration.\n"
                   "    parameter_update_fn (Callable[[dict[str, int]], dict[str, float]]): Turns one\n"
                   "        execution's counts into the parameters of the next.\n"
                   "    initial_parameters (dict[str, float]): Parameters of the first execution.\n"
                   "    num_iterations (int): Number of executions submitted.\n"
                   "    shots (int): Shots of every execution.\n"
                   "    backend (str): Backend of every execution.\n"
                   "    timeout (float): Seconds given to each wait for the job.\n\n"
                   "Returns:\n"
                   "    Job: Handle of the job that holds the executions.",
            .params = {{"self"},
             {"circuit", "QuantumCircuit"},
             {"parameter_update_fn", "Callable[[dict[str, int]], dict[str, float]]"},
             {"initial_parameters", "dict[str, float]"},
             {"num_iterations", "int", nb::int_(10)},
             {"shots", "int", nb::int_(1024)},
             {"backend", "str", nb::borrow(default_backend)},
             {"timeout", "float", nb::float_(10000.0)}},
            .returns = "Job",
            .coroutine = true,
            .body = [d](Args a) {
                nb::object timeout = vrt::float_arg(a[7]);
                check_args({{a[3], "initial_parameters", &PyDict_Type},
                            {a[4], "num_iterations", &PyLong_Type},
                            {a[5], "shots", &PyLong_Type},
                            {a[6], "backend", &PyUnicode_Type}});
                long long passes = pass_count(a[4]);
                return vrt::make_coroutine(
                    iterate(d, a[0], a[1], a[2], a[3], passes, a[5], a[6], timeout),
                    "iterative_execute", "Varnel.iterative_execute",
                    nb::make_tuple(a[0], a[1], a[2], a[3], a[5], a[6], timeout));
            }};
}

}  // namespace varnel
