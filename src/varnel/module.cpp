// module.cpp: the extension module varnel_sdk.varnel.
#include "vrt.h"

namespace nb = nanobind;

NB_MODULE(varnel, m) {}
