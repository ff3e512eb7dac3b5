// checks.cpp: the exact-type checks on arguments and results of compiled methods.
#include "vrt.h"

namespace vrt {

// Only an exact type match passes, so an instance of a subclass of `type` is rejected; None passes
// only when `none_ok` is set, and the TypeError names both the argument and the two types.
void check_arg(nb::handle value, const char *argname, PyTypeObject *type, bool none_ok) {
    if (Py_TYPE(value.ptr()) == type) return;
    if (none_ok && value.is_none()) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 argname, type->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

double as_double(nb::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so only a pending error
    // marks the failure.
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

nb::object float_arg(nb::handle value) {
    // A float subclass or an int becomes a new plain float, so 3 becomes 3.0.
    if (PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
    return nb::steal(PyFloat_FromDouble(as_double(value)));
}

// Exact type or None, as for arguments; anything else raises TypeError.
nb::object check_return(nb::object value, PyTypeObject *type) {
    if (Py_TYPE(value.ptr()) == type || value.is_none()) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name,
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

}  // namespace vrt
