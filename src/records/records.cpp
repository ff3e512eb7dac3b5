// records.cpp: rows into records, records into handles, and the field reads of handles.
#include "records.h"

#include <stdexcept>

namespace records {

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

nb::object convert(const Family &family, Convert how, nb::object value) {
    switch (how) {
        case Convert::none:
            return value;
        case Convert::status:
            return family.status.lookup(family.module_dict, value);
        case Convert::timestamp:
            return timestamp(family.module_dict, value);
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

void Family::own(nb::handle cls, const Name &name, Body body) {
    for (Method &m : methods_) {
        if (m.function) continue;
        nb::object function = nb::steal(PyObject_GetAttr(cls.ptr(), name.get()));
        if (!function.is_valid()) throw nb::python_error();
        m = {function.release().ptr(), body};   // kept for the process's life, as the class is
        return;
    }
    throw std::logic_error("a record family has room for four methods of its own");
}

Body Family::body_of(PyObject *function) const {
    for (const Method &m : methods_)
        if (function && m.function == function) return m.body;
    return nullptr;
}

nb::object call(Attributes &self, const Name &name) {
    // As the interpreter's method lookup: the class's attribute, unless the instance dict holds
    // the name (a method is no data descriptor). _PyType_Lookup: private CPython API, the same
    // in 3.12 and 3.13.
    if (PyObject *dict = self.dict()) {
        if (Body body = self.family().body_of(_PyType_Lookup(Py_TYPE(self.self().ptr()), name.get()))) {
            int shadowed = PyDict_Contains(dict, name.get());
            if (shadowed < 0) throw nb::python_error();
            if (!shadowed) return body(self);
        }
    }
    nb::object result = call_method(self.self(), name);
    self.refresh();
    return result;
}

nb::object call_super(Attributes &self, nb::handle start, const Name &name) {
    // What super() finds: the first class after `start` in the instance's MRO whose own dict
    // holds the name. A method-like descriptor found there is called with self directly, as
    // the interpreter does, which spares the super and bound-method objects.
    nb::handle obj = self.self();
    PyObject *mro = Py_TYPE(obj.ptr())->tp_mro;
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0, i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != start.ptr()) ++i;
    for (++i; i < n; ++i) {
        nb::object dict = nb::steal(PyType_GetDict((PyTypeObject *)PyTuple_GET_ITEM(mro, i)));
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(dict.ptr(), name.get(), &found) < 0) throw nb::python_error();
        if (!found) continue;
        nb::object method = nb::steal(found);
        if (Body body = self.family().body_of(found)) return body(self);
        if (!PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) break;
        PyObject *args[] = {obj.ptr()};
        nb::object result = nb::steal(PyObject_Vectorcall(found, args, 1, nullptr));
        if (!result.is_valid()) throw nb::python_error();
        self.refresh();
        return result;
    }
    // Anything else (another descriptor, nothing found, `start` not among the bases) is the
    // real super()'s to answer, errors included.
    nb::handle super_type((PyObject *)&PySuper_Type);
    nb::object result = call_method(super_type(start, obj), name);
    self.refresh();
    return result;
}

void annotate(ClassBuilder &cls, std::span<const Field> fields) {
    for (const Field &f : fields) cls.annotate(f.attr.text(), f.annotation);
}

void fill(Attributes &self, nb::handle row) {
    for (const Field &f : self.family().fields) {
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(row.ptr(), f.key.get(), &found) < 0) throw nb::python_error();
        nb::object value = found ? nb::steal(found) : nb::none();
        if (f.convert != Convert::none) {
            value = convert(self.family(), f.convert, std::move(value));
            self.refresh();   // a patched enum or datetime may have run any code
        }
        self.set(f.attr, value);
    }
}

void copy_fields(Attributes &self, nb::handle source) {
    nb::object target = self.dict() ? nb::borrow(self.dict()) : instance_dict(self.self(), self.family());
    nb::object values = instance_dict(source, self.family());
    // PyDict_Update is dict.update for a dict target, mappings with keys() included.
    if (PyDict_Check(target.ptr())) {
        if (PyDict_Update(target.ptr(), values.ptr()) < 0) throw nb::python_error();
    } else {
        target.attr("update")(values);
    }
}

void settle(Attributes &self, bool validate) {
    nb::object final = call(self, cached_in_final_state);
    self.set(in_final_state, final);
    if (validate) call(self, validate_fields);
}

void adopt(Attributes &self, nb::handle source, bool validate) {
    copy_fields(self, source);
    settle(self, validate);
}

void refetch(nb::handle self, const Name &reader) {
    nb::object record = getattr(self, varnel_client).attr(reader.get())(self);
    self.attr(update_from_data.get())(record);
}

bool all_truthy(const Attributes &obj, std::initializer_list<const Name *> attrs) {
    for (const Name *a : attrs)
        if (!vrt::truthy(obj.get(*a))) return false;
    return true;
}

nb::object read(nb::handle self, const Family &family, const Name &attr, PyTypeObject *expected,
                bool refresh, bool enum_value) {
    Attributes attrs(self, family);
    if (refresh && !vrt::truthy(attrs.get(in_final_state))) {
        call_method(self, refetch_method);
        attrs.refresh();
    }
    nb::object value = attrs.get(attr);
    if (enum_value) value = getattr(value, value_attr);
    return expected ? vrt::check_return(std::move(value), expected) : value;
}

}  // namespace records
