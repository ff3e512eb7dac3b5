// module.cpp: the extension module varnel_sdk.job, the job records.
#include "module.h"
#include "job.h"

VRT_MODULE(job, m) {
    m.doc() = "Job records: JobStatus, JobData and the Job handle.";
    nb::handle d = PyModule_GetDict(m.ptr());
    job_family.module_dict = d;
    // The client and JobExecution appear in annotations only, as in module trevant.
    vrt::import_from(d, "typing", "Any");
    vrt::import_from(d, "typing", "Optional");
    vrt::import_from(d, "typing", "TYPE_CHECKING");
    vrt::import_from(d, "enum", "Enum");
    vrt::import_from(d, "datetime", "datetime");
    vrt::import_into(d, "asyncio");
    build_job_status(d);
    build_job_data(d);
    build_job(d);
}
