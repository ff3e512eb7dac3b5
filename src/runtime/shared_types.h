// shared_types.h: runtime internals shared by the runtime's own files.
#pragma once

#include "vrt.h"

namespace vrt {

/// One type object per interpreter for all modules of the package: every module
/// links the runtime statically, and the first to ask creates the type and keeps
/// it in the interpreter's dict, so `type(f)` is the same for functions of every
/// module. `make` returns a new reference or nullptr with an error set.
PyTypeObject *shared_type(const char *key, PyTypeObject *(*make)());

/// Runs a C++ body at a boundary with Python: its result as a new reference,
/// or nullptr with the exception set.
template <typename F> PyObject *call_guarded(F &&fn) noexcept {
    try {
        nb::object result = fn();
        return result.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (...) {
        translate_current_exception();
    }
    return nullptr;
}

PyTypeObject *function_type();

}  // namespace vrt
