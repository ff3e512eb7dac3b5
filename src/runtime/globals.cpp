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

nb::object from_import(nb::handle module, const char *name) {
    // As the IMPORT_FROM instruction: the attribute, else a submodule that the fromlist of
    // __import__ has put in sys.modules; errors other than AttributeError are the import's.
    PyObject *value = nullptr;
    if (PyObject_GetOptionalAttrString(module.ptr(), name, &value) < 0) throw nb::python_error();
    if (value) return nb::steal(value);
    nb::object package = nb::steal(PyObject_GetAttrString(module.ptr(), "__name__"));
    if (!package.is_valid()) PyErr_Clear();
    if (package.is_valid() && PyUnicode_Check(package.ptr())) {
        nb::object full = nb::steal(PyUnicode_FromFormat("%U.%s", package.ptr(), name));
        if (!full.is_valid()) throw nb::python_error();
        if (PyDict_GetItemRef(PyImport_GetModuleDict(), full.ptr(), &value) < 0) throw nb::python_error();
        if (value) return nb::steal(value);
    } else {
        package = nb::str("<unknown module name>");
    }
    nb::object path = nb::steal(PyModule_GetFilenameObject(module.ptr()));
    nb::object message;
    if (!path.is_valid()) {
        PyErr_Clear();
        path = nb::none();
        message = nb::steal(PyUnicode_FromFormat("cannot import name '%s' from %R (unknown location)",
                                                 name, package.ptr()));
    } else {
        message = nb::steal(PyUnicode_FromFormat("cannot import name '%s' from %R (%S)", name,
                                                 package.ptr(), path.ptr()));
    }
    if (!message.is_valid()) throw nb::python_error();
    nb::object error = nb::steal(PyObject_CallOneArg(PyExc_ImportError, message.ptr()));
    if (!error.is_valid()) throw nb::python_error();
    nb::setattr(error, "name", package);
    nb::setattr(error, "path", path);
    nb::setattr(error, "name_from", nb::str(name));
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw nb::python_error();
}

nb::object import_for_from(nb::handle module_dict, const char *module, std::initializer_list<const char *> names) {
    nb::list fromlist;
    for (const char *n : names) fromlist.append(nb::str(n));
    // The builtin __import__ as the frame sees it, so a patched one is honoured, as the
    // statement honours it.
    return global(module_dict, "__import__")(nb::str(absolute_name(module_dict, module).c_str()),
                                             module_dict, nb::none(), nb::tuple(fromlist), 0);
}

nb::object import_from(nb::handle module_dict, const char *module, const char *name, const char *as) {
    nb::object value = from_import(import_for_from(module_dict, module, {name}), name);
    if (PyDict_SetItemString(module_dict.ptr(), as ? as : name, value.ptr()) < 0) throw nb::python_error();
    return value;
}

}  // namespace vrt
