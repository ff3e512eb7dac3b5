"""The runtime layer: compiled functions and classes must behave like Python's own."""

import enum
import gc
import inspect
import pickle
import weakref
from unittest import mock

import pytest

from varnel_sdk import _selftest as probes


def python_echo(a: "int", b: "Optional[str]" = None, c: "float" = 2.5) -> "tuple":
    return (a, b, c)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1, 2, 3, 4), {}),
        ((1,), {"d": 2}),
        ((1,), {"a": 2}),
        ((), {"b": "x"}),
        ((1, 2, 3, 4), {"a": 1}),
    ],
)
def test_arity_errors_match_the_interpreter(args, kwargs):
    with pytest.raises(TypeError) as expected:
        python_echo(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        probes.echo(*args, **kwargs)
    assert str(got.value) == str(expected.value).replace("python_echo", "echo")


def test_binding_fills_defaults_and_keywords():
    assert probes.echo(1) == (1, None, 2.5)
    assert probes.echo(c=3, a=1) == (1, None, 3)
    assert probes.echo(1, "x", 4.0) == (1, "x", 4.0)


def test_method_arity_errors_name_the_qualname():
    p = probes.Probe()
    with pytest.raises(TypeError, match=r"^Probe\.describe\(\) takes 1 positional argument but 2 were given$"):
        p.describe(1)
    with pytest.raises(TypeError, match=r"^Probe\.__init__\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        probes.Probe(1, 2)


def test_function_metadata_and_signature():
    f = probes.echo
    assert f.__name__ == "echo" and f.__qualname__ == "echo"
    assert f.__module__ == "varnel_sdk._selftest"
    assert f.__doc__ == "Return the bound arguments."
    assert f.__defaults__ == (None, 2.5) and f.__kwdefaults__ is None
    assert f.__annotations__ == {"a": "int", "b": "Optional[str]", "c": "float", "return": "tuple"}
    assert inspect.signature(f) == inspect.signature(python_echo)
    assert f.__globals__ is vars(probes)
    f.__doc__ = "changed"
    f.extra = 1
    assert f.__doc__ == "changed" and f.__dict__ == {"extra": 1}
    assert pickle.loads(pickle.dumps(f)) is f
    assert mock.create_autospec(f)(1) is not None


def test_methods_bind_like_python_methods():
    p = probes.Probe(3)
    bound = p.describe
    assert isinstance(bound, type(p.__init__)) and bound.__self__ is p
    assert probes.Probe.describe.__get__(None, probes.Probe) is probes.Probe.describe
    assert inspect.signature(probes.Probe) == inspect.Signature(
        [inspect.Parameter("value", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=0, annotation="int")]
    )
    assert str(inspect.signature(p.wait)) == "(timeout: 'float' = 1.0) -> 'bool'"
    assert inspect.iscoroutinefunction(probes.Probe.wait)
    assert inspect.iscoroutinefunction(p.wait)
    assert not inspect.iscoroutinefunction(p.describe)


def test_static_method_and_read_only_property():
    p = probes.Probe(4)
    assert probes.Probe.double(2) == 4 and p.double(3) == 6
    assert p.value == 4
    with pytest.raises(AttributeError, match="has no setter"):
        p.value = 5


def test_classes_are_ordinary_python_classes():
    assert probes.Probe.__module__ == "varnel_sdk._selftest"
    assert probes.Probe.__doc__ == "A class assembled by the runtime."
    assert probes.Probe.__annotations__ == {"_value": "Optional[int]"}
    blank = probes.Probe.__new__(probes.Probe)
    assert blank.__dict__ == {}
    blank._value = 7
    assert blank.value == 7
    probes.Probe.greeting = "changed"
    assert probes.Probe().greeting == "changed"


def test_subclass_overrides_are_called_from_compiled_methods():
    class Sub(probes.Probe):
        def hook(self):
            return "sub"

    assert Sub().describe() == "sub"
    assert probes.Probe().describe() == "base"


def test_enum_classes_are_real_enums():
    assert issubclass(probes.Color, enum.Enum)
    assert [c.value for c in probes.Color] == ["red", "blue"]
    assert probes.Color("blue") is probes.Color.BLUE


@pytest.mark.parametrize(
    "value, kind, none_ok, message",
    [
        (True, "int", False, "Argument 'value' has incorrect type (expected int, got bool)"),
        (None, "str", False, "Argument 'value' has incorrect type (expected str, got NoneType)"),
        (type("S", (str,), {})("x"), "str", True, "Argument 'value' has incorrect type (expected str, got S)"),
        ({}.items(), "dict", True, "Argument 'value' has incorrect type (expected dict, got dict_items)"),
    ],
)
def test_exact_type_argument_checks(value, kind, none_ok, message):
    with pytest.raises(TypeError) as err:
        probes.check(value, kind, none_ok)
    assert str(err.value) == message


def test_exact_type_checks_accept_the_type_and_optional_none():
    assert probes.check(1, "int") is None
    assert probes.check(None, "str", True) is None


def test_return_checks():
    assert probes.returns(None, "str") is None
    assert probes.returns({}, "dict") == {}
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        probes.returns([], "dict")


@pytest.mark.parametrize("value, expected", [(3, 3.0), (True, 1.0), (2.5, 2.5)])
def test_float_arguments_convert_real_numbers(value, expected):
    result = probes.to_float(value)
    assert type(result) is float and result == expected


def test_float_arguments_refuse_non_numbers():
    with pytest.raises(TypeError, match="must be real number, not str"):
        probes.to_float("1.0")


def test_raise_from_chains_like_python():
    cause = KeyError("k")
    with pytest.raises(ValueError) as err:
        probes.chain(cause, ValueError, "wrapped")
    assert str(err.value) == "wrapped"
    assert err.value.__cause__ is cause and err.value.__context__ is cause


def test_globals_are_looked_up_at_call_time():
    assert probes.lookup("len") is len
    with mock.patch("builtins.len", "patched"):
        assert probes.lookup("len") == "patched"
    with mock.patch.object(probes, "warnings") as fake:
        probes.warn("careful", FutureWarning)
    fake.warn.assert_called_once_with("careful", FutureWarning)
    with pytest.raises(NameError, match="name 'missing' is not defined"):
        probes.lookup("missing")


def test_functions_and_instances_are_collected():
    p = probes.Probe()
    p.self_ref = p
    ref = weakref.ref(p)
    del p
    gc.collect()
    assert ref() is None
    assert weakref.ref(probes.echo)() is probes.echo
