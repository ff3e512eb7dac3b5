// globals.cpp: late-bound module globals and the imports that bind them.
#include "vrt.h"

#include <string>

namespace vrt {

nb::object global(nb::handle module_dict, const char *name) {
    PyObject *value = nullptr;
    if (PyDict_GetItemStringRef(module_dict.ptr(), name, &value) < 0) throw nb::python_error();
    if (value) return nb::steal(value);
    // As the interpreter does: the builtins of the running frame, so a patched
    // `builtins.input` is the one found.
    PyObject *builtins = PyEval_GetFrameBuiltins();
    if (builtins) {
        int found = PyDict_GetItemStringRef(builtins, name, &value);
        Py_DECREF(builtins);
        if (found < 0) throw nb::python_error();
        if (value) return nb::steal(value);
    } else if (PyErr_Occurred()) {
        throw nb::python_error();
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw nb::python_error();
}

namespace {

/// Resolves ".job" against the package of the importing module.
std::string absolute_name(nb::handle module_dict, const char *module) {
    if (module[0] != '.') return module;
    nb::object package = global(module_dict, "__package__");
    std::string base = package.is_none() ? std::string() : nb::cast<std::string>(package);
    if (base.empty()) {
        std::string name = nb::cast<std::string>(global(module_dict, "__name__"));
        base = name.substr(0, name.rfind('.'));
    }
    return base + module;
}

}  // namespace

nb::object import_into(nb::handle module_dict, const char *module, const char *as) {
    nb::object mod = nb::module_::import_(absolute_name(module_dict, module).c_str());
    PyDict_SetItemString(module_dict.ptr(), as ? as : module, mod.ptr());
    return mod;
}

nb::object import_from(nb::handle module_dict, const char *module, const char *name, const char *as) {
    std::string full = absolute_name(module_dict, module);
    nb::object mod = nb::module_::import_(full.c_str());
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, full.c_str());
        throw nb::python_error();
    }
    nb::object result = nb::steal(value);
    if (PyDict_SetItemString(module_dict.ptr(), as ? as : name, value) < 0) throw nb::python_error();
    return result;
}

}  // namespace vrt
