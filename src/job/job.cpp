// job.cpp: Job, the caller's handle on one job, bound to the client that created it.
#include "job.h"

namespace {

using vrt::Args;

// Interned names of the client methods that a job calls on its client.
const Name get_job("_get_job"), get_trevants("_get_trevants");

vrt::FunctionDef init_def() {
    return {.name = "__init__",
            .params = {{"self"}, {"job_data", "JobData"}, {"varnel_client", "Varnel"}},
            .body = [](Args a) {
                // Copies the fields of the JobData argument into this handle and stores the
                // client. It then settles, which recomputes `_in_final_state` through
                // `_cached_in_final_state` without validating.
                records::Attributes self(a[0], job_family);
                records::copy_fields(self, a[1]);
                self.set(attrs::varnel_client, a[2]);
                records::settle(self, false);
                return nb::none();
            }};
}

vrt::FunctionDef update_def() {
    return {.name = "_update_from_data",
            .params = {{"self"}, {"job_data", "JobData"}},
            .returns = "None",
            .body = [](Args a) {
                // `adopt` copies the new row's fields and then settles again, so `_in_final_state`
                // follows the fresh status.
                records::Attributes self(a[0], job_family);
                records::adopt(self, a[1], false);
                return nb::none();
            }};
}

vrt::FunctionDef refetch_def() {
    return {.name = "_refetch",
            .params = {{"self"}},
            .returns = "None",
            .body = [](Args a) {
                // Asks the client for a fresh record with `_get_job(self)` and passes it to
                // `self._update_from_data`.
                records::refetch(a[0], get_job);
                return nb::none();
            }};
}

vrt::FunctionDef job_id_def() {
    // Not type-checked: the identifier is passed on as the service's row holds it, and a
    // fresh submission may not have one yet (None).
    return {.name = "job_id",
            .doc = "The job's identifier, the \"id\" column of its row.",
            .params = {{"self"}},
            .returns = "Optional[str]",
            .body = [](Args a) { return records::read(a[0], job_family, attrs::id, nullptr, false); }};
}

vrt::FunctionDef get_status_def() {
    return {.name = "get_status",
            .doc = "Returns the status of the job.\n\n"
                   "While the job is not in a final state, its row is read again first.\n\n"
                   "Returns:\n"
                   "    str: The status text, for example \"PENDING\" or \"COMPLETED\".\n",
            .params = {{"self"}},
            .returns = "str",
            .body = [](Args a) { return records::read(a[0], job_family, attrs::status, &PyUnicode_Type, true, true); }};
}

vrt::FunctionDef get_executions_def() {
    return {.name = "get_executions",
            .doc = "Retrieves the executions of the job.\n\n"
                   "Returns:\n"
                   "    list[JobExecution]: One handle per execution of the job.\n",
            .params = {{"self"}},
            .returns = "list[JobExecution]",
            .body = [](Args a) {
                nb::handle self = a[0];
                // Delegates to the client's `_get_trevants`, passing this job.
                return self.attr(attrs::varnel_client.get()).attr(get_trevants.get())(self);
            }};
}

vrt::FunctionDef repr_def() {
    return {.name = "__repr__",
            .params = {{"self"}},
            .returns = "str",
            .body = [](Args a) {
                return records::repr(a[0], {{"id", attrs::id}, {"status", attrs::status, true}});
            }};
}

}  // namespace

void build_job(nb::handle d) {
    // The base, JobData, is looked up in the module dict, so `build_job_data` must have run before
    // this.
    vrt::ClassBuilder cls(d, "Job", nb::make_tuple(vrt::global(d, "JobData")));
    cls.doc("A job submitted to the Varnel service, bound to the client that created it.");
    cls.annotate("_varnel_client", "Varnel");
    cls.annotate("_in_final_state", "bool");
    cls.method(init_def());
    cls.method(update_def());
    cls.method(refetch_def());
    cls.property(job_id_def());
    cls.method(get_status_def());
    cls.method(get_executions_def());
    add_job_waiting(cls, d);
    cls.method(repr_def());
    cls.finish();
}
