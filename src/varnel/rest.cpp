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
    const auto started = std::chrono::steady_clock::now();
    nb::object response;
    try {
        response = send();
    } catch (nb::python_error &e) {
        // The type only: a library's message may quote the request it failed on.
        vrt::debug(d, "HTTP %s %s failed after %.1f ms: %s", method, path, elapsed_ms(started),
                   nb::handle(e.type()).attr("__name__"));
        throw;
    }
    nb::object logger = vrt::debug_logger(d);
    if (logger.is_valid())
        logger.attr("debug")("HTTP %s %s -> %s in %.1f ms", method, path,
                             nb::getattr(response, "status_code", nb::none()), elapsed_ms(started));
    return response;
}

}  // namespace varnel
