// waiters.cpp: the realtime session check and the job and execution completion waiters.
#include "client.h"

namespace varnel {

namespace {

[[noreturn]] void not_yet(const char *name) {
    vrt::raise(PyExc_NotImplementedError, std::string(name) + " arrives with completion tracking");
}

}  // namespace

FunctionSpec validate_realtime_session_spec(nb::handle) {
    return {"_validate_realtime_session", "", {{"self"}}, "None", true,
            [](Args) -> nb::object { not_yet("_validate_realtime_session"); }};
}

FunctionSpec await_job_completion_spec(nb::handle) {
    return {"_await_job_completion", "",
            {{"self"}, {"job", "Job"}, {"timeout", "float", nb::float_(10000.0)}},
            "Optional[JobData]", true,
            [](Args a) -> nb::object {
                // Converted when called, so a bad timeout fails before any await.
                vrt::float_arg(a[2]);
                not_yet("_await_job_completion");
            }};
}

FunctionSpec await_execution_completion_spec(nb::handle) {
    return {"_await_execution_completion", "",
            {{"self"}, {"execution", "JobExecution"}, {"timeout", "float", nb::float_(10000.0)}},
            "Optional[JobExecutionData]", true,
            [](Args a) -> nb::object {
                vrt::float_arg(a[2]);
                not_yet("_await_execution_completion");
            }};
}

}  // namespace varnel
