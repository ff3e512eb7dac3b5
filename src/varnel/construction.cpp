// construction.cpp: the client's constructor and `connect` (prompts, both sign-ins), and its repr.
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

/// What the constructor and `connect` share up to the asynchronous client: the connection
/// settings and the credentials after the prompts, and the synchronous sign-in's answer.
struct SyncSignIn {
    nb::object url, key, credentials, response;
};

/// The prompts for what is missing, then the synchronous client created and signed in.
SyncSignIn sign_in_sync(nb::handle d, nb::handle self, nb::handle given_email, nb::handle given_password) {
    nb::object email = nb::borrow(given_email);
    if (blank(email)) email = vrt::global(d, "input")("Enter your email: ").attr("strip")();
    // The password is taken as typed: spaces may be part of it.
    nb::object password = nb::borrow(given_password);
    if (blank(password)) password = vrt::global(d, "getpass").attr("getpass")("Enter your password: ");

    // The connection settings are module globals read now, so a caller
    // (the demo, the end-to-end tests) can point the client elsewhere.
    SyncSignIn s{vrt::global(d, "_SUPABASE_URL"), vrt::global(d, "_SUPABASE_KEY"), nb::dict(), nb::object()};
    s.credentials["email"] = email;
    s.credentials["password"] = password;

    self.attr("_supabase") = vrt::global(d, "create_client")(s.url, s.key);
    s.response = self.attr("_supabase").attr("auth").attr("sign_in_with_password")(s.credentials);
    return s;
}

/// The REST API base URL, then the success test of both sign-ins.
void finish_sign_in(nb::handle d, nb::handle self, nb::handle response, nb::handle a_response) {
    self.attr("_base_url") = vrt::global(d, "_API_URL");
    if (!(truthy(response.attr("session")) && truthy(a_response)))
        vrt::raise(PyExc_Exception, "Authentication failed - invalid credentials");
}

/// Whether an event loop runs in this thread, as asyncio.run itself decides when it refuses.
bool loop_running() {
    return !nb::module_::import_("asyncio").attr("_get_running_loop")().is_none();
}

/// `asyncio.run(coro)`. Its refusal inside a running loop (a notebook) is kept as it is, with
/// a note pointing to the form that works there; the refused coroutine is closed, so the
/// caller sees the error and not a stray "never awaited" warning as well.
nb::object run_on_own_loop(nb::handle d, nb::object coro) {
    try {
        return vrt::global(d, "asyncio").attr("run")(coro);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_RuntimeError) && loop_running()) {
            nb::object close = nb::getattr(coro, "close", nb::none());
            if (!close.is_none()) close();
            e.value().attr("add_note")("Inside a running event loop (a notebook, for example), "
                                       "write 'client = await Varnel.connect(...)' instead.");
        }
        throw;
    }
}

/// The body of `connect`: the constructor's steps, with the asynchronous client created and
/// signed in on the caller's own loop, where the waits will use it later.
vrt::Coro connect(nb::handle d, nb::handle cls, nb::handle email, nb::handle password) {
    // The new client and what the sign-in needs after the first suspension, parked so that the
    // collector sees them while the body waits.
    nb::object &self = co_await vrt::park();
    nb::object &pending = co_await vrt::park();
    self = cls.attr("__new__")(cls);
    nb::object create;
    {
        SyncSignIn s = sign_in_sync(d, self, email, password);
        pending = nb::make_tuple(s.credentials, s.response);
        create = vrt::global(d, "acreate_client")(s.url, s.key);
    }
    self.attr("_realtime") = co_await std::move(create);
    nb::object a_response =
        co_await self.attr("_realtime").attr("auth").attr("sign_in_with_password")(pending[0]);
    finish_sign_in(d, self, pending[1], a_response);
    pending = nb::object();
    co_return self;
}

}  // namespace

FunctionDef init_def(nb::handle d) {
    return {.name = "__init__",
            .params = {{"self"}, {"email", "Optional[str]", nb::none()}, {"password", "Optional[str]", nb::none()}},
            .body = [d](Args a) -> nb::object {
                nb::handle self = a[0];
                check_args({{a[1], "email", &PyUnicode_Type, true},
                            {a[2], "password", &PyUnicode_Type, true}});
                SyncSignIn s = sign_in_sync(d, self, a[1], a[2]);

                // Two separate loops: the async client is created in one and signed
                // in within another, as each asyncio.run closes its loop.
                self.attr("_realtime") = run_on_own_loop(d, vrt::global(d, "acreate_client")(s.url, s.key));
                nb::object auth = self.attr("_realtime").attr("auth");
                nb::object a_response = run_on_own_loop(
                    d, vrt::make_coroutine(sign_in_on_own_loop(auth, s.credentials), "sign_in_with_password",
                                           "Varnel.__init__.<locals>.sign_in_with_password",
                                           nb::make_tuple(auth, s.credentials)));
                finish_sign_in(d, self, s.response, a_response);
                return nb::none();
            }};
}

FunctionDef connect_def(nb::handle d) {
    return {.name = "connect",
            .doc = "Creates a signed-in client on the running event loop: the constructor for async code.\n\n"
                   "It prompts, creates both Supabase clients and signs in as ``Varnel(email, password)``\n"
                   "does, but the asynchronous client is created and signed in on the caller's loop, where\n"
                   "its realtime channels will run. Use it wherever a loop is running (a notebook, an\n"
                   "``async def`` main): ``client = await Varnel.connect(email)``.\n\n"
                   "Args:\n"
                   "    email (str | None): The account's e-mail; asked for on the terminal when missing.\n"
                   "    password (str | None): The password; asked for (without echo) when missing.\n\n"
                   "Returns:\n"
                   "    Varnel: The signed-in client.",
            .params = {{"cls"}, {"email", "Optional[str]", nb::none()}, {"password", "Optional[str]", nb::none()}},
            .returns = "Varnel",
            .coroutine = true,
            .body = [d](Args a) -> nb::object {
                // Tested at the call, before a coroutine exists, as the constructor tests first.
                check_args({{a[1], "email", &PyUnicode_Type, true},
                            {a[2], "password", &PyUnicode_Type, true}});
                return vrt::make_coroutine(connect(d, a[0], a[1], a[2]), "connect", "Varnel.connect",
                                           nb::make_tuple(a[0], a[1], a[2]));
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
