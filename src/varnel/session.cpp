// session.cpp: keeping the synchronous session fresh, the bearer token and the user id.
#include "client.h"

namespace varnel {

namespace {

/// A session counts as expired this many seconds before its `expires_at`.
constexpr long expiration_buffer = 60;

}  // namespace

FunctionDef get_user_id_def() {
    return {.name = "_get_user_id",
            .params = {{"self"}},
            .returns = "str",
            .body = [](Args a) {
                // No session check: the user id does not depend on a fresh token.
                nb::object id = a[0].attr("_supabase").attr("auth").attr("get_user")().attr("user").attr("id");
                return vrt::check_return(std::move(id), &PyUnicode_Type);
            }};
}

FunctionDef validate_supabase_session_def(nb::handle d) {
    return {.name = "_validate_supabase_session",
            .params = {{"self"}},
            .returns = "None",
            .body = [d](Args a) -> nb::object {
                nb::object auth = a[0].attr("_supabase").attr("auth");
                nb::object expires_at = auth.attr("get_session")().attr("expires_at");
                // The margin first, then the clock: a session whose expiry cannot be
                // computed fails before the wall clock is consulted.
                nb::object deadline = expires_at - nb::int_(expiration_buffer);
                // Whole seconds of the wall clock, truncated as int() does.
                nb::object now = nb::steal(PyNumber_Long(vrt::global(d, "time").attr("time")().ptr()));
                if (!now.is_valid()) throw nb::python_error();
                if (deadline > now) return nb::none();

                nb::object refreshed = auth.attr("refresh_session")();
                if (!truthy(refreshed) || !truthy(refreshed.attr("session")))
                    vrt::raise(PyExc_Exception, "Session refresh failed. Please log in again.");
                return nb::none();
            }};
}

FunctionDef get_bearer_token_def() {
    return {.name = "_get_bearer_token",
            .params = {{"self"}},
            .returns = "str",
            .body = [](Args a) {
                nb::handle self = a[0];
                self.attr("_validate_supabase_session")();
                nb::object token = self.attr("_supabase").attr("auth").attr("get_session")().attr("access_token");
                return nb::object(pystr("Bearer " + vrt::text(token)));
            }};
}

}  // namespace varnel
