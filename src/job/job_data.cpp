// job_data.cpp: JobData, one job row as a record.
#include "job.h"

#include <array>

namespace {

using vrt::Args;
using records::Convert;
using records::Field;

/// The columns of a job row. A fresh submission carries only id (possibly None), user_id,
/// status and qasm; the others then stay None.
const std::array<Field, 7> job_fields{{
    {attrs::id, Name("id"), "Optional[str]"},
    {attrs::user_id, Name("user_id"), "Optional[str]"},
    {attrs::status, Name("status"), "JobStatus", Convert::status},
    {attrs::qasm, Name("qasm"), "Optional[str]"},
    {attrs::created_at, Name("created_at"), "Optional[datetime]", Convert::timestamp},
    {attrs::updated_at, Name("updated_at"), "Optional[datetime]", Convert::timestamp},
    {attrs::error, Name("error"), "Optional[str]"},
}};

// The attributes that only a Job handle adds. Together with the row fields, these are the names
// `verify` checks for data descriptors.
const Name *const handle_attributes[] = {&attrs::varnel_client, &attrs::in_final_state};

const Name completed("COMPLETED"), failed("FAILED"), cancelled("CANCELLED"),
    cached_in_final_state("_cached_in_final_state");

nb::object final_state(records::Attributes &self) {
    nb::object status = self.get(attrs::status);
    // True only when the stored status is COMPLETED, FAILED or CANCELLED, compared through the
    // module's JobStatus. A PENDING or RUNNING job gives False.
    return nb::bool_(job_status.any_of(self.family().module_dict, status, {&completed, &failed, &cancelled}));
}

vrt::FunctionDef init_def() {
    return {.name = "__init__",
            .params = {{"self"}, {"data", "dict[str, Any]"}},
            .body = [](Args a) {
                // The row must be a dict, and None is refused. `fill` then reads each column by
                // its key, stores None for a missing one, and converts the status and the
                // timestamps.
                vrt::check_arg(a[1], "data", &PyDict_Type, false);
                records::Attributes self(a[0], job_family);
                records::fill(self, a[1]);
                return nb::none();
            }};
}

// Its body is the same `final_state` that `own` registers below, so `records::call` may run that
// body directly unless the instance dict shadows the name.
vrt::FunctionDef cached_in_final_state_def() {
    return {.name = "_cached_in_final_state",
            .doc = "Check if the job is in a final state.\n\n"
                   "Returns:\n"
                   "    bool: True if the job is in a final state, False otherwise.\n",
            .params = {{"self"}},
            .returns = "bool",
            .body = [](Args a) {
                records::Attributes self(a[0], job_family);
                return final_state(self);
            }};
}

}  // namespace

// Ties the seven row fields, the status enum and the handle attributes together into one family.
records::Family job_family{job_fields, job_status, handle_attributes};

void build_job_data(nb::handle d) {
    vrt::ClassBuilder cls(d, "JobData");
    cls.doc("Data structure representing a job.");
    records::annotate(cls, job_fields);
    cls.method(init_def());
    cls.method(cached_in_final_state_def());
    // Has to follow `finish()`, because `own` reads `_cached_in_final_state` back from the
    // finished class.
    job_family.own(cls.finish(), cached_in_final_state, final_state);
}
