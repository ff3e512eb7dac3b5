// execution_data.cpp: JobExecutionData, one execution row as a validated record.
#include "trevant.h"

#include <array>

namespace {

using vrt::Args;
using records::Convert;
using records::Field;

/// The columns of an execution row, in the order the record reads them.
const std::array<Field, 13> execution_fields{{
    {attrs::id, Name("id"), "str"},
    {attrs::job_id, Name("job_id"), "str"},
    {attrs::counts, Name("counts"), "Optional[dict[str, int]]"},
    {attrs::parameters, Name("parameters"), "Optional[dict[str, float]]"},
    {attrs::status, Name("status"), "JobExecutionStatus", Convert::status},
    {attrs::queued_at, Name("queued_at"), "datetime", Convert::timestamp},
    {attrs::executed_at, Name("executed_at"), "Optional[datetime]", Convert::timestamp},
    {attrs::provider, Name("provider"), "str"},
    {attrs::backend_name, Name("backend_name"), "str"},
    {attrs::backend_version, Name("backend_version"), "Optional[str]"},
    {attrs::hardware_id, Name("hardware_id"), "Optional[str]"},
    {attrs::shots, Name("shots"), "int"},
    {attrs::error, Name("error"), "Optional[str]"},
}};

// Attributes that belong to the handle rather than the row. The family lists them alongside the
// fields.
const Name *const handle_attributes[] = {&attrs::job, &attrs::varnel_client, &attrs::in_final_state};

// Member names passed to any_of. COMPLETED and FAILED together make up the final states.
const Name completed("COMPLETED"), failed("FAILED"), validate_fields("_validate_fields"),
    cached_in_final_state("_cached_in_final_state");

// Fields are checked twice: first the ones every row needs, then, only when the status equals
// COMPLETED, the extra ones a completed row needs.
nb::object validate(records::Attributes &self) {
    // A shot count of 0 and an empty text count as missing: Python truth, not presence.
    if (!records::all_truthy(self, {&attrs::id, &attrs::job_id, &attrs::status, &attrs::provider,
                                         &attrs::backend_name, &attrs::shots}))
        vrt::raise(PyExc_ValueError, "JobExecutionData is missing required fields.");
    // any_of reads the members from whatever JobExecutionStatus is bound in the module right now.
    // For example, a FAILED row passes without counts, while a COMPLETED row lacking executed_at
    // raises ValueError.
    if (execution_status.any_of(self.family().module_dict, self.get(attrs::status), {&completed}) &&
        !records::all_truthy(self, {&attrs::counts, &attrs::executed_at, &attrs::backend_version,
                                         &attrs::hardware_id}))
        vrt::raise(PyExc_ValueError, "Completed JobExecutionData is missing required fields.");
    return nb::none();
}

// Final means COMPLETED or FAILED. For example, PENDING gives False, which is what makes
// JobExecution.get_job refetch its Job.
nb::object final_state(records::Attributes &self) {
    nb::object status = self.get(attrs::status);
    return nb::bool_(execution_status.any_of(self.family().module_dict, status, {&completed, &failed}));
}

// The order is fixed: check the argument, fill every field, then validate, because validation
// reads the filled attributes.
vrt::FunctionDef init_def() {
    return {.name = "__init__",
            .params = {{"self"}, {"data", "dict[str, Any]"}},
            .body = [](Args a) {
                // Exact dict only. Dict subclasses and None raise TypeError before any field is
                // set.
                vrt::check_arg(a[1], "data", &PyDict_Type, false);
                records::Attributes self(a[0], execution_family);
                records::fill(self, a[1]);
                records::call(self, validate_fields);
                return nb::none();
            }};
}

vrt::FunctionDef validate_def() {
    return {.name = "_validate_fields",
            .params = {{"self"}},
            .returns = "None",
            .body = [](Args a) {
                records::Attributes self(a[0], execution_family);
                return validate(self);
            }};
}

vrt::FunctionDef cached_in_final_state_def() {
    return {.name = "_cached_in_final_state",
            .doc = "Check if the execution is in a final state.\n\n"
                   "Returns:\n"
                   "    bool: True if the execution is in a final state, False otherwise.\n",
            .params = {{"self"}},
            .returns = "bool",
            .body = [](Args a) {
                records::Attributes self(a[0], execution_family);
                return final_state(self);
            }};
}

// Shows the id, status and parameters. The third flag applies to status alone.
vrt::FunctionDef repr_def() {
    return {.name = "__repr__",
            .params = {{"self"}},
            .returns = "str",
            .body = [](Args a) {
                return records::repr(a[0], {{"id", attrs::id},
                                            {"status", attrs::status, true},
                                            {"parameters", attrs::parameters}});
            }};
}

}  // namespace

// The family shared by JobExecutionData and JobExecution. It ties together the row fields, the
// status enumeration and the handle-only attributes.
records::Family execution_family{execution_fields, execution_status, handle_attributes};

// Both functions are registered on the built class after finish, one under `_validate_fields` and
// one under `_cached_in_final_state`.
void build_execution_data(nb::handle d) {
    vrt::ClassBuilder cls(d, "JobExecutionData");
    cls.doc("Data structure representing a single execution within a Job.");
    // The class annotations are taken from the field table, in the order the record reads the
    // fields.
    records::annotate(cls, execution_fields);
    cls.method(init_def());
    cls.method(validate_def());
    cls.method(cached_in_final_state_def());
    cls.method(repr_def());
    nb::object built = cls.finish();
    execution_family.own(built, validate_fields, validate);
    execution_family.own(built, cached_in_final_state, final_state);
}
