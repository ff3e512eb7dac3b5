// client.h: what the files of module varnel_sdk.varnel share: the member factories
// that module.cpp assembles into classes, and the small helpers their bodies reuse.
#pragma once

#include "vrt.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace varnel {
namespace nb = nanobind;
using vrt::Args;
using vrt::FunctionDef;
using vrt::Param;
using vrt::truthy;

// ---------------------------------------------------------------- helpers

/// One exact-type argument test; see check_args.
struct ArgCheck {
    nb::handle value;
    const char *name;
    PyTypeObject *type;
    bool none_ok = false;
};

/// Runs the exact-type tests in the order given; the first failure raises the
/// argument TypeError.
void check_args(std::initializer_list<ArgCheck> checks);

/// A Python str holding `s` (embedded NULs kept).
nb::str pystr(const std::string &s);

/// Runs `call` and logs at DEBUG how it ended and how long it took: "<what><outcome> in N ms",
/// or "<what> failed after N ms: <error type>". The type only: a library's message may quote
/// the request it failed on. `what` and `outcome` run only when somebody listens.
nb::object logged_call(nb::handle module_dict, const std::function<std::string()> &what,
                       const std::function<nb::object()> &call,
                       const std::function<std::string(nb::handle result)> &outcome);

/// `a, b = value` with the interpreter's unpacking errors.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value);

/// Headers of a REST API request: "Content-Type", then "Authorization" with a
/// bearer token fetched (and the session checked) while they are built.
nb::dict rest_headers(nb::handle self);

/// The REST API URL of `path`: the client's `_base_url` as text, then the path.
nb::str rest_url(nb::handle self, const char *path);

/// One REST API request: `send` performs it; its method, path, status and duration are logged
/// at DEBUG (never its headers, which carry the bearer token).
nb::object logged_request(nb::handle module_dict, const char *method, const char *path,
                          const std::function<nb::object()> &send);

/// While one is alive, this thread's table reads make a single attempt each. A wait reads
/// again at its own interval within its own deadline; the table client's own retries of a
/// failed read sleep (1, then 2, then 4 s) with the event loop blocked and overrun it.
class SingleAttemptReads {
public:
    SingleAttemptReads();
    ~SingleAttemptReads();
    SingleAttemptReads(const SingleAttemptReads &) = delete;
    SingleAttemptReads &operator=(const SingleAttemptReads &) = delete;

private:
    bool outer_;
};

// ---------------------------------------------------------------- members

// construction.cpp
FunctionDef init_def(nb::handle module_dict);
FunctionDef connect_def(nb::handle module_dict);
FunctionDef repr_def();
// session.cpp
FunctionDef get_user_id_def();
FunctionDef validate_supabase_session_def(nb::handle module_dict);
FunctionDef get_bearer_token_def();
// waiters.cpp
FunctionDef validate_realtime_session_def(nb::handle module_dict);
FunctionDef await_job_completion_def(nb::handle module_dict);
FunctionDef await_execution_completion_def(nb::handle module_dict);
// circuits.cpp
FunctionDef compile_to_ir_def(nb::handle module_dict);
FunctionDef validate_parameters_def();
// backends.cpp
FunctionDef validate_backend_def(nb::handle module_dict);
FunctionDef list_backends_def(nb::handle module_dict);
FunctionDef get_backend_stats_def(nb::handle module_dict);
// submission.cpp
FunctionDef execute_circuit_def(nb::handle module_dict);
FunctionDef execute_def(nb::handle module_dict, nb::handle default_backend);
// retrieval.cpp
FunctionDef get_job_def(nb::handle module_dict);
FunctionDef get_trevants_def(nb::handle module_dict);
FunctionDef get_execution_def(nb::handle module_dict);
FunctionDef job_def(nb::handle module_dict);
FunctionDef jobs_def(nb::handle module_dict);
// iterative.cpp
FunctionDef iterative_execute_def(nb::handle module_dict, nb::handle default_backend);
// options.cpp
void build_multiple_execution_job(nb::handle module_dict);

}  // namespace varnel
