// shared_types.cpp: the interpreter-wide registry of the runtime's type objects.
#include "shared_types.h"

#include <string>

namespace vrt {

PyTypeObject *shared_type(const char *key, PyTypeObject *(*make)()) {
    PyObject *registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!registry) throw std::runtime_error("no interpreter dict");
    std::string full = std::string("varnel_sdk.runtime.") + key;
    PyObject *found = nullptr;
    if (PyDict_GetItemStringRef(registry, full.c_str(), &found) < 0) throw nb::python_error();
    if (found) {
        Py_DECREF(found);   // the registry keeps the type alive for the interpreter's life
        return (PyTypeObject *)found;
    }
    PyTypeObject *tp = make();
    if (!tp) throw nb::python_error();
    if (PyDict_SetItemString(registry, full.c_str(), (PyObject *)tp) < 0) {
        Py_DECREF(tp);
        throw nb::python_error();
    }
    Py_DECREF(tp);
    return tp;
}

}  // namespace vrt
