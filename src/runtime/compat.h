// compat.h: stand-ins for the C API calls that are public only from CPython 3.13 on, and the
// behaviours in which 3.12 differs from 3.13.
//
// Each stand-in follows the 3.13 call it replaces and is built only on 3.12, so that
// dropping 3.12 later is the deletion of this file, of its one include in vrt.h, and of the
// branches on the vrt::compat flags.
#pragma once

#include <Python.h>

#include <cstdarg>
#include <cstring>

namespace vrt::compat {

/// From 3.13 on, close() of a coroutine whose body returns on GeneratorExit hands back the
/// returned value; 3.12's close() drops it and returns None.
constexpr bool close_returns_value = PY_VERSION_HEX >= 0x030D0000;

}  // namespace vrt::compat

#if PY_VERSION_HEX < 0x030D0000

/// 3.13's PyObject_GetOptionalAttr: 1 and a new reference, 0 when the attribute is missing
/// (no AttributeError left set), -1 on any other error. 3.12 has it as the exported
/// _PyObject_LookupAttr, with the same contract and the same fast path for plain objects.
inline int PyObject_GetOptionalAttr(PyObject *obj, PyObject *name, PyObject **result) {
    return _PyObject_LookupAttr(obj, name, result);
}

/// 3.13's PyObject_GetOptionalAttrString.
inline int PyObject_GetOptionalAttrString(PyObject *obj, const char *name, PyObject **result) {
    PyObject *key = PyUnicode_FromString(name);
    if (!key) {
        *result = nullptr;
        return -1;
    }
    int found = _PyObject_LookupAttr(obj, key, result);
    Py_DECREF(key);
    return found;
}

/// 3.13's PyDict_GetItemRef: 1 and a new reference, 0 when missing, -1 on error (a key
/// whose __hash__ or __eq__ raises), from 3.12's PyDict_GetItemWithError.
inline int PyDict_GetItemRef(PyObject *dict, PyObject *key, PyObject **result) {
    if (!PyDict_Check(dict)) {
        *result = nullptr;
        PyErr_BadInternalCall();
        return -1;
    }
    PyObject *found = PyDict_GetItemWithError(dict, key);
    *result = Py_XNewRef(found);
    if (found) return 1;
    return PyErr_Occurred() ? -1 : 0;
}

/// 3.13's PyDict_GetItemStringRef.
inline int PyDict_GetItemStringRef(PyObject *dict, const char *key, PyObject **result) {
    PyObject *name = PyUnicode_FromString(key);
    if (!name) {
        *result = nullptr;
        return -1;
    }
    int found = PyDict_GetItemRef(dict, name, result);
    Py_DECREF(name);
    return found;
}

/// 3.13's PyEval_GetFrameBuiltins: a new reference to the running frame's builtins. 3.12's
/// PyEval_GetBuiltins returns the same mapping, borrowed.
inline PyObject *PyEval_GetFrameBuiltins() { return Py_XNewRef(PyEval_GetBuiltins()); }

/// 3.13's PyObject_VisitManagedDict: exported in 3.12 under its private name.
inline int PyObject_VisitManagedDict(PyObject *obj, visitproc visit, void *arg) {
    return _PyObject_VisitManagedDict(obj, visit, arg);
}

/// 3.13's PyObject_ClearManagedDict: exported in 3.12 under its private name.
inline void PyObject_ClearManagedDict(PyObject *obj) { _PyObject_ClearManagedDict(obj); }

/// 3.13's PyErr_FormatUnraisable: reports the current exception to sys.unraisablehook with a
/// formatted message. 3.12's _PyErr_WriteUnraisableMsg puts "Exception ignored " before
/// its message itself, so that prefix of ours is handed over without it.
inline void PyErr_FormatUnraisable(const char *format, ...) {
    // Formatting may not run with an exception set: hold it aside meanwhile.
    PyObject *exc = PyErr_GetRaisedException();
    va_list vargs;
    va_start(vargs, format);
    PyObject *message = PyUnicode_FromFormatV(format, vargs);
    va_end(vargs);
    const char *text = message ? PyUnicode_AsUTF8(message) : nullptr;
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    static const char prefix[] = "Exception ignored ";
    if (text && std::strncmp(text, prefix, sizeof prefix - 1) == 0) text += sizeof prefix - 1;
    _PyErr_WriteUnraisableMsg(text, nullptr);
    Py_XDECREF(message);
}

#endif  // PY_VERSION_HEX < 0x030D0000
