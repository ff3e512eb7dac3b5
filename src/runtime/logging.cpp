// logging.cpp: DEBUG records through each module's own logger, a late-bound module global.
#include "vrt.h"

namespace vrt {

namespace {

constexpr int debug_level = 10;  // logging.DEBUG

}  // namespace

void bind_logger(nb::handle module_dict) {
    nb::object logging = nb::module_::import_("logging");
    nb::object logger = logging.attr("getLogger")(global(module_dict, "__name__"));
    if (PyDict_SetItemString(module_dict.ptr(), "_logger", logger.ptr()) < 0) throw nb::python_error();
}

nb::object debug_logger(nb::handle module_dict) {
    PyObject *logger = nullptr;
    if (PyDict_GetItemStringRef(module_dict.ptr(), "_logger", &logger) < 0) throw nb::python_error();
    if (!logger) return nb::object();
    nb::object held = nb::steal(logger);
    if (!truthy(held.attr("isEnabledFor")(debug_level))) return nb::object();
    return held;
}

}  // namespace vrt
