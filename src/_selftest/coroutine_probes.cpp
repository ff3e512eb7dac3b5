// coroutine_probes.cpp: bridged coroutines for the bridge's tests.
#include "coroutine.h"

namespace nb = nanobind;

void add_coroutine_probes(nb::module_ &) {}
