// client.h: what the files of module varnel_sdk.varnel share: the member factories
// that module.cpp assembles into classes, and the small helpers their bodies reuse.
#pragma once

#include "vrt.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace varnel {
namespace nb = nanobind;
using vrt::Args;
using vrt::FunctionSpec;
using vrt::Param;

// ---------------------------------------------------------------- helpers

/// Python truth value (`if x:`); errors of __bool__/__len__ propagate.
bool truthy(nb::handle value);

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

/// `a, b = value` with the interpreter's unpacking errors.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value);

/// A class attribute read through the class object bound in the module globals
/// (not the instance, and not type(self)), so patching `Varnel.x` takes effect.
nb::object class_attr(nb::handle module_dict, const char *name);

/// Headers of a REST API request: "Content-Type", then "Authorization" with a
/// bearer token fetched (and the session checked) while they are built.
nb::dict rest_headers(nb::handle self);

/// The REST API URL of `path`: the client's `_base_url` as text, then the path.
nb::str rest_url(nb::handle self, const char *path);

// ---------------------------------------------------------------- members

// construction.cpp
FunctionSpec init_spec(nb::handle module_dict);
FunctionSpec repr_spec();
// session.cpp
FunctionSpec get_user_id_spec();
FunctionSpec validate_supabase_session_spec(nb::handle module_dict);
FunctionSpec get_bearer_token_spec();
// waiters.cpp
FunctionSpec validate_realtime_session_spec(nb::handle module_dict);
FunctionSpec await_job_completion_spec(nb::handle module_dict);
FunctionSpec await_execution_completion_spec(nb::handle module_dict);
// circuits.cpp
FunctionSpec compile_to_ir_spec(nb::handle module_dict);
FunctionSpec validate_parameters_spec();
// backends.cpp
FunctionSpec validate_backend_spec(nb::handle module_dict);
FunctionSpec list_backends_spec(nb::handle module_dict);
FunctionSpec get_backend_stats_spec(nb::handle module_dict);
// submission.cpp
FunctionSpec execute_circuit_spec(nb::handle module_dict);
FunctionSpec execute_spec(nb::handle module_dict, nb::handle default_backend);
// retrieval.cpp
FunctionSpec get_job_spec(nb::handle module_dict);
FunctionSpec get_trevants_spec(nb::handle module_dict);
FunctionSpec get_execution_spec(nb::handle module_dict);
// iterative.cpp
FunctionSpec iterative_execute_spec(nb::handle module_dict, nb::handle default_backend);
// options.cpp
void build_multiple_execution_job(nb::handle module_dict);

}  // namespace varnel
