// operators.cpp: Python's truth test, comparisons and class attribute reads as an `if` sees them.
#include "vrt.h"

namespace vrt {

bool truthy(nb::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

bool compare(nb::handle a, nb::handle b, int op) {
    // Between objects that both compare as object does (enum members among them), == and !=
    // come down to identity; any other pair, an odd __eq__ included, is judged by Python.
    richcmpfunc by_identity = PyBaseObject_Type.tp_richcompare;
    if ((op == Py_EQ || op == Py_NE) && Py_TYPE(a.ptr())->tp_richcompare == by_identity &&
        Py_TYPE(b.ptr())->tp_richcompare == by_identity)
        return (a.ptr() == b.ptr()) == (op == Py_EQ);
    nb::object r = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    if (!r.is_valid()) throw nb::python_error();
    return truthy(r);
}

nb::object class_attr(nb::handle module_dict, const char *class_name, const char *name) {
    return global(module_dict, class_name).attr(name);
}

}  // namespace vrt
