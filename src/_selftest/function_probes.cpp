// function_probes.cpp: functions and classes built with the runtime for its tests.
#include "vrt.h"

namespace nb = nanobind;
using vrt::Args;
using vrt::Param;

namespace {

/// A function whose result shows how its arguments were bound.
vrt::FunctionDef echo_def() {
    // Parameters with defaults fill in whatever the caller omits. For example, echo(1) returns (1,
    // None, 2.5) and echo(1, "x") returns (1, "x", 2.5).
    return {.name = "echo",
            .doc = "Return the bound arguments.",
            .params = {{"a", "int"}, {"b", "Optional[str]", nb::none()}, {"c", "float", nb::float_(2.5)}},
            .returns = "tuple",
            .body = [](Args a) { return nb::object(nb::make_tuple(a[0], a[1], a[2])); }};
}

/// Exercises the exact-type checks: (value, expected type name, none_ok).
vrt::FunctionDef check_def() {
    return {.name = "check",
            .params = {{"value"}, {"kind"}, {"none_ok", "", nb::bool_(false)}},
            .body = [](Args a) {
                // `kind` names a builtin type that is looked up on the builtins module, so "int"
                // yields the `int` type.
                nb::object builtins = nb::module_::import_("builtins");
                PyTypeObject *tp = (PyTypeObject *)builtins.attr(a[1]).ptr();
                // `none_ok` is read by its truth value, so any truthy object lets None through the
                // check.
                vrt::check_arg(a[0], "value", tp, PyObject_IsTrue(a[2].ptr()));
                return nb::object(nb::none());
            }};
}

vrt::FunctionDef returns_def() {
    // Passes `value` through `check_return`, checked against the builtin type named by `kind`.
    return {.name = "returns",
            .params = {{"value"}, {"kind"}},
            .body = [](Args a) {
                nb::object builtins = nb::module_::import_("builtins");
                return vrt::check_return(nb::borrow(a[0]), (PyTypeObject *)builtins.attr(a[1]).ptr());
            }};
}

vrt::FunctionDef to_float_def() {
    // The `value` argument goes through `vrt::float_arg`, and its result is what the function
    // returns.
    return {.name = "to_float",
            .params = {{"value", "float"}},
            .returns = "float",
            .body = [](Args a) { return vrt::float_arg(a[0]); }};
}

/// Raises `kind(message)` from `cause`, as `raise kind(message) from cause` would.
vrt::FunctionDef chain_def() {
    return {.name = "chain",
            .params = {{"cause"}, {"kind"}, {"message"}},
            .body = [](Args a) -> nb::object {
                // Sets `cause` as the current error under its own type, so that the `python_error`
                // constructed next captures it as the cause for `raise_from`.
                PyErr_SetObject((PyObject *)Py_TYPE(a[0].ptr()), a[0].ptr());
                nb::python_error e;
                vrt::raise_from(e, a[1], nb::cast<std::string>(a[2]));
            }};
}

/// Looks a name up through the module globals at call time.
vrt::FunctionDef lookup_def(nb::handle module_dict) {
    return {.name = "lookup",
            .params = {{"name"}},
            .body = [module_dict](Args a) {
                return vrt::global(module_dict, nb::cast<std::string>(a[0]).c_str());
            }};
}

vrt::FunctionDef warn_def(nb::handle module_dict) {
    return {.name = "warn",
            .params = {{"message"}, {"category"}},
            .body = [module_dict](Args a) {
                // `vrt::warn` receives the module dict, the message text and the category. The
                // `warnings` module is imported into that dict by `add_function_probes`.
                vrt::warn(module_dict, nb::cast<std::string>(a[0]), a[1]);
                return nb::object(nb::none());
            }};
}

void build_probe_class(nb::handle d) {
    vrt::ClassBuilder cb(d, "Probe");
    cb.doc("A class assembled by the runtime.");
    cb.annotate("_value", "Optional[int]");
    cb.value("greeting", nb::str("hello"));
    // The fifth member of each definition is the coroutine flag, so only `wait` is built as a
    // coroutine.
    cb.method({"__init__", "", {{"self"}, {"value", "int", nb::int_(0)}}, "", false, [](Args a) {
        a[0].attr("_value") = a[1];
        return nb::object(nb::none());
    }});
    cb.method({"describe", "Describe through the overridable hook.", {{"self"}}, "str", false,
               [](Args a) { return nb::object(a[0].attr("hook")()); }});
    cb.method({"hook", "", {{"self"}}, "str", false,
               [](Args) { return nb::object(nb::str("base")); }});
    cb.static_method({"double", "", {{"x", "int"}}, "int", false, [](Args a) {
        return nb::object(a[0] * nb::int_(2));
    }});
    cb.property({"value", "", {{"self"}}, "int", false,
                 [](Args a) { return nb::object(a[0].attr("_value")); }});
    cb.method({"wait", "", {{"self"}, {"timeout", "float", nb::float_(1.0)}}, "bool", true,
               [](Args) { return nb::object(nb::none()); }});
    cb.finish();

    // Giving `enum.Enum` as the base turns each value added below into an enum member.
    vrt::ClassBuilder color(d, "Color", nb::make_tuple(nb::module_::import_("enum").attr("Enum")));
    color.doc("Colours.");
    color.value("RED", nb::str("red"));
    color.value("BLUE", nb::str("blue"));
    color.finish();
}

}  // namespace

void add_function_probes(nb::module_ &m) {
    // `PyModule_GetDict` returns a borrowed dict; it doubles as the globals of every function
    // created below.
    nb::handle d = PyModule_GetDict(m.ptr());
    for (auto &def : {echo_def(), check_def(), returns_def(), to_float_def(), chain_def(),
                       lookup_def(d), warn_def(d)}) {
        std::string name = def.name;
        PyDict_SetItemString(d.ptr(), name.c_str(), vrt::make_function(def, d).ptr());
    }
    // Runs after the functions are created but before any of them is called, so `warn` finds
    // `warnings` in its globals at call time.
    vrt::import_into(d, "warnings");
    build_probe_class(d);
}
