// attributes.cpp: record attributes kept on the instance dict wherever that is all the protocol does.
#include "records.h"

namespace records {

namespace {

const Name dict_attr("__dict__");

// _PyType_Lookup is private CPython API, exported with the same contract in 3.12 and 3.13;
// PyUnstable_Type_AssignVersionTag is unstable API since 3.12.
bool no_data_descriptor(PyTypeObject *type, const Name &name) {
    PyObject *found = _PyType_Lookup(type, name.get());
    return !found || !Py_TYPE(found)->tp_descr_set;
}

/// Whether, for instances of `type`, `self.x` and `self.x = v` come down to the instance dict
/// for every attribute of the family: the ordinary attribute protocol, the standard __dict__,
/// and no data descriptor (property, slot) under any of the names anywhere in the class tree.
/// A plain class attribute or method of such a name changes nothing: the instance dict wins
/// over it, and a name missing from the dict is still read through the full protocol.
bool verify(PyTypeObject *type, const Family &family) {
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr ||
        !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT))
        return false;
    PyObject *dict_descriptor = _PyType_Lookup(type, dict_attr.get());
    if (!dict_descriptor || !Py_IS_TYPE(dict_descriptor, &PyGetSetDescr_Type)) return false;
    for (const Field &f : family.fields)
        if (!no_data_descriptor(type, f.attr)) return false;
    for (const Name *name : family.handle_attributes)
        if (!no_data_descriptor(type, *name)) return false;
    return true;
}

/// `verify`, remembered per class and version: any change to a class or to one of its bases
/// gives it a new version tag, so a patched class is looked at again.
bool plain(PyTypeObject *type, const Family &family) {
    if (type->tp_version_tag == 0 && !PyUnstable_Type_AssignVersionTag(type)) return false;
    struct Entry {
        PyTypeObject *type;
        unsigned int version;
        const Family *family;
        bool plain;
    };
    // A handful of classes take turns (a record, its handle, the job's two): a small table
    // searched whole, so that no two of them can keep evicting each other.
    static Entry cache[8];
    static unsigned next;
    for (const Entry &e : cache)
        if (e.type == type && e.version == type->tp_version_tag && e.family == &family) return e.plain;
    Entry &e = cache[next++ % 8];
    e = {type, type->tp_version_tag, &family, verify(type, family)};
    return e.plain;
}

}  // namespace

nb::object instance_dict(nb::handle obj, const Family &family) {
    PyObject *d = plain(Py_TYPE(obj.ptr()), family) ? PyObject_GenericGetDict(obj.ptr(), nullptr)
                                                    : PyObject_GetAttr(obj.ptr(), dict_attr.get());
    if (!d) throw nb::python_error();
    return nb::steal(d);
}

Attributes::Attributes(nb::handle self, const Family &family) : self_(self), family_(family) {
    refresh();
}

void Attributes::refresh() {
    dict_.reset();
    if (!plain(Py_TYPE(self_.ptr()), family_)) return;
    PyObject *d = PyObject_GenericGetDict(self_.ptr(), nullptr);
    if (!d) throw nb::python_error();
    dict_ = nb::steal(d);
}

nb::object Attributes::get(const Name &name) const {
    PyObject *v = nullptr;
    if (dict_.is_valid() && PyDict_GetItemRef(dict_.ptr(), name.get(), &v) < 0) throw nb::python_error();
    // Not in the dict: a class attribute, or the interpreter's own AttributeError.
    if (!v) v = PyObject_GetAttr(self_.ptr(), name.get());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

void Attributes::set(const Name &name, nb::handle value) const {
    int rc = dict_.is_valid() ? PyDict_SetItem(dict_.ptr(), name.get(), value.ptr())
                              : PyObject_SetAttr(self_.ptr(), name.get(), value.ptr());
    if (rc < 0) throw nb::python_error();
}

}  // namespace records
