// module.cpp: the extension module varnel_sdk._selftest.
#include "vrt.h"

namespace nb = nanobind;

NB_MODULE(_selftest, m) {}
