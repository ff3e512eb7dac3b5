// module.cpp: the extension module varnel_sdk.trevant.
#include "vrt.h"

namespace nb = nanobind;

NB_MODULE(trevant, m) {}
