// records.cpp: rows into records, records into handles, and the field reads of handles.
#include "records.h"

namespace vrt::records {

namespace {

const Name in_final_state("_in_final_state");
const Name cached_in_final_state("_cached_in_final_state");
const Name validate_fields("_validate_fields");
const Name refetch_method("_refetch");
const Name update_from_data("_update_from_data");
const Name varnel_client("_varnel_client");
const Name dict_attr("__dict__");
const Name value_attr("value");
const Name fromisoformat("fromisoformat");
const Name datetime_class("datetime");

nb::object getattr(nb::handle obj, const Name &name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name.get());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

void setattr(nb::handle obj, const Name &name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.get(), value.ptr()) < 0) throw nb::python_error();
}

nb::object convert(nb::handle module_dict, const Field &f, nb::object value, const Name &status_class) {
    switch (f.convert) {
        case Convert::none:
            return value;
        case Convert::status:
            return global(module_dict, status_class)(value);
        case Convert::timestamp:
            if (!truthy(value)) return nb::none();
            return global(module_dict, datetime_class).attr(nb::handle(fromisoformat.get()))(value);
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

bool truthy(nb::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw nb::python_error();
    return t;
}

bool compare(nb::handle a, nb::handle b, int op) {
    // No identity shortcut, so an object with an odd __eq__ is judged as Python judges it.
    nb::object r = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    if (!r.is_valid()) throw nb::python_error();
    return truthy(r);
}

void annotate(ClassBuilder &cls, std::span<const Field> fields) {
    for (const Field &f : fields) cls.annotate(f.attr.text(), f.annotation);
}

void fill(nb::handle module_dict, nb::handle self, nb::handle row, std::span<const Field> fields,
          const Name &status_class) {
    for (const Field &f : fields) {
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(row.ptr(), f.key.get(), &found) < 0) throw nb::python_error();
        nb::object value = found ? nb::steal(found) : nb::none();
        setattr(self, f.attr, convert(module_dict, f, std::move(value), status_class));
    }
}

void copy_fields(nb::handle self, nb::handle source) {
    nb::object target = getattr(self, dict_attr);
    nb::object values = getattr(source, dict_attr);
    // PyDict_Update is dict.update for a dict target, mappings with keys() included.
    if (PyDict_Check(target.ptr())) {
        if (PyDict_Update(target.ptr(), values.ptr()) < 0) throw nb::python_error();
    } else {
        target.attr("update")(values);
    }
}

void settle(nb::handle self, bool validate) {
    setattr(self, in_final_state, call_method(self, cached_in_final_state));
    if (validate) call_method(self, validate_fields);
}

void adopt(nb::handle self, nb::handle source, bool validate) {
    copy_fields(self, source);
    settle(self, validate);
}

void refetch(nb::handle self, const Name &reader) {
    nb::object record = getattr(self, varnel_client).attr(reader.get())(self);
    self.attr(update_from_data.get())(record);
}

bool all_truthy(nb::handle obj, std::initializer_list<const Name *> attrs) {
    for (const Name *a : attrs)
        if (!truthy(getattr(obj, *a))) return false;
    return true;
}

bool status_in(nb::handle status, nb::handle status_class,
               std::initializer_list<const Name *> members) {
    for (const Name *m : members)
        if (compare(status, getattr(status_class, *m), Py_EQ)) return true;
    return false;
}

nb::object read(nb::handle self, const Name &attr, PyTypeObject *expected, bool refresh,
                bool enum_value) {
    if (refresh && !truthy(getattr(self, in_final_state))) call_method(self, refetch_method);
    nb::object value = getattr(self, attr);
    if (enum_value) value = getattr(value, value_attr);
    return expected ? check_return(std::move(value), expected) : value;
}

}  // namespace vrt::records
