// construction.cpp: the client's constructor (prompts, both sign-ins) and its repr.
#include "client.h"

namespace varnel {

namespace {

/// Blank means what the prompt rules mean by missing: None, or nothing but white space.
bool blank(nb::handle value) {
    return value.is_none() || !truthy(value.attr("strip")());
}

}  // namespace

FunctionSpec init_spec(nb::handle d) {
    return {"__init__", "",
            {{"self"}, {"email", "Optional[str]", nb::none()}, {"password", "Optional[str]", nb::none()}},
            "", false,
            [d](Args a) -> nb::object {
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
                nb::object a_response = asyncio.attr("run")(
                    self.attr("_realtime").attr("auth").attr("sign_in_with_password")(credentials));

                self.attr("_base_url") = vrt::global(d, "_API_URL");

                if (!(truthy(response.attr("session")) && truthy(a_response)))
                    vrt::raise(PyExc_Exception, "Authentication failed - invalid credentials");
                return nb::none();
            }};
}

FunctionSpec repr_spec() {
    return {"__repr__", "", {{"self"}}, "str", false, [](Args a) -> nb::object {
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
