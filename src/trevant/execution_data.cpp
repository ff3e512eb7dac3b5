// execution_data.cpp: JobExecutionData, one execution row as a validated record.
#include "trevant.h"

#include <array>

namespace {

using vrt::Args;
using vrt::records::Convert;
using vrt::records::Field;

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

const Name *const handle_attributes[] = {&attrs::job, &attrs::varnel_client, &attrs::in_final_state};

const Name completed("COMPLETED"), failed("FAILED"), validate_fields("_validate_fields");

vrt::FunctionSpec init_spec(nb::handle d) {
    return {"__init__", "", {{"self"}, {"data", "dict[str, Any]"}}, "", false, [d](Args a) {
                vrt::check_arg(a[1], "data", &PyDict_Type, false);
                vrt::records::fill(d, a[0], a[1], execution_family);
                vrt::records::call_method(a[0], validate_fields);
                return nb::none();
            }};
}

vrt::FunctionSpec validate_spec(nb::handle d) {
    return {"_validate_fields", "", {{"self"}}, "None", false, [d](Args a) {
                vrt::records::Attributes self(a[0], execution_family);
                // A shot count of 0 and an empty text count as missing: Python truth, not presence.
                if (!vrt::records::all_truthy(self, {&attrs::id, &attrs::job_id, &attrs::status,
                                                     &attrs::provider, &attrs::backend_name,
                                                     &attrs::shots}))
                    vrt::raise(PyExc_ValueError, "JobExecutionData is missing required fields.");
                if (execution_status.any_of(d, self.get(attrs::status), {&completed}) &&
                    !vrt::records::all_truthy(self, {&attrs::counts, &attrs::executed_at,
                                                     &attrs::backend_version, &attrs::hardware_id}))
                    vrt::raise(PyExc_ValueError, "Completed JobExecutionData is missing required fields.");
                return nb::none();
            }};
}

vrt::FunctionSpec cached_in_final_state_spec(nb::handle d) {
    return {"_cached_in_final_state",
            "Check if the execution is in a final state.\n\n"
            "Returns:\n"
            "    bool: True if the execution is in a final state, False otherwise.\n",
            {{"self"}},
            "bool",
            false,
            [d](Args a) {
                nb::object status = vrt::records::Attributes(a[0], execution_family).get(attrs::status);
                return nb::object(nb::bool_(execution_status.any_of(d, status, {&completed, &failed})));
            }};
}

}  // namespace

const vrt::records::Family execution_family{execution_fields, execution_status, handle_attributes};

void build_execution_data(nb::handle d) {
    vrt::ClassBuilder cls(d, "JobExecutionData");
    cls.doc("Data structure representing a single execution within a Job.");
    vrt::records::annotate(cls, execution_fields);
    cls.method(init_spec(d));
    cls.method(validate_spec(d));
    cls.method(cached_in_final_state_spec(d));
    cls.finish();
}
