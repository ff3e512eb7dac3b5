// records.cpp: rows into records, records into handles, and the field reads of handles.
#include "records.h"

namespace vrt::records {

namespace {

const Name cached_in_final_state("_cached_in_final_state");
const Name validate_fields("_validate_fields");
const Name refetch_method("_refetch");
const Name update_from_data("_update_from_data");
const Name value_attr("value");

nb::object getattr(nb::handle obj, const Name &name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name.get());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object convert(nb::handle module_dict, const Family &family, Convert how, nb::object value) {
    switch (how) {
        case Convert::none:
            return value;
        case Convert::status:
            return family.status.lookup(module_dict, value);
        case Convert::timestamp:
            return timestamp(module_dict, value);
    }
    return value;
}

}  // namespace

PyObject *Name::get() const {
    if (!interned_) {
        PyObject *s = PyUnicode_InternFromString(text_);
        if (!s) throw nb::python_error();
        interned_ = s;   // one reference kept for the process's life
    }
    return interned_;
}

nb::object global(nb::handle module_dict, const Name &name) {
    PyObject *value = nullptr;
    if (PyDict_GetItemRef(module_dict.ptr(), name.get(), &value) < 0) throw nb::python_error();
    return value ? nb::steal(value) : vrt::global(module_dict, name.text());
}

nb::object call_method(nb::handle obj, const Name &name) {
    PyObject *v = PyObject_CallMethodNoArgs(obj.ptr(), name.get());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object call_super(nb::handle self, nb::handle start, const Name &name) {
    // What super() finds: the first class after `start` in the instance's MRO whose own dict
    // holds the name. A method-like descriptor found there is called with self directly, as
    // the interpreter does, which spares the super and bound-method objects.
    PyObject *mro = Py_TYPE(self.ptr())->tp_mro;
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0, i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != start.ptr()) ++i;
    for (++i; i < n; ++i) {
        nb::object dict = nb::steal(PyType_GetDict((PyTypeObject *)PyTuple_GET_ITEM(mro, i)));
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(dict.ptr(), name.get(), &found) < 0) throw nb::python_error();
        if (!found) continue;
        nb::object method = nb::steal(found);
        if (!PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) break;
        PyObject *args[] = {self.ptr()};
        PyObject *r = PyObject_Vectorcall(found, args, 1, nullptr);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }
    // Anything else (another descriptor, nothing found, `start` not among the bases) is the
    // real super()'s to answer, errors included.
    nb::handle super_type((PyObject *)&PySuper_Type);
    return call_method(super_type(start, self), name);
}

bool truthy(nb::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw nb::python_error();
    return t;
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

void annotate(ClassBuilder &cls, std::span<const Field> fields) {
    for (const Field &f : fields) cls.annotate(f.attr.text(), f.annotation);
}

void fill(nb::handle module_dict, nb::handle self, nb::handle row, const Family &family) {
    Attributes attrs(self, family);
    for (const Field &f : family.fields) {
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(row.ptr(), f.key.get(), &found) < 0) throw nb::python_error();
        nb::object value = found ? nb::steal(found) : nb::none();
        if (f.convert != Convert::none) {
            value = convert(module_dict, family, f.convert, std::move(value));
            attrs.refresh();   // a patched enum or datetime may have run any code
        }
        attrs.set(f.attr, value);
    }
}

void copy_fields(nb::handle self, nb::handle source, const Family &family) {
    nb::object target = instance_dict(self, family);
    nb::object values = instance_dict(source, family);
    // PyDict_Update is dict.update for a dict target, mappings with keys() included.
    if (PyDict_Check(target.ptr())) {
        if (PyDict_Update(target.ptr(), values.ptr()) < 0) throw nb::python_error();
    } else {
        target.attr("update")(values);
    }
}

void settle(nb::handle self, const Family &family, bool validate) {
    nb::object final = call_method(self, cached_in_final_state);
    Attributes(self, family).set(in_final_state, final);
    if (validate) call_method(self, validate_fields);
}

void adopt(nb::handle self, nb::handle source, const Family &family, bool validate) {
    copy_fields(self, source, family);
    settle(self, family, validate);
}

void refetch(nb::handle self, const Name &reader) {
    nb::object record = getattr(self, varnel_client).attr(reader.get())(self);
    self.attr(update_from_data.get())(record);
}

bool all_truthy(const Attributes &obj, std::initializer_list<const Name *> attrs) {
    for (const Name *a : attrs)
        if (!truthy(obj.get(*a))) return false;
    return true;
}

nb::object read(nb::handle self, const Family &family, const Name &attr, PyTypeObject *expected,
                bool refresh, bool enum_value) {
    Attributes attrs(self, family);
    if (refresh && !truthy(attrs.get(in_final_state))) {
        call_method(self, refetch_method);
        attrs.refresh();
    }
    nb::object value = attrs.get(attr);
    if (enum_value) value = getattr(value, value_attr);
    return expected ? check_return(std::move(value), expected) : value;
}

}  // namespace vrt::records
