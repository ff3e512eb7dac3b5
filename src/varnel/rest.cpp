// rest.cpp: the URL and headers every REST API request of the client is built with, and its
// DEBUG record.
#include "client.h"

namespace varnel {

nb::dict rest_headers(nb::handle self) {
    nb::dict headers;
    headers["Content-Type"] = "application/json";
    // Fetched here, not earlier: the token getter checks (and may refresh) the
    // session, so the header carries the token that is valid right now.
    headers["Authorization"] = self.attr("_get_bearer_token")();
    return headers;
}

nb::str rest_url(nb::handle self, const char *path) {
    return pystr(vrt::text(self.attr("_base_url")) + path);
}

nb::object logged_request(nb::handle d, const char *method, const char *path,
                          const std::function<nb::object()> &send) {
    return logged_call(
        d, [&] { return std::string("HTTP ") + method + " " + path; }, send,
        [](nb::handle response) { return " -> " + vrt::text(nb::getattr(response, "status_code", nb::none())); });
}

}  // namespace varnel
