// module.cpp: the extension module varnel_sdk.trevant, the execution records.
#include "module.h"
#include "trevant.h"

VRT_MODULE(trevant, m) {
    m.doc() = "Execution records: JobExecutionStatus, JobExecutionData and the JobExecution handle.";
    nb::handle d = PyModule_GetDict(m.ptr());
    execution_family.module_dict = d;
    // The client and Job appear in annotations only: importing them here would make
    // the records depend on the modules that depend on the records.
    vrt::import_from(d, "typing", "Any");
    vrt::import_from(d, "typing", "Optional");
    vrt::import_from(d, "typing", "TYPE_CHECKING");
    vrt::import_from(d, "enum", "Enum");
    vrt::import_from(d, "datetime", "datetime");
    build_execution_status(d);
    build_execution_data(d);
    build_execution(d);
}
