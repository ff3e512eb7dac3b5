// module.cpp: the extension module varnel_sdk.varnel: its imports, constants and classes.
#include "module.h"
#include "client.h"

namespace nb = nanobind;

namespace {

// Deployment settings, kept as private module globals that the constructor reads
// when it runs, so a test or demo can point a client at a local stand-in.
constexpr const char *supabase_url = "https://varnel.supabase.co";
constexpr const char *supabase_key = "sb_publishable_Gb3RiTb9Cs3LjH2aEw2OlG4vZs1DkC5";
constexpr const char *api_url = "https://api.varnel.io";

void bind_imports(nb::handle d) {
    for (const char *module : {"requests", "warnings", "time", "asyncio", "getpass"}) vrt::import_into(d, module);
    for (const char *name : {"datetime", "timezone"}) vrt::import_from(d, "datetime", name);
    for (const char *name : {"Any", "Callable", "Union", "Optional"}) vrt::import_from(d, "typing", name);
    for (const char *name : {"create_client", "Client", "acreate_client", "AClient", "FunctionsError"})
        vrt::import_from(d, "supabase", name);
    vrt::import_from(d, "qiskit", "QuantumCircuit");
    vrt::import_into(d, "numbers");
    for (const char *name : {"Job", "JobData", "JobStatus"}) vrt::import_from(d, ".job", name);
    for (const char *name : {"JobExecution", "JobExecutionData", "JobExecutionStatus"})
        vrt::import_from(d, ".trevant", name);
}

void bind_constants(nb::handle d) {
    nb::dict globals = nb::borrow<nb::dict>(d);
    globals["JOB_TABLE"] = "jobs";
    globals["TREVANT_TABLE"] = "trevants";
    nb::list providers;
    for (const char *p : {"simulator", "ibm", "rigetti", "ionq", "quera", "iqm", "custom"}) providers.append(p);
    globals["SUPPORTED_PROVIDERS"] = providers;
    globals["_SUPABASE_URL"] = supabase_url;
    globals["_SUPABASE_KEY"] = supabase_key;
    globals["_API_URL"] = api_url;
    // Seconds a client's waits go straight to polling after realtime failed one of them:
    // long enough that a proxy refusing websockets costs the set-up bound about once a
    // minute, short enough that realtime is back soon after a passing outage.
    globals["_REALTIME_COOLDOWN"] = 60.0;
}

void build_varnel(nb::handle d) {
    using namespace varnel;
    // One object serves as the class attribute and as the default of `backend`:
    // the default is what the class said when it was created.
    nb::str default_backend("AerSimulator");

    vrt::ClassBuilder cls(d, "Varnel");
    cls.doc("Client for interacting with the Varnel quantum computing platform.");
    cls.value("default_backend", default_backend);
    cls.value("default_provider", nb::str("Simulator"));
    cls.value("poll_interval", nb::float_(1.0));
    cls.value("max_poll_interval", nb::float_(5.0));
    // Seconds a wait gives the realtime set-up (session check, then the join acknowledged)
    // before it polls instead; callers may change it like the polling intervals.
    cls.value("realtime_setup_timeout", nb::float_(2.0));

    cls.method(init_def(d));
    cls.class_method(connect_def(d));
    cls.static_method(compile_to_ir_def(d));
    cls.method(get_user_id_def());
    cls.method(validate_supabase_session_def(d));
    cls.method(validate_realtime_session_def(d));
    cls.method(validate_parameters_def());
    cls.method(validate_backend_def(d));
    cls.method(get_bearer_token_def());
    cls.method(execute_circuit_def(d));
    cls.method(await_job_completion_def(d));
    cls.method(await_execution_completion_def(d));
    cls.method(get_job_def(d));
    cls.method(get_trevants_def(d));
    cls.method(get_execution_def(d));
    cls.method(execute_def(d, default_backend));
    cls.method(iterative_execute_def(d, default_backend));
    cls.method(list_backends_def(d));
    cls.method(get_backend_stats_def(d));
    cls.method(job_def(d));
    cls.method(jobs_def(d));
    cls.method(repr_def());
    cls.finish();
}

}  // namespace

VRT_MODULE(varnel, m) {
    m.doc() = "The Varnel client: sign-in, backends, job submission, completion tracking and retrieval.";
    nb::handle d = PyModule_GetDict(m.ptr());
    bind_imports(d);
    bind_constants(d);
    vrt::bind_logger(d);
    varnel::build_multiple_execution_job(d);
    build_varnel(d);
}
