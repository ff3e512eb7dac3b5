// job.cpp: Job, the caller's handle on one job, bound to the client that created it.
#include "job.h"

namespace {

using vrt::Args;
namespace records = vrt::records;

const Name get_job("_get_job"), get_trevants("_get_trevants"), value_attr("value");

vrt::FunctionSpec init_spec() {
    return {"__init__", "", {{"self"}, {"job_data", "JobData"}, {"varnel_client", "Varnel"}}, "", false,
            [](Args a) {
                records::Attributes self(a[0], job_family);
                records::copy_fields(self, a[1]);
                self.set(attrs::varnel_client, a[2]);
                records::settle(self, false);
                return nb::none();
            }};
}

vrt::FunctionSpec update_spec() {
    return {"_update_from_data", "", {{"self"}, {"job_data", "JobData"}}, "None", false, [](Args a) {
                records::Attributes self(a[0], job_family);
                records::adopt(self, a[1], false);
                return nb::none();
            }};
}

vrt::FunctionSpec refetch_spec() {
    return {"_refetch", "", {{"self"}}, "None", false, [](Args a) {
                records::refetch(a[0], get_job);
                return nb::none();
            }};
}

vrt::FunctionSpec job_id_spec() {
    // Not type-checked: the identifier is passed on as the service's row holds it, and a
    // fresh submission may not have one yet (None).
    return {"job_id", "The job's identifier, the \"id\" column of its row.", {{"self"}}, "Optional[str]",
            false, [](Args a) { return records::read(a[0], job_family, attrs::id, nullptr, false); }};
}

vrt::FunctionSpec get_status_spec() {
    return {"get_status",
            "Returns the status of the job.\n\n"
            "While the job is not in a final state, its row is read again first.\n\n"
            "Returns:\n"
            "    str: The status text, for example \"PENDING\" or \"COMPLETED\".\n",
            {{"self"}},
            "str",
            false,
            [](Args a) { return records::read(a[0], job_family, attrs::status, &PyUnicode_Type, true, true); }};
}

vrt::FunctionSpec get_executions_spec() {
    return {"get_executions",
            "Retrieves the executions of the job.\n\n"
            "Returns:\n"
            "    list[JobExecution]: One handle per execution of the job.\n",
            {{"self"}},
            "list[JobExecution]",
            false,
            [](Args a) {
                nb::handle self = a[0];
                return self.attr(attrs::varnel_client.get()).attr(get_trevants.get())(self);
            }};
}

/// An attribute or None: a repr must work on any instance, a blank one included.
nb::object optional_attr(nb::handle obj, PyObject *name) {
    PyObject *v = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name, &v) < 0) throw nb::python_error();
    return v ? nb::steal(v) : nb::none();
}

vrt::FunctionSpec repr_spec() {
    // From memory only: a repr must never reach the network.
    return {"__repr__", "", {{"self"}}, "str", false, [](Args a) {
                nb::handle self = a[0];
                nb::object status = optional_attr(self, attrs::status.get());
                nb::object text = status.is_none() ? status : optional_attr(status, value_attr.get());
                nb::object name = nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__");
                PyObject *r = PyUnicode_FromFormat("%U(id=%R, status=%R)", name.ptr(),
                                                   optional_attr(self, attrs::id.get()).ptr(), text.ptr());
                if (!r) throw nb::python_error();
                return nb::steal(r);
            }};
}

}  // namespace

void build_job(nb::handle d) {
    vrt::ClassBuilder cls(d, "Job", nb::make_tuple(vrt::global(d, "JobData")));
    cls.doc("A job submitted to the Varnel service, bound to the client that created it.");
    cls.annotate("_varnel_client", "Varnel");
    cls.annotate("_in_final_state", "bool");
    cls.method(init_spec());
    cls.method(update_spec());
    cls.method(refetch_spec());
    cls.property(job_id_spec());
    cls.method(get_status_spec());
    cls.method(get_executions_spec());
    add_job_waiting(cls, d);
    cls.method(repr_spec());
    cls.finish();
}
