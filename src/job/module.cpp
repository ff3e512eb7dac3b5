// module.cpp: the extension module varnel_sdk.job.
#include "vrt.h"

namespace nb = nanobind;

NB_MODULE(job, m) {}
