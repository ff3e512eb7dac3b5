// module.cpp: varnel_sdk._selftest, probes that let the tests drive the runtime
// layer directly (function objects, classes, the coroutine bridge).
#include "module.h"
#include "vrt.h"

namespace nb = nanobind;

void add_function_probes(nb::module_ &m);
void add_coroutine_probes(nb::module_ &m);

VRT_MODULE(_selftest, m) {
    add_function_probes(m);
    add_coroutine_probes(m);
}
