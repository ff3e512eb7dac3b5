// function_probes.cpp: functions and classes built with the runtime for its tests.
#include "vrt.h"

namespace nb = nanobind;

void add_function_probes(nb::module_ &) {}
