// circuits.cpp: lowering a circuit to OpenQASM 3 text and checking parameter sets against it.
#include "client.h"

namespace varnel {

// Takes no self. It lowers the circuit to the u/cx/measure basis at optimization level 1, then
// serialises the result as an OpenQASM 3 string.
FunctionDef compile_to_ir_def(nb::handle d) {
    return {.name = "_compile_to_ir",
            .params = {{"circuit", "QuantumCircuit"}},
            .returns = "str",
            .body = [d](Args a) {
                nb::object transpile, qasm3;
                try {
                    // `from qiskit import transpile, qasm3` on every call, with the
                    // statement's semantics; any failure means the compiler part of
                    // qiskit is unusable.
                    nb::object qiskit = vrt::import_for_from(d, "qiskit", {"transpile", "qasm3"});
                    transpile = vrt::from_import(qiskit, "transpile");
                    qasm3 = vrt::from_import(qiskit, "qasm3");
                } catch (nb::python_error &e) {
                    // Only errors that vrt::is_exception accepts are converted; any others
                    // propagate unchanged.
                    if (!vrt::is_exception(e)) throw;
                    // The ImportError is raised from the original error, so the underlying cause
                    // stays visible.
                    vrt::raise_from(e, PyExc_ImportError, "qiskit is required for compiling circuits");
                }

                nb::list basis_gates;
                // A fresh basis list is built on every call and passed to transpile.
                for (const char *gate : {"u", "cx", "measure"}) basis_gates.append(gate);
                nb::object compiled;
                try {
                    compiled = transpile(a[0], nb::arg("basis_gates") = basis_gates,
                                         nb::arg("optimization_level") = 1);
                } catch (nb::python_error &e) {
                    if (!vrt::is_exception(e)) throw;
                    // The service accepts more than the basis: a circuit the transpiler
                    // cannot lower is sent as written rather than refused here.
                    compiled = nb::borrow(a[0]);
                }
                // qasm3.dumps must answer a str, or check_return refuses it.
                return vrt::check_return(qasm3.attr("dumps")(compiled), &PyUnicode_Type);
            }};
}

FunctionDef validate_parameters_def() {
    return {.name = "_validate_parameters",
            .params = {{"self"}, {"circuit", "QuantumCircuit"}, {"parameter_set", "list[Optional[dict[str, float]]]"}},
            .returns = "None",
            .body = [](Args a) -> nb::object {
                // The test is for exactly a list, and it lets None pass.
                check_args({{a[2], "parameter_set", &PyList_Type, true}});
                nb::object circuit_params = a[1].attr("parameters");
                nb::object sets = nb::steal(PyObject_GetIter(a[2].ptr()));
                if (!sets.is_valid()) throw nb::python_error();
                // Each item is expected to be a dict keyed by parameter name; an empty list passes
                // without any check.
                while (PyObject *item = PyIter_Next(sets.ptr())) {
                    nb::object parameters = nb::steal(item);
                    size_t count = nb::len(circuit_params);
                    // The counts must match first, then every circuit parameter name must be a
                    // key. For example, with circuit parameters theta and phi, {"theta": 0.1,
                    // "psi": 0.2} has the right count but fails on phi. It still raises the
                    // count-worded message.
                    bool fits = count == nb::len(parameters);
                    if (fits) {
                        for (nb::handle param : circuit_params) {
                            // On a dict, this tests the keys. It answers -1 when the test raises.
                            int found = PySequence_Contains(parameters.ptr(), param.attr("name").ptr());
                            if (found < 0) throw nb::python_error();
                            if (!found) {
                                fits = false;
                                break;
                            }
                        }
                    }
                    if (!fits)
                        vrt::raise(PyExc_ValueError,
                                   "The number of parameters in the circuit (" + std::to_string(count) +
                                       ") was not equal to the number of parameters provided in " +
                                       vrt::text(parameters));
                }
                // PyIter_Next returns NULL both at the end and on error; this separates the two
                // cases.
                if (PyErr_Occurred()) throw nb::python_error();
                return nb::none();
            }};
}

}  // namespace varnel
