// execution.cpp: JobExecution, the caller's handle on one execution of a job.
#include "trevant.h"

namespace {

using vrt::Args;

// Method and attribute names used by lookup at call time. `own_class` is the name the validator
// uses to find this class in the module globals. The two leading names are handed to
// records::refetch and records::await_and_update, which call the method of that name.
const Name get_execution("_get_execution"), await_execution_completion("_await_execution_completion"),
    job_id_attr("job_id"), own_class("JobExecution"), validate_fields("_validate_fields"),
    cached_in_final_state("_cached_in_final_state"), refetch_method("_refetch");

// Job and client are stored before records::settle runs, since the validator reads both. The
// client comes from the Job, so a Job without `_varnel_client` fails with AttributeError before
// anything is checked.
vrt::FunctionDef init_def() {
    return {.name = "__init__",
            .params = {{"self"}, {"trevant_data", "JobExecutionData"}, {"job", "Job"}},
            .body = [](Args a) {
                nb::handle self = a[0], job = a[2];
                // The row was parsed and checked when the record was built; the copy is
                // checked again by settle, so the base constructor is not called.
                records::Attributes attributes(self, execution_family);
                records::copy_fields(attributes, a[1]);
                attributes.set(attrs::job, job);
                attributes.set(attrs::varnel_client, job.attr(attrs::varnel_client.get()));
                records::settle(attributes, true);
                return nb::none();
            }};
}

// Shared validator for this class, used both by the `_validate_fields` method and through the
// family registration. The order is fixed: first the base rules, then a truthy client, then the
// job match.
nb::object validate(records::Attributes &self) {
    // super()._validate_fields(): the base rules as the base class holds them now.
    records::call_super(self, records::global(self.family().module_dict, own_class), validate_fields);
    if (!records::all_truthy(self, {&attrs::varnel_client}))
        vrt::raise(PyExc_ValueError, "JobExecution must have a valid Varnel client.");
    nb::object own = self.get(attrs::job_id);
    nb::object jobs = self.get(attrs::job).attr(job_id_attr.get());
    // Goes through the rich comparison, as `!=` would. For example, a row whose job_id is "a"
    // paired with a Job whose job_id is "b" raises ValueError.
    if (vrt::compare(own, jobs, Py_NE))
        vrt::raise(PyExc_ValueError, "The referenced Job object does not align with the initialised job_id");
    return nb::none();
}

// The Python-visible `_validate_fields`, which wraps the shared validator around the handle's
// attributes.
vrt::FunctionDef validate_def() {
    return {.name = "_validate_fields",
            .params = {{"self"}},
            .returns = "None",
            .body = [](Args a) {
                records::Attributes self(a[0], execution_family);
                return validate(self);
            }};
}

// Takes a newer JobExecutionData row into this handle through records::adopt.
vrt::FunctionDef update_def() {
    return {.name = "_update_from_data",
            .params = {{"self"}, {"trevant_data", "JobExecutionData"}},
            .returns = "None",
            .body = [](Args a) {
                records::Attributes self(a[0], execution_family);
                records::adopt(self, a[1], true);
                return nb::none();
            }};
}

// Reloads this handle by way of records::refetch, which is told to use the method named
// `_get_execution`.
vrt::FunctionDef refetch_def() {
    return {.name = "_refetch",
            .params = {{"self"}},
            .returns = "None",
            .body = [](Args a) {
                records::refetch(a[0], get_execution);
                return nb::none();
            }};
}

/// A fixed fact of the execution, served from memory.
vrt::FunctionDef property_def(const char *name, const char *annotation, const Name &attr,
                                PyTypeObject *expected) {
    // `attr` is captured by reference, so it must outlive the function object. Every caller in
    // this file passes a namespace-level Name. The `false` marks the value as fixed, so it is read
    // from memory only.
    return {.name = name,
            .params = {{"self"}},
            .returns = annotation,
            .body = [&attr, expected](Args a) {
                return records::read(a[0], execution_family, attr, expected, false);
            }};
}

/// A changing fact of the execution: re-read from the service until the execution is final.
vrt::FunctionDef getter_def(const char *name, const char *annotation, const Name &attr,
                              PyTypeObject *expected, bool enum_value = false) {
    // The `true` asks records::read to re-read while the execution is not final. `enum_value` is
    // set only for the status getter.
    return {.name = name,
            .params = {{"self"}},
            .returns = annotation,
            .body = [&attr, expected, enum_value](Args a) {
                return records::read(a[0], execution_family, attr, expected, true, enum_value);
            }};
}

// The Job is refetched only while its own `_cached_in_final_state` is falsy. The same Job object
// is returned whether or not it was refreshed.
vrt::FunctionDef get_job_def() {
    return {.name = "get_job",
            .params = {{"self"}},
            .returns = "Job",
            .body = [](Args a) {
                nb::object job = a[0].attr(attrs::job.get());
                if (!vrt::truthy(records::call_method(job, cached_in_final_state)))
                    records::call_method(job, refetch_method);
                return job;
            }};
}

// Declared as a coroutine function with a default timeout of 1000.0 seconds. The awaitable itself
// comes from records::await_and_update.
vrt::FunctionDef await_completion_def() {
    return {.name = "await_completion",
            .doc = "Waits for a job execution to be complete and then updates attributes asynchronously.\n\n"
                   "Args:\n"
                   "    timeout (float): Amount of seconds to wait before exiting.\n\n"
                   "Returns:\n"
                   "    bool: Whether the job execution finished within the timeout period.\n",
            .params = {{"self"}, {"timeout", "float", nb::float_(1000.0)}},
            .returns = "bool",
            .coroutine = true,
            .body = [](Args a) {
                // Converted at call time: a bad timeout fails the call, before any coroutine exists.
                nb::object timeout = vrt::float_arg(a[1]);
                // The qualified name is passed so that messages about the await name this method.
                return records::await_and_update(a[0], await_execution_completion, timeout,
                                                 "JobExecution.await_completion");
            }};
}

}  // namespace

// The base class, JobExecutionData, is read from the module dict, so build_execution_data must
// already have run; module.cpp calls the two in that order.
void build_execution(nb::handle d) {
    // These are the exact types that records::read is given per field. The datetime fields pass
    // nullptr instead.
    PyTypeObject *str = &PyUnicode_Type, *dict = &PyDict_Type, *int_ = &PyLong_Type;
    // The base is looked up as a global at build time. Rebinding JobExecutionData afterwards does
    // not change this class's bases.
    vrt::ClassBuilder cls(d, "JobExecution", nb::make_tuple(vrt::global(d, "JobExecutionData")));
    cls.doc("A single execution within a Job.");
    // These annotations name the attributes that only the handle sets, beyond the row's own
    // fields.
    cls.annotate("_job", "Job");
    cls.annotate("_varnel_client", "Varnel");
    cls.annotate("_in_final_state", "bool");
    cls.method(init_def());
    cls.method(validate_def());
    cls.method(update_def());
    cls.method(refetch_def());
    // Fixed facts of an execution are exposed as read-only properties, served from memory.
    cls.property(property_def("id", "str", attrs::id, str));
    cls.property(property_def("parameters", "Optional[dict[str, Any]]", attrs::parameters, dict));
    cls.property(property_def("queued_at", "datetime", attrs::queued_at, nullptr));
    cls.property(property_def("backend_name", "str", attrs::backend_name, str));
    cls.property(property_def("provider", "str", attrs::provider, str));
    cls.property(property_def("shots", "int", attrs::shots, int_));
    // Facts that change while the execution runs are plain methods, which may re-read from the
    // service.
    cls.method(getter_def("get_counts", "Optional[dict[str, int]]", attrs::counts, dict));
    cls.method(getter_def("get_status", "str", attrs::status, str, true));
    cls.method(getter_def("get_executed_at", "Optional[datetime]", attrs::executed_at, nullptr));
    cls.method(getter_def("get_backend_version", "Optional[str]", attrs::backend_version, str));
    cls.method(getter_def("get_hardware_id", "Optional[str]", attrs::hardware_id, str));
    cls.method(getter_def("get_error", "Optional[str]", attrs::error, str));
    cls.method(get_job_def());
    cls.method(await_completion_def());
    // Registers `validate` for the finished class under `_validate_fields`.
    execution_family.own(cls.finish(), validate_fields, validate);
}
