// construction.cpp: the client's constructor (prompts, both sign-ins) and its repr.
#include "client.h"
#include "coroutine.h"

namespace varnel {

namespace {

/// The idle connection pool of an async auth client, or an invalid object when the
/// client is not the httpx one the supabase library builds.
nb::object auth_connection_pool(nb::handle auth) {
    nb::object http = nb::getattr(auth, "_http_client", nb::none());
    nb::object httpx = nb::module_::import_("httpx");
    if (!PyObject_IsInstance(http.ptr(), httpx.attr("AsyncClient").ptr())) return nb::object();
    nb::object pool = nb::getattr(nb::getattr(http, "_transport", nb::none()), "_pool", nb::none());
    return nb::hasattr(pool, "aclose") ? pool : nb::object();
}

/// Signs the async client in, then closes the connections that the sign-in left in the
/// client's pool while their loop still runs. asyncio.run closes that loop next, and the
/// caller's own loop would otherwise be handed such a dead connection by its first
/// networked auth call (a session refresh), which then fails with "Event loop is closed".
vrt::Coro sign_in_on_own_loop(nb::handle auth, nb::handle credentials) {
    nb::object response = co_await auth.attr("sign_in_with_password")(credentials);
    try {
        nb::object pool = auth_connection_pool(auth);
        if (pool.is_valid()) co_await pool.attr("aclose")();
    } catch (nb::python_error &e) {
        // Only tidying: a pool that cannot be closed leaves the library's own behaviour.
        if (!vrt::is_exception(e)) throw;
    }
    co_return response;
}

/// Blank means what the prompt rules mean by missing: None, or nothing but white space.
bool blank(nb::handle value) {
    return value.is_none() || !truthy(value.attr("strip")());
}

}  // namespace

FunctionDef init_def(nb::handle d) {
    return {.name = "__init__",
            .params = {{"self"}, {"email", "Optional[str]", nb::none()}, {"password", "Optional[str]", nb::none()}},
            .body = [d](Args a) -> nb::object {
                nb::handle self = a[0];
                check_args({{a[1], "email", &PyUnicode_Type, true},
                            {a[2], "password", &PyUnicode_Type, true}});

                nb::object email = nb::borrow(a[1]);
                if (blank(email)) email = vrt::global(d, "input")("Enter your email: ").attr("strip")();
                // The password is taken as typed: spaces may be part of it.
                nb::object password = nb::borrow(a[2]);
                if (blank(password))
                    password = vrt::global(d, "getpass").attr("getpass")("Enter your password: ");

                // The connection settings are module globals read now, so a caller
                // (the demo, the end-to-end tests) can point the client elsewhere.
                nb::object url = vrt::global(d, "_SUPABASE_URL");
                nb::object key = vrt::global(d, "_SUPABASE_KEY");
                nb::dict credentials;
                credentials["email"] = email;
                credentials["password"] = password;

                self.attr("_supabase") = vrt::global(d, "create_client")(url, key);
                nb::object response =
                    self.attr("_supabase").attr("auth").attr("sign_in_with_password")(credentials);

                // Two separate loops: the async client is created in one and signed
                // in within another, as each asyncio.run closes its loop.
                nb::object asyncio = vrt::global(d, "asyncio");
                self.attr("_realtime") = asyncio.attr("run")(vrt::global(d, "acreate_client")(url, key));
                nb::object auth = self.attr("_realtime").attr("auth");
                nb::object a_response = asyncio.attr("run")(vrt::make_coroutine(
                    sign_in_on_own_loop(auth, credentials), "sign_in_with_password",
                    "Varnel.__init__.<locals>.sign_in_with_password", nb::make_tuple(auth, credentials)));

                self.attr("_base_url") = vrt::global(d, "_API_URL");

                if (!(truthy(response.attr("session")) && truthy(a_response)))
                    vrt::raise(PyExc_Exception, "Authentication failed - invalid credentials");
                return nb::none();
            }};
}

FunctionDef repr_def() {
    return {.name = "__repr__",
            .params = {{"self"}},
            .returns = "str",
            .body = [](Args a) -> nb::object {
                // Reads only what the object holds: no session call (which could
                // refresh over the network) and nothing that carries a token.
                nb::handle self = a[0];
                nb::object base_url = nb::getattr(self, "_base_url", nb::none());
                bool signed_in = nb::hasattr(self, "_supabase") && nb::hasattr(self, "_realtime");
                std::string name = vrt::text(self.type().attr("__name__"));
                return pystr("<" + name + " api_url=" + vrt::text(nb::repr(base_url)) +
                             " signed_in=" + (signed_in ? "True" : "False") + ">");
            }};
}

}  // namespace varnel
