// helpers.cpp: truth tests, exact-type argument tests, pair unpacking, class attributes.
#include "client.h"

namespace varnel {

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

void check_args(std::initializer_list<ArgCheck> checks) {
    for (const ArgCheck &c : checks) vrt::check_arg(c.value, c.name, c.type, c.none_ok);
}

nb::str pystr(const std::string &s) { return nb::str(s.data(), s.size()); }

std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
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
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw nb::python_error();
        }
        items[i] = nb::steal(item);
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return {std::move(items[0]), std::move(items[1])};
}

nb::object class_attr(nb::handle module_dict, const char *name) {
    return vrt::global(module_dict, "Varnel").attr(name);
}

}  // namespace varnel
