// options.cpp: MultipleExecutionJob, the options of a job fed over several submissions.
#include "client.h"

namespace varnel {

void build_multiple_execution_job(nb::handle d) {
    vrt::ClassBuilder cls(d, "MultipleExecutionJob");
    cls.annotate("override_job_id", "Optional[str]");
    cls.annotate("reset_status", "bool");
    cls.annotate("update_job_on_completion", "bool");
    cls.method({"__init__", "",
                {{"self"},
                 {"override_job_id", "Optional[str]", nb::none()},
                 {"reset_status", "bool", nb::bool_(true)},
                 {"update_job_on_completion", "bool", nb::bool_(true)}},
                "", false,
                [](Args a) -> nb::object {
                    check_args({{a[1], "override_job_id", &PyUnicode_Type, true}});
                    // The flags travel to the service as given: no conversion, no test.
                    a[0].attr("override_job_id") = a[1];
                    a[0].attr("reset_status") = a[2];
                    a[0].attr("update_job_on_completion") = a[3];
                    return nb::none();
                }});
    cls.finish();
}

}  // namespace varnel
