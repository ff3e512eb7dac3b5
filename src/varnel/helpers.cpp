// helpers.cpp: exact-type argument tests, Python strings, pair unpacking and timed DEBUG records.
#include "client.h"

#include <chrono>

namespace varnel {

// The tests stop at the first failure, so later arguments are not tested.
void check_args(std::initializer_list<ArgCheck> checks) {
    for (const ArgCheck &c : checks) vrt::check_arg(c.value, c.name, c.type, c.none_ok);
}

nb::str pystr(const std::string &s) { return nb::str(s.data(), s.size()); }

nb::object logged_call(nb::handle d, const std::function<std::string()> &what,
                       const std::function<nb::object()> &call,
                       const std::function<std::string(nb::handle result)> &outcome) {
    // A steady clock keeps wall-clock adjustments out of the logged durations.
    const auto started = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    };
    nb::object result;
    try {
        result = call();
    } catch (nb::python_error &e) {
        // The logger is looked up only after the call. The bare throw rethrows the original Python
        // error unchanged.
        if (nb::object logger = vrt::debug_logger(d); logger.is_valid())
            logger.attr("debug")("%s failed after %.1f ms: %s", pystr(what()), elapsed_ms(),
                                 nb::handle(e.type()).attr("__name__"));
        throw;
    }
    if (nb::object logger = vrt::debug_logger(d); logger.is_valid())
        logger.attr("debug")("%s%s in %.1f ms", pystr(what()), pystr(outcome(result)), elapsed_ms());
    return result;
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a TypeError from a value that is not an iterator is reworded, as the interpreter
        // does; other failures keep their own error.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyIter_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    nb::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw nb::python_error();
            // Here i counts the items obtained, so a one-element tuple reports "got 1".
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw nb::python_error();
        }
        items[i] = nb::steal(item);
    }
    // A third item is fetched only to detect extras. An endless iterator therefore loses exactly
    // three items.
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw nb::python_error();
    }
    // A NULL after two items may be an error raised by the iterator rather than its end.
    if (PyErr_Occurred()) throw nb::python_error();
    return {std::move(items[0]), std::move(items[1])};
}

}  // namespace varnel
