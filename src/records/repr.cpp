// repr.cpp: the records' repr, read from memory: the class name and a few fields.
#include "records.h"

namespace records {

namespace {

const Name value_attr("value");

/// An attribute or None: a repr must work on any instance, a blank one included.
nb::object optional_attr(nb::handle obj, PyObject *name) {
    PyObject *v = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name, &v) < 0) throw nb::python_error();
    return v ? nb::steal(v) : nb::none();
}

}  // namespace

nb::object repr(nb::handle self, std::initializer_list<ReprField> fields) {
    // Never through a getter: a repr must not reach the network, and a pending handle's
    // getters would.
    nb::object name = nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__");
    nb::object text = nb::steal(PyUnicode_FromFormat("%U(", name.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    bool first = true;
    for (const ReprField &field : fields) {
        nb::object value = optional_attr(self, field.attr.get());
        if (field.enum_value && !value.is_none()) value = optional_attr(value, value_attr.get());
        PyObject *part = PyUnicode_FromFormat("%s%s=%R", first ? "" : ", ", field.label, value.ptr());
        if (!part) throw nb::python_error();
        text = nb::steal(PyUnicode_Concat(text.ptr(), nb::steal(part).ptr()));
        if (!text.is_valid()) throw nb::python_error();
        first = false;
    }
    text = nb::steal(PyUnicode_Concat(text.ptr(), nb::str(")").ptr()));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

}  // namespace records
