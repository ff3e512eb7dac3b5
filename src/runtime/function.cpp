// function.cpp: the function type, C++ bodies behind the face of a compiled Python function.
#include "vrt.h"
#include "shared_types.h"

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrt {

namespace {

// The layout of each compiled function instance. `defaults` holds the values of the last
// `ndefaults` parameters, and `nparams` equals the length of `varnames`.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // This field is deleted only in function_dealloc, not in function_clear. Its Body may
    // therefore still run for as long as the object is alive.
    FunctionDef *def;        // owned; its Body runs the C++ code
    PyObject *name;            // str
    PyObject *qualname;        // str; frozen into the arity errors as the code's qualname is
    PyObject *doc;
    PyObject *defaults;        // tuple or None
    PyObject *kwdefaults;      // None
    PyObject *annotations;     // dict of str -> str
    PyObject *globals;         // the module dict
    PyObject *code;            // code object with argument names, for inspect
    PyObject *varnames;        // tuple of parameter names (interned)
    Py_ssize_t nparams;
    Py_ssize_t ndefaults;
};

FunctionObject *as_function(PyObject *o) { return reinterpret_cast<FunctionObject *>(o); }

/// Joins missing names as CPython does: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string join_missing(const std::vector<std::string> &names) {
    // An empty list gives an empty string. Exactly two names get " and " with no comma, and three
    // or more get an Oxford comma before the last.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

// Each message begins with "()", so the result reads, for example, "f() takes 2 positional
// arguments but 3 were given".
void set_arity_error(FunctionObject *f, const std::string &message) {
    PyErr_Format(PyExc_TypeError, "%U%s", f->qualname, message.c_str());
}

/// Binds positional and keyword arguments to parameters with the interpreter's own
/// checks and messages, in its order: keyword problems, then surplus positionals,
/// then missing ones. Returns false with an exception set.
bool bind(FunctionObject *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          PyObject **bound) {
    const Py_ssize_t n = f->nparams;
    // Positionals beyond `n` are not copied here. They are reported as surplus only after all
    // keyword checks, which keeps the interpreter's order of errors.
    for (Py_ssize_t i = 0; i < n; ++i) bound[i] = i < nargs ? args[i] : nullptr;

    // Under the vectorcall convention, the values of keyword arguments follow the `nargs`
    // positionals in `args`, in the same order as `kwnames`.
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t j = 0;
            for (; j < n; ++j) {
                PyObject *pname = PyTuple_GET_ITEM(f->varnames, j);
                // Parameter names are interned, so a pointer match is tried first. The slower
                // string comparison runs only when no pointer matches.
                if (pname == key) break;
            }
            if (j == n) {
                for (j = 0; j < n; ++j) {
                    int eq = PyUnicode_Compare(PyTuple_GET_ITEM(f->varnames, j), key);
                    if (eq == 0) break;
                    // PyUnicode_Compare returns -1 both for "less" and for an error. Only a
                    // pending exception tells the two apart.
                    if (eq == -1 && PyErr_Occurred()) return false;
                }
            }
            if (j == n) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             f->qualname, key);
                return false;
            }
            // This catches a keyword that names a parameter already filled by a positional, as in
            // `f(1, a=2)` for `f(a)`.
            if (bound[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             f->qualname, key);
                return false;
            }
            // The slots of `bound` are borrowed references. They are owned by the caller's
            // argument array or by the `defaults` tuple.
            bound[j] = args[nargs + k];
        }
    }

    // For example, with n=3, ndefaults=1 and nargs=4 the message reads "f() takes from 2 to 3
    // positional arguments but 4 were given". With n=1 and nargs=2 it reads "takes 1 positional
    // argument but 2 were given".
    if (nargs > n) {
        std::string sig;
        bool plural;
        if (f->ndefaults) {
            sig = "from " + std::to_string(n - f->ndefaults) + " to " + std::to_string(n);
            plural = true;
        } else {
            sig = std::to_string(n);
            plural = n != 1;
        }
        set_arity_error(f, "() takes " + sig + " positional argument" + (plural ? "s" : "") +
                               " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") +
                               " given");
        return false;
    }

    std::vector<std::string> missing;
    // With n=3 and ndefaults=1, first_default is 2, so an empty slot 2 takes `defaults[0]`. An
    // empty slot 0 or 1 is reported as missing.
    const Py_ssize_t first_default = n - f->ndefaults;
    for (Py_ssize_t j = 0; j < n; ++j) {
        if (bound[j]) continue;
        if (j >= first_default) {
            bound[j] = PyTuple_GET_ITEM(f->defaults, j - first_default);
        } else {
            missing.push_back(PyUnicode_AsUTF8(PyTuple_GET_ITEM(f->varnames, j)));
        }
    }
    if (!missing.empty()) {
        // For example, leaving `a` and `b` unbound gives "f() missing 2 required positional
        // arguments: 'a' and 'b'".
        set_arity_error(f, "() missing " + std::to_string(missing.size()) +
                               " required positional argument" + (missing.size() == 1 ? "" : "s") +
                               ": " + join_missing(missing));
        return false;
    }
    return true;
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    FunctionObject *f = as_function(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // A stack buffer serves up to eight parameters without a heap allocation. Larger functions
    // fall back to the vector.
    PyObject *small[8];
    std::vector<PyObject *> large;
    PyObject **bound = small;
    if (f->nparams > 8) {
        large.resize(f->nparams);
        bound = large.data();
    }
    if (!bind(f, args, nargs, kwnames, bound)) return nullptr;
    // The function object holds the definition; keep it alive for the call even if the
    // body drops the last other reference to the function.
    Py_INCREF(self);
    // The body sees exactly `nparams` bound slots, because any surplus or missing argument was
    // rejected by bind above.
    PyObject *result = call_guarded([&] { return f->def->body(Args{bound, size_t(f->nparams)}); });
    Py_DECREF(self);
    return result;
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *f = as_function(self);
    // Instances of a heap type hold a reference to their type, so the type must be visited too.
    // `def` is not visited here.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->varnames);
    // Default values live both in `defaults` (visited) and in the definition's Params;
    // the definition's copies are dropped right after construction.
    return PyObject_VisitManagedDict(self, visit, arg);
}

// Only Python references are dropped here. `def` stays until dealloc, and the `Py_T_OBJECT_EX`
// members raise AttributeError once their fields are NULL.
int function_clear(PyObject *self) {
    FunctionObject *f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->varnames);
    PyObject_ClearManagedDict(self);
    return 0;
}

// The object is untracked before its fields are cleared, so the collector never traverses it half
// torn down. The type is released last, because instances own a reference to their heap type.
void function_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    function_clear(self);
    FunctionDef *def = as_function(self)->def;
    as_function(self)->def = nullptr;
    delete def;   // the body's captures may hold Python objects: still under the GIL here
    tp->tp_free(self);
    Py_DECREF(tp);
}

// This binds the way Python functions do. Access through a class, or with no instance, yields the
// function itself, while access through an instance yields a bound method.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

/// __module__ comes from the globals, as for Python functions; a getset for it
/// would break pydoc's class tree, so it is served here.
PyObject *function_getattro(PyObject *self, PyObject *name) {
    // The lookup goes to the instance dict first, then to `__name__` of the globals. If neither
    // has a value it yields None.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0) {
        PyObject *dict = PyObject_GenericGetDict(self, nullptr);
        if (!dict) return nullptr;
        PyObject *value = nullptr;
        int found = PyDict_GetItemRef(dict, name, &value);
        Py_DECREF(dict);
        if (found < 0) return nullptr;
        if (found) return value;
        FunctionObject *f = as_function(self);
        found = PyDict_GetItemStringRef(f->globals, "__name__", &value);
        if (found < 0) return nullptr;
        if (found) return value;
        Py_RETURN_NONE;
    }
    return PyObject_GenericGetAttr(self, name);
}

int function_setattro(PyObject *self, PyObject *name, PyObject *value) {
    // `__module__` is stored in the instance dict, which is where function_getattro looks first.
    // Deleting it lets the globals' `__name__` show again.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0) {
        PyObject *dict = PyObject_GenericGetDict(self, nullptr);
        if (!dict) return -1;
        int rc = value ? PyDict_SetItem(dict, name, value) : PyDict_DelItem(dict, name);
        Py_DECREF(dict);
        return rc;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// A null closure selects `__name__` and a non-null one selects `__qualname__`, matching the
// closures in function_getset.
PyObject *get_str_field(PyObject *self, void *closure) {
    PyObject *v = closure ? as_function(self)->qualname : as_function(self)->name;
    return Py_NewRef(v);
}

int set_str_field(PyObject *self, PyObject *value, void *closure) {
    // A null `value` means deletion. Deletion is refused with the same TypeError, so neither field
    // is ever left empty.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     closure ? "__qualname__" : "__name__");
        return -1;
    }
    PyObject **slot = closure ? &as_function(self)->qualname : &as_function(self)->name;
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject *get_dict(PyObject *self, void *) { return PyObject_GenericGetDict(self, nullptr); }

// Returning a string makes pickle save the function as a reference to a global of that name,
// rather than saving its state.
PyObject *function_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(as_function(self)->qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_str_field, set_str_field, nullptr, nullptr},
    {"__qualname__", get_str_field, set_str_field, nullptr, (void *)1},
    {"__dict__", get_dict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `__vectorcalloffset__` is how PyType_FromSpec learns where each instance keeps its vectorcall
// pointer. `Py_T_OBJECT_EX` raises AttributeError for a NULL field instead of returning None.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), 0, nullptr},
    {"__defaults__", Py_T_OBJECT_EX, offsetof(FunctionObject, defaults), Py_READONLY, nullptr},
    {"__kwdefaults__", Py_T_OBJECT_EX, offsetof(FunctionObject, kwdefaults), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(FunctionObject, annotations), 0, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(FunctionObject, code), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, so calls made with a tuple and a dict also reach
// function_vectorcall.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, (void *)function_dealloc},
    {Py_tp_traverse, (void *)function_traverse},
    {Py_tp_clear, (void *)function_clear},
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_descr_get, (void *)function_descr_get},
    {Py_tp_repr, (void *)function_repr},
    {Py_tp_getattro, (void *)function_getattro},
    {Py_tp_setattro, (void *)function_setattro},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// The flag Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call a method without building a
// bound method, passing the instance as the first positional argument. The flag
// Py_TPFLAGS_DISALLOW_INSTANTIATION leaves make_function as the only constructor.
PyType_Spec function_spec = {
    "varnel_sdk.compiled_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

/// A code object carrying the argument names and flags, so inspect sees a
/// function-like object (signature, iscoroutinefunction) without any bytecode of ours.
nb::object make_code(const FunctionDef &def, const std::string &qualname, nb::handle module_dict,
                     nb::handle varnames) {
    // The module's `__file__` is used when it is a string. Otherwise the name falls back to
    // "<compiled>".
    nb::object filename = nb::str("<compiled>");
    nb::handle modname = PyDict_GetItemString(module_dict.ptr(), "__file__");
    if (modname && PyUnicode_Check(modname.ptr())) filename = nb::borrow(modname);
    PyCodeObject *empty = PyCode_NewEmpty(PyUnicode_AsUTF8(filename.ptr()), def.name.c_str(), 0);
    if (!empty) throw nb::python_error();
    nb::object stub = nb::steal((PyObject *)empty);
    // Every parameter is positional-or-keyword, so the positional-only and keyword-only counts are
    // 0. CO_COROUTINE makes inspect.iscoroutinefunction report true.
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (def.coroutine) flags |= CO_COROUTINE;
    return stub.attr("replace")(
        nb::arg("co_argcount") = def.params.size(), nb::arg("co_posonlyargcount") = 0,
        nb::arg("co_kwonlyargcount") = 0, nb::arg("co_nlocals") = def.params.size(),
        nb::arg("co_varnames") = varnames, nb::arg("co_flags") = flags,
        nb::arg("co_name") = nb::str(def.name.c_str()),
        nb::arg("co_qualname") = nb::str(qualname.c_str()));
}

}  // namespace

PyTypeObject *function_type() {
    return shared_type("function", [] {
        return (PyTypeObject *)PyType_FromSpec(&function_spec);
    });
}

nb::object make_function(FunctionDef def, nb::handle module_dict, const std::string &qualname_in) {
    // An empty `qualname_in` gives the plain name as the qualname.
    const std::string qualname = qualname_in.empty() ? def.name : qualname_in;
    PyTypeObject *tp = function_type();

    nb::list names;
    nb::dict annotations;
    nb::list defaults;
    for (const Param &p : def.params) {
        names.append(nb::steal(PyUnicode_InternFromString(p.name.c_str())));
        if (!p.annotation.empty()) annotations[p.name.c_str()] = nb::str(p.annotation.c_str());
        // Defaults must be trailing. For example, `(a=1, b)` throws std::logic_error, because `b`
        // has no default while `defaults` is already non-empty.
        if (p.default_value.is_valid()) defaults.append(p.default_value);
        else if (nb::len(defaults))
            throw std::logic_error("parameter without default follows one with a default");
    }
    if (!def.returns.empty()) annotations["return"] = nb::str(def.returns.c_str());
    nb::tuple varnames = nb::tuple(names);
    nb::object code = make_code(def, qualname, module_dict, varnames);

    // tp_alloc zero-fills, sets up the managed dict and weakref slots and
    // starts GC tracking; traverse copes with the fields still being NULL.
    FunctionObject *f = (FunctionObject *)tp->tp_alloc(tp, 0);
    if (!f) throw nb::python_error();
    f->vectorcall = function_vectorcall;
    f->nparams = (Py_ssize_t)def.params.size();
    f->ndefaults = (Py_ssize_t)nb::len(defaults);
    f->name = nb::str(def.name.c_str()).release().ptr();
    f->qualname = nb::str(qualname.c_str()).release().ptr();
    f->doc = def.doc.empty() ? Py_NewRef(Py_None) : nb::str(def.doc.c_str()).release().ptr();
    f->defaults = f->ndefaults ? nb::tuple(defaults).release().ptr() : Py_NewRef(Py_None);
    f->kwdefaults = Py_NewRef(Py_None);
    f->annotations = annotations.release().ptr();
    f->globals = Py_NewRef(module_dict.ptr());
    f->code = code.release().ptr();
    f->varnames = varnames.release().ptr();
    // The default values now live only in `defaults`, which traverse visits. Copies left in `def`
    // would hold references the collector cannot see.
    for (Param &p : def.params) p.default_value.reset();
    // The definition moves onto the heap, is owned by `f`, and is freed in function_dealloc.
    f->def = new FunctionDef(std::move(def));
    // This steals the one reference created by tp_alloc.
    return nb::steal((PyObject *)f);
}

}  // namespace vrt
