// waiters.cpp: the coroutine methods that keep the realtime session fresh and wait for jobs and executions.
#include "client.h"
#include "coroutine.h"
#include "realtime_wait.h"

namespace varnel {
namespace {

// The job settings handed to start_wait: job rows of JOB_TABLE looked up by the job's job_id,
// re-read through _get_job and returned as JobData.
const WaitKind job_wait{
    .name = "_await_job_completion",
    .qualname = "Varnel._await_job_completion",
    .noun = "job",
    .channel = "job_updates",
    .table = "JOB_TABLE",
    .id_attr = "job_id",
    .fetch = "_get_job",
    .record_type = "JobData",
    .elapsed_in_timeout = false,
};

// Same shape as job_wait, but for execution rows keyed by the execution's id, re-read through
// _get_execution. It also sets elapsed_in_timeout to true where job_wait sets it to false.
const WaitKind execution_wait{
    .name = "_await_execution_completion",
    .qualname = "Varnel._await_execution_completion",
    .noun = "execution",
    .channel = "execution_updates",
    .table = "TREVANT_TABLE",
    .id_attr = "id",
    .fetch = "_get_execution",
    .record_type = "JobExecutionData",
    .elapsed_in_timeout = true,
};

/// The asynchronous client's twin of the synchronous session check: the same 60 s margin
/// against the wall clock in whole seconds.
vrt::Coro validate_realtime_session(nb::handle d, nb::handle self) {
    // A separate 60 from the synchronous expiration_buffer constant, so changing one does not
    // change the other.
    nb::object expiration_buffer = nb::int_(60);
    nb::object session = co_await self.attr("_realtime").attr("auth").attr("get_session")();
    // The subtraction comes before the clock is read, so a session with an unusable expires_at
    // fails first, as in the synchronous check. For example, expires_at 1000 gives 940: at now 939
    // the session is kept, and at now 940 it is refreshed.
    nb::object remaining = nb::steal(
        PyNumber_Subtract(session.attr("expires_at").ptr(), expiration_buffer.ptr()));
    if (!remaining.is_valid()) throw nb::python_error();
    // int() of time.time() truncates to whole seconds.
    nb::object now = nb::steal(PyNumber_Long(vrt::global(d, "time").attr("time")().ptr()));
    if (!now.is_valid()) throw nb::python_error();
    if (vrt::compare(remaining, now, Py_GT))
        co_return nb::none();
    nb::object refreshed = co_await self.attr("_realtime").attr("auth").attr("refresh_session")();
    // A falsy refresh result, or one without a session, ends the wait with a plain Exception.
    if (!truthy(refreshed) || !truthy(refreshed.attr("session")))
        vrt::raise(PyExc_Exception, "Session refresh failed. Please log in again.");
    co_return nb::none();
}

}  // namespace

FunctionDef validate_realtime_session_def(nb::handle d) {
    return {.name = "_validate_realtime_session",
            .params = {{"self"}},
            .returns = "None",
            .coroutine = true,
            .body = [d](Args a) {
                // The returned coroutine object carries this name and qualname, and holds self in
                // its argument tuple.
                return vrt::make_coroutine(validate_realtime_session(d, a[0]),
                                           "_validate_realtime_session",
                                           "Varnel._validate_realtime_session",
                                           nb::make_tuple(a[0]));
            }};
}

FunctionDef await_job_completion_def(nb::handle d) {
    return {.name = "_await_job_completion",
            .params = {{"self"}, {"job", "Job"}, {"timeout", "float", nb::float_(10000.0)}},
            .returns = "Optional[JobData]",
            .coroutine = true,
            .body = [d](Args a) {
                // The timeout is converted when the method is called, so a bad value fails before
                // any coroutine is created.
                nb::object timeout = vrt::float_arg(a[2]);
                return start_wait(d, job_wait, a[0], a[1], timeout);
            }};
}

FunctionDef await_execution_completion_def(nb::handle d) {
    return {.name = "_await_execution_completion",
            .params = {{"self"}, {"execution", "JobExecution"}, {"timeout", "float", nb::float_(10000.0)}},
            .returns = "Optional[JobExecutionData]",
            .coroutine = true,
            .body = [d](Args a) {
                nb::object timeout = vrt::float_arg(a[2]);
                return start_wait(d, execution_wait, a[0], a[1], timeout);
            }};
}

}  // namespace varnel
