// retrieval.cpp: reading job and execution rows back from the tables as records.
#include "client.h"

#include <functional>

namespace varnel {

namespace {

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

/// `select("*")` of the rows of `table` whose `column` equals `value`.
nb::object select_rows(nb::handle d, nb::handle self, const char *table, const char *column, nb::handle value) {
    return self.attr("_supabase")
        .attr("table")(vrt::global(d, table))
        .attr("select")("*")
        .attr("eq")(column, value)
        .attr("execute")()
        .attr("data");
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

}  // namespace varnel
