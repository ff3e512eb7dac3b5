// records_await.cpp: the coroutine behind the record handles' await_completion.
//
// Stand-in until the coroutine bridge lands: awaiting the result raises
// NotImplementedError, so callers fail clearly at await time rather than at import.
#include "records.h"

namespace vrt::records {

nb::object await_and_update(nb::handle, const Name &, nb::handle, std::string_view qualname) {
    nb::dict ns;
    ns["__name__"] = "varnel_sdk._pending";
    ClassBuilder cls(ns, "PendingAwait");
    std::string message = std::string(qualname) + "() needs the coroutine bridge, which this build does not have yet";
    cls.method({"__await__", "", {{"self"}}, "", false, [message](Args) -> nb::object {
                    raise(PyExc_NotImplementedError, message);
                }});
    return cls.finish()();
}

}  // namespace vrt::records
