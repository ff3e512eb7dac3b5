// iterative.cpp: the iterative execution loop, one job fed with executions whose
// parameters a caller's function computes from the previous counts.
#include "client.h"

namespace varnel {

FunctionSpec iterative_execute_spec(nb::handle, nb::handle default_backend) {
    return {"iterative_execute",
            "Runs a circuit repeatedly as executions of one job, each execution's parameters\n"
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
            {{"self"},
             {"circuit", "QuantumCircuit"},
             {"parameter_update_fn", "Callable[[dict[str, int]], dict[str, float]]"},
             {"initial_parameters", "dict[str, float]"},
             {"num_iterations", "int", nb::int_(10)},
             {"shots", "int", nb::int_(1024)},
             {"backend", "str", nb::borrow(default_backend)},
             {"timeout", "float", nb::float_(10000.0)}},
            "Job", true,
            [](Args a) -> nb::object {
                // Tested when called, before the coroutine exists.
                vrt::float_arg(a[7]);
                check_args({{a[3], "initial_parameters", &PyDict_Type},
                            {a[4], "num_iterations", &PyLong_Type},
                            {a[5], "shots", &PyLong_Type},
                            {a[6], "backend", &PyUnicode_Type}});
                vrt::raise(PyExc_NotImplementedError, "iterative_execute arrives with completion tracking");
            }};
}

}  // namespace varnel
