// rest.cpp: the URL and headers every REST API request of the client is built with.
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

}  // namespace varnel
