// records_status.cpp: the status enumeration of a record family, as a late-bound module global.
#include "records.h"

namespace vrt::records {

namespace {

const Name value2member_map("_value2member_map_");

}  // namespace

void StatusEnum::created(nb::handle module_dict) {
    nb::object cls = global(module_dict, name_);
    Py_XSETREF(created_, cls.release().ptr());
}

nb::object StatusEnum::lookup(nb::handle module_dict, nb::handle value) const {
    nb::object cls = global(module_dict, name_);
    // The enum's own search starts in this map; a text that is no member (or anything but an
    // exact text) takes the full call, so the enum raises its own ValueError.
    if (cls.ptr() == created_ && PyUnicode_CheckExact(value.ptr())) {
        PyObject *map = _PyType_Lookup((PyTypeObject *)created_, value2member_map.get());
        PyObject *member = nullptr;
        if (map && PyDict_CheckExact(map) && PyDict_GetItemRef(map, value.ptr(), &member) < 0)
            throw nb::python_error();
        if (member) return nb::steal(member);
    }
    return cls(value);
}

bool StatusEnum::any_of(nb::handle module_dict, nb::handle status,
                        std::initializer_list<const Name *> members) const {
    nb::object cls = global(module_dict, name_);
    for (const Name *m : members) {
        // Members of the class created here sit in its dict and cannot be reassigned.
        PyObject *member = cls.ptr() == created_ ? _PyType_Lookup((PyTypeObject *)created_, m->get()) : nullptr;
        nb::object value = member && Py_TYPE(member) == (PyTypeObject *)created_
                               ? nb::borrow(member)
                               : nb::steal(PyObject_GetAttr(cls.ptr(), m->get()));
        if (!value.is_valid()) throw nb::python_error();
        if (compare(status, value, Py_EQ)) return true;
    }
    return false;
}

}  // namespace vrt::records
