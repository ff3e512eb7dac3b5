// job_status.cpp: JobStatus, the status texts of a job row.
#include "job.h"

records::StatusEnum job_status("JobStatus");

void build_job_status(nb::handle d) {
    vrt::ClassBuilder cls(d, "JobStatus", nb::make_tuple(vrt::global(d, "Enum")));
    cls.doc("Status of a job.");
    for (const char *member : {"PENDING", "RUNNING", "COMPLETED", "FAILED", "CANCELLED"})
        cls.value(member, nb::str(member));
    cls.finish();
}
