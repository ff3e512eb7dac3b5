// waiters.cpp: the coroutine methods that keep the realtime session fresh and wait for jobs and executions.
#include "client.h"
#include "coroutine.h"
#include "realtime_wait.h"

namespace varnel {
namespace {

const WaitKind job_wait{
    "_await_job_completion", "Varnel._await_job_completion", "job", "job_updates", "JOB_TABLE",
    "job_id", "_get_job", "JobData", false,
};

const WaitKind execution_wait{
    "_await_execution_completion", "Varnel._await_execution_completion", "execution",
    "execution_updates", "TREVANT_TABLE", "id", "_get_execution", "JobExecutionData", true,
};

/// `a > b` as an `if` sees it.
bool greater(nb::handle a, nb::handle b) {
    nb::object result = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT));
    if (!result.is_valid()) throw nb::python_error();
    return truthy(result);
}

/// The asynchronous client's twin of the synchronous session check: the same 60 s margin
/// against the wall clock in whole seconds.
vrt::Coro validate_realtime_session(nb::handle d, nb::handle self) {
    nb::object expiration_buffer = nb::int_(60);
    nb::object session = co_await self.attr("_realtime").attr("auth").attr("get_session")();
    nb::object remaining = nb::steal(
        PyNumber_Subtract(session.attr("expires_at").ptr(), expiration_buffer.ptr()));
    if (!remaining.is_valid()) throw nb::python_error();
    nb::object now = nb::steal(PyNumber_Long(vrt::global(d, "time").attr("time")().ptr()));
    if (!now.is_valid()) throw nb::python_error();
    if (greater(remaining, now))
        co_return nb::none();
    nb::object refreshed = co_await self.attr("_realtime").attr("auth").attr("refresh_session")();
    if (!truthy(refreshed) || !truthy(refreshed.attr("session")))
        vrt::raise(PyExc_Exception, "Session refresh failed. Please log in again.");
    co_return nb::none();
}

}  // namespace

FunctionSpec validate_realtime_session_spec(nb::handle d) {
    return {"_validate_realtime_session",
            "",
            {{"self"}},
            "None",
            true,
            [d](Args a) {
                return vrt::make_coroutine(validate_realtime_session(d, a[0]),
                                           "_validate_realtime_session",
                                           "Varnel._validate_realtime_session",
                                           nb::make_tuple(a[0]));
            }};
}

FunctionSpec await_job_completion_spec(nb::handle d) {
    return {"_await_job_completion",
            "",
            {{"self"}, {"job", "Job"}, {"timeout", "float", nb::float_(10000.0)}},
            "Optional[JobData]",
            true,
            [d](Args a) {
                nb::object timeout = vrt::float_arg(a[2]);
                return start_wait(d, job_wait, a[0], a[1], timeout);
            }};
}

FunctionSpec await_execution_completion_spec(nb::handle d) {
    return {"_await_execution_completion",
            "",
            {{"self"}, {"execution", "JobExecution"}, {"timeout", "float", nb::float_(10000.0)}},
            "Optional[JobExecutionData]",
            true,
            [d](Args a) {
                nb::object timeout = vrt::float_arg(a[2]);
                return start_wait(d, execution_wait, a[0], a[1], timeout);
            }};
}

}  // namespace varnel
