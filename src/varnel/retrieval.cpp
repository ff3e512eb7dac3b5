// retrieval.cpp: reading job and execution rows back from the tables as records, and a caller's
// own jobs by id or newest first.
#include "client.h"

#include <functional>
#include <string>

namespace varnel {

namespace {

thread_local bool single_attempt = false;

/// The frame the three reads share: any Exception becomes a RuntimeError with
/// the read's prefix and the cause's text, chained to it.
nb::object guarded(const char *prefix, const std::function<nb::object()> &read) {
    try {
        return read();
    } catch (nb::python_error &e) {
        if (!vrt::is_exception(e)) throw;
        vrt::raise_from(e, PyExc_RuntimeError, prefix + vrt::text(e.value()));
    }
}

/// Runs one table read and logs at DEBUG what was read, how many rows came back and how long
/// it took. `describe` tells the filter (table names and ids only) and runs only when somebody
/// listens.
nb::object logged_read(nb::handle d, nb::handle table, const std::function<std::string()> &describe,
                       const std::function<nb::object()> &read) {
    return logged_call(
        d, [&] { return "read " + vrt::text(table) + " (" + describe() + ")"; }, read,
        [](nb::handle rows) {
            Py_ssize_t count = PyObject_Length(rows.ptr());
            if (count < 0) PyErr_Clear();  // rows without a length only lose their count
            return ": " + std::to_string(count) + " rows";
        });
}

/// `select("*")` of the rows of `table` whose `column` equals `value`.
nb::object select_rows(nb::handle d, nb::handle self, const char *table, const char *column, nb::handle value) {
    nb::object name = vrt::global(d, table);
    return logged_read(d, name, [&] { return std::string(column) + " = " + vrt::text(value); }, [&]() -> nb::object {
        nb::object query = self.attr("_supabase")
            .attr("table")(name)
            .attr("select")("*")
            .attr("eq")(column, value);
        // Table clients before the retry switch retry nothing, so there is nothing to turn off.
        if (single_attempt && nb::hasattr(query, "retry")) query = query.attr("retry")(false);
        return query.attr("execute")().attr("data");
    });
}

/// The service's answer to an id that is not a uuid: Postgres's invalid_text_representation,
/// which says the value cannot be the id of any row.
bool malformed_id(nb::python_error &e) {
    nb::object code = nb::getattr(e.value(), "code", nb::none());
    return code.equal(nb::str("22P02"));
}

/// The `status` argument of `jobs` as the status text the rows hold, or None: a JobStatus
/// member or one of their values; anything else is refused before the service is asked.
nb::object status_filter(nb::handle d, nb::handle status) {
    if (status.is_none()) return nb::none();
    nb::object job_status = vrt::global(d, "JobStatus");
    if (nb::isinstance(status, job_status)) return status.attr("value");
    if (!PyUnicode_CheckExact(status.ptr()))
        vrt::raise(PyExc_TypeError, "Argument 'status' has incorrect type (expected JobStatus or str, got " +
                                        vrt::text(status.type().attr("__name__")) + ")");
    std::string known;
    for (nb::handle member : job_status) {
        if (member.attr("value").equal(status)) return nb::borrow(status);
        known += (known.empty() ? "" : ", ") + vrt::text(member.attr("value"));
    }
    vrt::raise(PyExc_ValueError, "Unknown job status " + vrt::text(nb::repr(status)) + "; expected one of " + known);
}

}  // namespace

FunctionDef get_job_def(nb::handle d) {
    return {.name = "_get_job",
            .doc = "Retrieves the job metadata.\n\n"
                   "Args:\n"
                   "    job (Job): The job to retrieve data for.\n\n"
                   "Returns:\n"
                   "    JobData: JobData object with the job metadata.",
            .params = {{"self"}, {"job", "Job"}},
            .returns = "JobData",
            .body = [d](Args a) {
                nb::handle self = a[0], job = a[1];
                return guarded("Failed to check the job status: ", [&] {
                    self.attr("_validate_supabase_session")();
                    nb::object rows = select_rows(d, self, "JOB_TABLE", "id", job.attr("job_id"));
                    return vrt::global(d, "JobData")(rows[nb::int_(0)]);
                });
            }};
}

FunctionDef get_trevants_def(nb::handle d) {
    return {.name = "_get_trevants",
            .doc = "Retrieves the results of all executions associated with a job.\n\n"
                   "Args:\n"
                   "    job (Job): The job to retrieve executions for.\n\n"
                   "Returns:\n"
                   "    list[JobExecution]: List of JobExecution objects for the job.",
            .params = {{"self"}, {"job", "Job"}},
            .returns = "list[JobExecution]",
            .body = [d](Args a) {
                nb::handle self = a[0], job = a[1];
                return guarded("Failed to retrieve job executions: ", [&] {
                    self.attr("_validate_supabase_session")();
                    nb::object rows = select_rows(d, self, "TREVANT_TABLE", "job_id", job.attr("job_id"));
                    nb::list executions;
                    for (nb::handle row : rows)
                        executions.append(vrt::global(d, "JobExecution")(vrt::global(d, "JobExecutionData")(row), job));
                    return nb::object(executions);
                });
            }};
}

FunctionDef get_execution_def(nb::handle d) {
    return {.name = "_get_execution",
            .doc = "Retrieves the metadata of a specific job execution.\n\n"
                   "Args:\n"
                   "    execution (JobExecution): The execution to retrieve data for.\n\n"
                   "Returns:\n"
                   "    JobExecutionData: JobExecutionData object with the execution metadata.",
            .params = {{"self"}, {"execution", "JobExecution"}},
            .returns = "JobExecutionData",
            .body = [d](Args a) {
                nb::handle self = a[0], execution = a[1];
                return guarded("Failed to check the job execution status: ", [&] {
                    self.attr("_validate_supabase_session")();
                    nb::object rows = select_rows(d, self, "TREVANT_TABLE", "id", execution.attr("id"));
                    return vrt::global(d, "JobExecutionData")(rows[nb::int_(0)]);
                });
            }};
}

FunctionDef job_def(nb::handle d) {
    return {.name = "job",
            .doc = "Returns a handle on one of your jobs, for example after a restart.\n\n"
                   "The handle works as the one ``execute`` returned: its status, executions and waits.\n\n"
                   "Args:\n"
                   "    job_id (str): The job's identifier (``job.job_id``).\n\n"
                   "Returns:\n"
                   "    Job: The job's handle.\n\n"
                   "Raises:\n"
                   "    LookupError: No job of yours has this identifier.",
            .params = {{"self"}, {"job_id", "str"}},
            .returns = "Job",
            .body = [d](Args a) -> nb::object {
                nb::handle self = a[0], job_id = a[1];
                check_args({{job_id, "job_id", &PyUnicode_Type}});
                nb::object job_data = guarded("Failed to check the job status: ", [&]() -> nb::object {
                    self.attr("_validate_supabase_session")();
                    nb::object rows;
                    try {
                        rows = select_rows(d, self, "JOB_TABLE", "id", job_id);
                    } catch (nb::python_error &e) {
                        if (!malformed_id(e)) throw;
                        return nb::none();
                    }
                    if (nb::len(rows) == 0) return nb::none();
                    return vrt::global(d, "JobData")(rows[nb::int_(0)]);
                });
                // The service shows a caller only the rows of their own jobs, so another
                // account's job reads as no job at all; the message says nothing more either.
                if (job_data.is_none()) vrt::raise(PyExc_LookupError, "No job with id " + vrt::text(nb::repr(job_id)));
                return vrt::global(d, "Job")(job_data, self);
            }};
}

FunctionDef jobs_def(nb::handle d) {
    return {.name = "jobs",
            .doc = "Lists your jobs, newest first.\n\n"
                   "Args:\n"
                   "    limit (int): At most this many jobs (at least 1).\n"
                   "    status (JobStatus | str | None): Only jobs in this status (a JobStatus or its value).\n\n"
                   "Returns:\n"
                   "    list[Job]: One handle per job, the most recently created first.",
            .params = {{"self"}, {"limit", "int", nb::int_(20)}, {"status", "Optional[Union[JobStatus, str]]", nb::none()}},
            .returns = "list[Job]",
            .body = [d](Args a) -> nb::object {
                nb::handle self = a[0], limit = a[1];
                check_args({{limit, "limit", &PyLong_Type}});
                if (PyObject_RichCompareBool(limit.ptr(), nb::int_(1).ptr(), Py_LT) == 1)
                    vrt::raise(PyExc_ValueError, "limit must be at least 1, got " + vrt::text(limit));
                nb::object status = status_filter(d, a[2]);
                return guarded("Failed to retrieve jobs: ", [&]() -> nb::object {
                    self.attr("_validate_supabase_session")();
                    nb::object table = vrt::global(d, "JOB_TABLE");
                    auto what = [&] {
                        std::string text = "newest " + vrt::text(limit);
                        return status.is_none() ? text : text + ", status = " + vrt::text(status);
                    };
                    nb::object rows = logged_read(d, table, what, [&]() -> nb::object {
                        nb::object query = self.attr("_supabase").attr("table")(table).attr("select")("*");
                        if (!status.is_none()) query = query.attr("eq")("status", status);
                        return query.attr("order")("created_at", nb::arg("desc") = true)
                            .attr("limit")(limit)
                            .attr("execute")()
                            .attr("data");
                    });
                    nb::list jobs;
                    for (nb::handle row : rows)
                        jobs.append(vrt::global(d, "Job")(vrt::global(d, "JobData")(row), self));
                    return std::move(jobs);
                });
            }};
}

SingleAttemptReads::SingleAttemptReads() : outer_(single_attempt) { single_attempt = true; }

SingleAttemptReads::~SingleAttemptReads() { single_attempt = outer_; }

}  // namespace varnel
