// read_failures.cpp: which failed table reads a wait rides out instead of giving up.
#include "realtime_wait.h"

#include "client.h"

namespace varnel {
namespace {

/// Codes the table client gives an error answer of a rate limit or of an unavailable service:
/// the HTTP status itself when the body was not the table service's own, else the table
/// service's codes for "database unreachable" (503) and "no connection in time" (504).
constexpr const char *passing_codes[] = {"429", "502", "503", "504",
                                         "PGRST000", "PGRST001", "PGRST002", "PGRST003"};

/// `module.name`, or an invalid object when the module cannot be imported: a library that is
/// not there raised none of its errors.
nb::object library_type(const char *module, const char *name) {
    try {
        return nb::module_::import_(module).attr(name);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        return nb::object();
    }
}

bool is_instance(nb::handle value, nb::handle type) {
    if (!type.is_valid()) return false;
    int r = PyObject_IsInstance(value.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool passes(nb::handle error) {
    if (is_instance(error, PyExc_ConnectionError) || is_instance(error, PyExc_TimeoutError))
        return true;
    for (const char *name : {"TimeoutException", "NetworkError", "RemoteProtocolError"})
        if (is_instance(error, library_type("httpx", name))) return true;
    if (is_instance(error, library_type("postgrest.exceptions", "APIError"))) {
        nb::object code = nb::getattr(error, "code", nb::none());
        if (code.is_none()) return false;
        std::string text = vrt::text(nb::str(code));
        for (const char *passing : passing_codes)
            if (text == passing) return true;
    }
    return false;
}

}  // namespace

bool is_transient(nb::handle error) {
    // The reads wrap what went wrong (`raise RuntimeError(...) from e`): the cause decides.
    nb::object current = nb::borrow(error);
    for (int depth = 0; depth < 8 && current.is_valid() && !current.is_none(); ++depth) {
        if (passes(current)) return true;
        nb::object cause = current.attr("__cause__");
        if (cause.is_none() && !vrt::truthy(current.attr("__suppress_context__")))
            cause = current.attr("__context__");
        current = cause;
    }
    return false;
}

}  // namespace varnel
