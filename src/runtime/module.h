// module.h: VRT_MODULE, the module entry point of the package's extension modules.
//
// It is nanobind's NB_MODULE but for one thing: an exception raised while the module
// loads leaves as itself. A module whose import of qiskit fails must fail with that
// ImportError, as a Python module would, not with nanobind's generic "error while
// initializing the extension" that only carries it as its cause.
//
// Private nanobind API: detail::internals, nb_module_init, init_singletons, nb_backend_init,
// module_new and NB_ABI_MINOR_TAG, as NB_MODULE expands them in nanobind 3.0 and 3.1 (the
// package pins nanobind below 4); compare with NB_MODULE on every nanobind upgrade.
#pragma once

#include "shared_types.h"

#define VRT_MODULE(name, variable) VRT_MODULE_IMPL(name, variable)
#define VRT_MODULE_IMPL(name, variable)                                                  \
    static void vrt_##name##_exec_impl(nanobind::module_);                               \
    static int vrt_##name##_exec(PyObject *m) {                                          \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);         \
        if (!nanobind::detail::internals) return -1;                                     \
        try {                                                                            \
            vrt_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));              \
            return 0;                                                                    \
        } catch (nanobind::python_error &e) {                                            \
            e.restore();                                                                 \
        } catch (...) {                                                                  \
            vrt::translate_current_exception();                                          \
        }                                                                                \
        return -1;                                                                       \
    }                                                                                    \
    static PyObject *vrt_##name##_def = nullptr;                                         \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                 \
    extern "C" PyObject *PyInit_##name(void) {                                           \
        nanobind::detail::init_singletons();                                             \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                   \
        if (!vrt_##name##_def)                                                           \
            vrt_##name##_def = NB_CALL(module_new)(#name, nullptr, (void *)vrt_##name##_exec, \
                                                   NB_ABI_MINOR_TAG);                    \
        return vrt_##name##_def;                                                         \
    }                                                                                    \
    void vrt_##name##_exec_impl(nanobind::module_ variable)
