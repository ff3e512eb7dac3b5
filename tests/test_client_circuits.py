"""Circuit compilation to OpenQASM 3 and parameter-set validation, with the real qiskit."""

import builtins
import sys
import types
from unittest import mock

import pytest
import qiskit
from qiskit import QuantumCircuit, qasm3
from qiskit.circuit import Gate, Parameter

from fakes import bell, client, clock, http  # noqa: F401
from varnel_sdk.varnel import Varnel


def gate_lines(text):
    """The instruction lines of an OpenQASM 3 program, without declarations."""
    skip = ("OPENQASM", "include", "bit", "qubit", "gate", "}", "//")
    return [line.strip() for line in text.splitlines() if line.strip() and not line.strip().startswith(skip)]


class TestCompile:
    def test_lowers_to_the_basis_gates(self, client):
        text = Varnel._compile_to_ir(bell())
        assert type(text) is str and text.startswith("OPENQASM 3.0;")
        lines = gate_lines(text)
        assert lines and all(
            line.startswith(("U(", "u(", "cx ")) or line.split(" = ")[-1].startswith("measure ") for line in lines)
        # An instance and the class give the same text; the keyword name is `circuit`.
        assert client._compile_to_ir(circuit=bell()) == text

    def test_transpiles_with_the_fixed_options(self):
        qc = bell()
        with mock.patch.object(qiskit, "transpile", wraps=qiskit.transpile) as transpile:
            Varnel._compile_to_ir(qc)
        transpile.assert_called_once_with(qc, basis_gates=["u", "cx", "measure"], optimization_level=1)

    def test_transpile_failure_exports_the_circuit_unchanged(self):
        qc = bell()
        with mock.patch.object(qiskit, "transpile", side_effect=ValueError("cannot lower")):
            text = Varnel._compile_to_ir(qc)
        assert text == qasm3.dumps(qc)
        assert "h q[0];" in text

    def test_transpile_base_exception_is_not_swallowed(self):
        with mock.patch.object(qiskit, "transpile", side_effect=KeyboardInterrupt):
            with pytest.raises(KeyboardInterrupt):
                Varnel._compile_to_ir(bell())

    def test_export_errors_propagate(self):
        opaque = QuantumCircuit(1)
        opaque.append(Gate("mystery", 1, []), [0])
        with mock.patch.object(qiskit, "transpile", side_effect=ValueError):
            with mock.patch.object(qasm3, "dumps", side_effect=qasm3.QASM3ExporterError("no export")):
                with pytest.raises(qasm3.QASM3ExporterError, match="no export"):
                    Varnel._compile_to_ir(opaque)

    def test_result_must_be_text(self):
        with mock.patch.object(qasm3, "dumps", return_value=b"OPENQASM"):
            with pytest.raises(TypeError) as info:
                Varnel._compile_to_ir(bell())
        assert str(info.value) == "Expected str, got bytes"

    @pytest.mark.parametrize("failure", [ImportError("no qiskit"), RuntimeError("broken install")])
    def test_unusable_qiskit(self, failure):
        real_import = builtins.__import__

        def fake_import(name, *args, **kwargs):
            if name == "qiskit":
                raise failure
            return real_import(name, *args, **kwargs)

        with mock.patch("builtins.__import__", fake_import):
            with pytest.raises(ImportError) as info:
                Varnel._compile_to_ir(bell())
        assert str(info.value) == "qiskit is required for compiling circuits"
        assert info.value.__cause__ is failure

    @pytest.mark.parametrize("qiskit_module", [
        pytest.param(lambda: types.ModuleType("qiskit"), id="lacks-the-names"),
        pytest.param(lambda: RaisesOnAccess("qiskit"), id="raises-on-access"),
        pytest.param(lambda: None, id="no-module"),
    ])
    def test_cause_is_what_the_import_statement_raises(self, qiskit_module):
        with mock.patch.dict(sys.modules, {"qiskit": qiskit_module()}):
            with pytest.raises(Exception) as statement:
                exec("from qiskit import transpile, qasm3", {})
            with pytest.raises(ImportError) as info:
                Varnel._compile_to_ir(bell())
        assert str(info.value) == "qiskit is required for compiling circuits"
        cause = info.value.__cause__
        assert (type(cause), str(cause)) == (type(statement.value), str(statement.value))
        if isinstance(cause, ImportError):
            assert (cause.name, cause.path) == (statement.value.name, statement.value.path)

    def test_arity(self):
        with pytest.raises(TypeError, match=r"^Varnel._compile_to_ir\(\) missing 1 required positional argument: 'circuit'$"):
            Varnel._compile_to_ir()


class RaisesOnAccess(types.ModuleType):
    def __getattr__(self, name):
        raise RuntimeError(f"broken install: {name}")


def circuit_with(*names):
    qc = QuantumCircuit(1)
    for name in names:
        qc.rx(Parameter(name), 0)
    return qc


def mismatch(count, text):
    return (f"The number of parameters in the circuit ({count}) was not equal to "
            f"the number of parameters provided in {text}")


class TestValidateParameters:
    @pytest.mark.parametrize(
        "names, sets",
        [
            ((), [{}]),
            ((), []),
            (("a", "b"), [{"a": 1.0, "b": 2.0}, {"b": 0, "a": "not a number"}]),
            (("a", "b"), []),
        ],
    )
    def test_passing_sets(self, client, names, sets):
        assert client._validate_parameters(circuit_with(*names), sets) is None

    @pytest.mark.parametrize(
        "names, sets, bad",
        [
            (("a", "b"), [{"a": 1.0, "c": 2.0}], "{'a': 1.0, 'c': 2.0}"),
            (("a", "b"), [{"a": 1.0}], "{'a': 1.0}"),
            (("a",), [{"a": 1.0, "b": 2.0}], "{'a': 1.0, 'b': 2.0}"),
            ((), [{"a": 1.0}], "{'a': 1.0}"),
            # The first failing set is named; the third is never looked at.
            (("a",), [{"a": 1}, {"b": 2}, None], "{'b': 2}"),
        ],
    )
    def test_failing_sets(self, client, names, sets, bad):
        with pytest.raises(ValueError) as info:
            client._validate_parameters(circuit_with(*names), sets)
        assert str(info.value) == mismatch(len(names), bad)

    def test_parameter_set_type(self, client):
        with pytest.raises(TypeError) as info:
            client._validate_parameters(circuit_with("a"), type("L", (list,), {})([{"a": 1}]))
        assert str(info.value) == "Argument 'parameter_set' has incorrect type (expected list, got L)"
        with pytest.raises(TypeError) as info:
            client._validate_parameters(circuit_with("a"), ({"a": 1},))
        assert str(info.value) == "Argument 'parameter_set' has incorrect type (expected list, got tuple)"
        with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
            client._validate_parameters(circuit_with("a"), None)

    def test_element_without_a_length(self, client):
        with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
            client._validate_parameters(circuit_with("a"), [None])

    def test_any_object_with_parameters(self, client):
        class Named:
            def __init__(self, name):
                self.name = name

        class Circuitish:
            parameters = [Named("x"), Named("y")]

        client._validate_parameters(Circuitish(), [{"y": 1, "x": 2}])
        with pytest.raises(ValueError):
            client._validate_parameters(Circuitish(), [{"y": 1, "z": 2}])
