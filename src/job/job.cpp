// job.cpp: Job, the caller's handle on one job, bound to the client that created it.
#include "job.h"

namespace {

using vrt::Args;

const Name get_job("_get_job"), get_trevants("_get_trevants"), value_attr("value");

vrt::FunctionDef init_def() {
    return {.name = "__init__",
            .params = {{"self"}, {"job_data", "JobData"}, {"varnel_client", "Varnel"}},
            .body = [](Args a) {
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
                return self.attr(attrs::varnel_client.get()).attr(get_trevants.get())(self);
            }};
}

/// An attribute or None: a repr must work on any instance, a blank one included.
nb::object optional_attr(nb::handle obj, PyObject *name) {
    PyObject *v = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name, &v) < 0) throw nb::python_error();
    return v ? nb::steal(v) : nb::none();
}

vrt::FunctionDef repr_def() {
    // From memory only: a repr must never reach the network.
    return {.name = "__repr__",
            .params = {{"self"}},
            .returns = "str",
            .body = [](Args a) {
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
