// await.cpp: the coroutine behind the record handles' await_completion.
#include "coroutine.h"
#include "records.h"

namespace records {

namespace {

const Name update_from_data("_update_from_data");

/// `self` and `timeout` stay alive in the coroutine object's traversed keep-alive tuple;
/// the body only borrows them.
vrt::Coro wait_then_update(nb::handle self, const Name &waiter, nb::handle timeout) {
    // Nothing but the awaitable itself may cross the suspension: objects held in this frame
    // are invisible to the garbage collector.
    nb::object waiting;
    {
        nb::object client = self.attr(varnel_client.get());
        waiting = client.attr(waiter.get())(self, timeout);
    }
    nb::object record = co_await std::move(waiting);
    if (!vrt::truthy(record)) co_return nb::object(nb::bool_(false));
    self.attr(update_from_data.get())(record);
    co_return nb::object(nb::bool_(true));
}

}  // namespace

nb::object await_and_update(nb::handle self, const Name &waiter, nb::handle timeout,
                            std::string_view qualname) {
    return vrt::make_coroutine(wait_then_update(self, waiter, timeout), "await_completion", qualname,
                          nb::make_tuple(self, timeout));
}

}  // namespace records
