// backends.cpp: the backend catalogue, one backend's statistics, and backend validation.
#include "client.h"

namespace varnel {

// Answers (backend, provider). The provider stays None only when the catalogue could not be
// fetched, and get_backend_stats turns that into a RuntimeError. A name missing from a fetched
// catalogue is answered with the default pair instead.
FunctionDef validate_backend_def(nb::handle d) {
    return {.name = "_validate_backend",
            .params = {{"self"}, {"backend", "str"}},
            .returns = "tuple[str, str]",
            .body = [d](Args a) -> nb::object {
                check_args({{a[1], "backend", &PyUnicode_Type}});
                nb::object backend = nb::borrow(a[1]);
                // The default pairing is known without asking the service.
                if (backend.equal(vrt::class_attr(d, "Varnel", "default_backend")))
                    return nb::make_tuple(backend, vrt::class_attr(d, "Varnel", "default_provider"));

                nb::object provider = nb::none();
                // Called with its default argument "all", so the answer is the whole catalogue, a
                // mapping from provider key to that provider's backend names.
                nb::object supported = a[0].attr("list_backends")();
                // Both a None answer and an empty catalogue count as unfetched: the name is
                // returned unchecked with a None provider.
                if (!truthy(supported)) {
                    vrt::warn(d, "Failed to fetch supported backends so unable to validate " + vrt::text(backend),
                              PyExc_FutureWarning);
                    return nb::make_tuple(backend, provider);
                }
                // No early exit: a name offered by several providers goes to the last one.
                for (nb::handle pair : supported.attr("items")()) {
                    auto [backend_provider, backend_list] = unpack_pair(pair);
                    // This is a membership test by ==. It answers -1 when a comparison raises, and
                    // that error is passed on.
                    int found = PySequence_Contains(backend_list.ptr(), backend.ptr());
                    if (found < 0) throw nb::python_error();
                    if (found) provider = backend_provider;
                }
                // For example, "zz" is absent from every list, so provider is still None here and
                // the default backend and default provider replace the pair. A provider key that
                // is an empty string would also land here.
                if (!truthy(provider)) {
                    vrt::warn(d, "Backend not supported. Defaulting to " + vrt::text(vrt::class_attr(d, "Varnel", "default_backend")),
                              PyExc_FutureWarning);
                    // The replacement is returned as the backend name, so it is checked to be a
                    // str first.
                    backend = vrt::check_return(vrt::class_attr(d, "Varnel", "default_backend"), &PyUnicode_Type);
                    provider = vrt::class_attr(d, "Varnel", "default_provider");
                }
                return nb::make_tuple(backend, provider);
            }};
}

FunctionDef list_backends_def(nb::handle d) {
    return {.name = "list_backends",
            .doc = "Lists the backends offered by the service, grouped by provider.\n\n"
                   "Args:\n"
                   "    provider (str): A provider key, or \"all\" for every provider.\n\n"
                   "Returns:\n"
                   "    dict[str, list[str]] | list[str] | None: The whole catalogue for \"all\", otherwise the\n"
                   "    provider's backend names, or None when the catalogue has no such provider.",
            .params = {{"self"}, {"provider", "str", nb::str("all")}},
            .returns = "Optional[Union[dict[str, list[str]], list[str]]]",
            .body = [d](Args a) -> nb::object {
                nb::handle self = a[0], provider = a[1];
                check_args({{provider, "provider", &PyUnicode_Type}});
                // The session is checked before the URL and the headers are built; rest_headers
                // then fetches the bearer token for the Authorization header.
                self.attr("_validate_supabase_session")();
                nb::str url = rest_url(self, "/v1/backends");
                nb::dict headers = rest_headers(self);
                // The lambda captures url and headers by reference. This is sound because
                // logged_request runs it before returning.
                nb::object response = logged_request(d, "GET", "/v1/backends", [&]() -> nb::object {
                    return vrt::global(d, "requests").attr("get")(url, nb::arg("headers") = headers);
                });
                // Any 4xx or 5xx status raises the requests HTTPError to the caller, unlike
                // get_backend_stats, which answers None.
                response.attr("raise_for_status")();
                nb::object backends = response.attr("json")();
                // Filtered here: the service is asked for the whole catalogue every time.
                if (provider.equal(nb::str("all"))) return backends;
                // dict.get answers None for a provider key the catalogue lacks.
                return backends.attr("get")(provider);
            }};
}

FunctionDef get_backend_stats_def(nb::handle d) {
    return {.name = "get_backend_stats",
            .doc = "Reads the statistics and configuration of one backend.\n\n"
                   "An unknown backend name is replaced by the default backend, with a FutureWarning.\n\n"
                   "Args:\n"
                   "    backend_name (str): Name of the backend.\n\n"
                   "Returns:\n"
                   "    dict[str, Any] | None: The statistics, or None when the service does not answer with\n"
                   "    status 200.",
            .params = {{"self"}, {"backend_name", "str"}},
            .returns = "Optional[dict[str, Any]]",
            .body = [d](Args a) -> nb::object {
                nb::handle self = a[0];
                check_args({{a[1], "backend_name", &PyUnicode_Type}});
                // An unknown name comes back as the default backend, with a FutureWarning from
                // _validate_backend.
                auto [validated_backend, provider] = unpack_pair(self.attr("_validate_backend")(a[1]));
                // A falsy provider here means the catalogue fetch failed.
                if (!truthy(provider)) vrt::raise(PyExc_RuntimeError, "Failed to validate backend");
                self.attr("_validate_supabase_session")();
                nb::str url = rest_url(self, "/v1/backends/statistics");
                // Sent as the query string, for example ?backend=<name>&provider=<key>.
                nb::dict params;
                params["backend"] = validated_backend;
                params["provider"] = provider;
                nb::dict headers = rest_headers(self);
                nb::object response = logged_request(d, "GET", "/v1/backends/statistics", [&]() -> nb::object {
                    return vrt::global(d, "requests").attr("get")(url, nb::arg("headers") = headers,
                                                                  nb::arg("params") = params);
                });
                // Every status other than 200 gives None, including other 2xx codes.
                if (response.attr("status_code").not_equal(nb::int_(200))) return nb::none();
                // The JSON body must be exactly a dict; any other JSON value is refused by
                // check_return.
                return vrt::check_return(response.attr("json")(), &PyDict_Type);
            }};
}

}  // namespace varnel
