// status.cpp: the status enumeration of a record family, as a late-bound module global.
#include "records.h"

namespace records {

nb::object StatusEnum::lookup(nb::handle module_dict, nb::handle value) const {
    return global(module_dict, name_)(value);
}

bool StatusEnum::any_of(nb::handle module_dict, nb::handle status,
                        std::initializer_list<const Name *> members) const {
    nb::object cls = global(module_dict, name_);
    for (const Name *m : members) {
        nb::object member = nb::steal(PyObject_GetAttr(cls.ptr(), m->get()));
        if (!member.is_valid()) throw nb::python_error();
        if (vrt::compare(status, member, Py_EQ)) return true;
    }
    return false;
}

}  // namespace records
