// execution_status.cpp: JobExecutionStatus, the status texts of an execution row.
#include "trevant.h"

records::StatusEnum execution_status("JobExecutionStatus");

void build_execution_status(nb::handle d) {
    vrt::ClassBuilder cls(d, "JobExecutionStatus", nb::make_tuple(vrt::global(d, "Enum")));
    cls.doc("Status of a job execution.");
    for (const char *member : {"COMPLETED", "FAILED", "PENDING"}) cls.value(member, nb::str(member));
    cls.finish();
}
