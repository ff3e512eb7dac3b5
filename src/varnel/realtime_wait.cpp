// realtime_wait.cpp: one wait for a row to become final: a realtime subscription, then polling.
#include "realtime_wait.h"

#include "client.h"
#include "coroutine.h"

#include <optional>
#include <string>

namespace varnel {
namespace {

using namespace nb::literals;

double as_double(nb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

nb::object asyncio(nb::handle d) { return vrt::global(d, "asyncio"); }

/// The clock of the event loop, read as the waiters always read it.
double loop_time(nb::handle d) { return as_double(asyncio(d).attr("get_event_loop")().attr("time")()); }

bool is_final(nb::handle record) {
    return truthy(record) && truthy(record.attr("_cached_in_final_state")());
}

/// Registers `target`'s row with the realtime client and returns the awaitable of
/// `subscribe()`. Each step reads what the previous one returned, in call order.
nb::object subscription(nb::handle d, const WaitKind &kind, nb::handle self, nb::handle target,
                        nb::handle future) {
    // One topic per wait. The realtime client keeps one channel per topic and hands an
    // existing one back, so with a single shared name a second wait (while another runs,
    // or after one whose channel stayed joined) cannot subscribe and falls to polling.
    static unsigned long long waits = 0;
    std::string topic = std::string(kind.channel) + ":" + vrt::text(target.attr(kind.id_attr)) +
                        ":" + std::to_string(++waits);
    nb::object channel = self.attr("_realtime").attr("channel")(pystr(topic));
    nb::object on_postgres_changes = channel.attr("on_postgres_changes");
    nb::object table = vrt::global(d, kind.table);
    nb::str filter = pystr("id=eq." + vrt::text(target.attr(kind.id_attr)));
    nb::object on_update = change_callback(d, kind, target, future);
    nb::object bound = on_postgres_changes("UPDATE", "schema"_a = "public", "table"_a = table,
                                           "filter"_a = filter, "callback"_a = on_update);
    return bound.attr("subscribe")();
}

void warn_fallback(nb::handle d, const WaitKind &kind, nb::handle target, nb::handle error) {
    vrt::warn(d,
              std::string("Realtime subscription failed for ") + kind.noun + " " +
                  vrt::text(target.attr(kind.id_attr)) + ": " + vrt::text(error) +
                  ". Falling back to polling.",
              PyExc_RuntimeWarning);
}

void warn_timeout(nb::handle d, const WaitKind &kind, nb::handle target, double elapsed) {
    std::string message =
        std::string("Timeout waiting for ") + kind.noun + " " + vrt::text(target.attr(kind.id_attr));
    if (kind.elapsed_in_timeout) {
        nb::object seconds = nb::steal(PyFloat_FromDouble(elapsed));
        nb::object formatted = nb::steal(PyObject_Format(seconds.ptr(), pystr(".1f").ptr()));
        if (!formatted.is_valid()) throw nb::python_error();
        message += " after " + vrt::text(formatted) + "s";
    }
    vrt::warn(d, message, PyExc_RuntimeWarning);
}

// Locals that hold Python objects across a co_await are out of the collector's sight, so
// each is dropped as soon as it is no longer needed; self and target live in the
// coroutine object, which the collector traverses.
vrt::Coro wait_body(nb::handle d, const WaitKind *kind, nb::handle self, nb::handle target,
                    double timeout) {
    double start_time = loop_time(d);

    // Realtime phase, under `except Exception`. co_await is refused inside a handler, so
    // the error is kept and reported once the handler is left.
    std::optional<nb::python_error> failure;
    try {
        co_await self.attr("_validate_realtime_session")();
        nb::object future = asyncio(d).attr("get_running_loop")().attr("create_future")();
        nb::object channel = co_await subscription(d, *kind, self, target, future);
        co_await asyncio(d).attr("sleep")(0.1);

        // A row that became final before the subscription was in place sends no change.
        nb::object current = self.attr(kind->fetch)(target);
        if (is_final(current)) {
            co_await self.attr("_realtime").attr("remove_channel")(channel);
            co_return current;
        }
        current = nb::object();

        double share = timeout * 0.3;
        double bounded = 30.0 < share ? 30.0 : share;
        nb::object delivered;
        try {
            delivered = co_await asyncio(d).attr("wait_for")(std::move(future), "timeout"_a = bounded);
        } catch (nb::python_error &e) {
            if (!e.matches(asyncio(d).attr("TimeoutError")))
                throw;
        }
        if (delivered.is_valid()) {
            // With a topic per wait, a channel left joined after its record arrived would
            // stay on the socket for the client's life, one more for every wait, each
            // hearing every later change of its row. Leaving it is only tidying: the
            // record is already in hand, so a failure here must not cost it.
            try {
                co_await self.attr("_realtime").attr("remove_channel")(channel);
            } catch (nb::python_error &e) {
                if (!vrt::is_exception(e)) throw;
            }
            co_return delivered;
        }
        co_await self.attr("_realtime").attr("remove_channel")(channel);
    } catch (nb::python_error &e) {
        if (!vrt::is_exception(e))
            throw;
        failure.emplace(std::move(e));
    }
    if (failure) {
        warn_fallback(d, *kind, target, failure->value());
        failure.reset();
    }

    // Polling phase: both class attributes are read through the class, at each use.
    nb::object interval = vrt::class_attr(d, "Varnel", "poll_interval");
    nb::object growth = nb::steal(PyFloat_FromDouble(1.2));
    for (;;) {
        double elapsed = loop_time(d) - start_time;
        if (elapsed >= timeout) {
            warn_timeout(d, *kind, target, elapsed);
            co_return nb::none();
        }
        {
            nb::object current = self.attr(kind->fetch)(target);
            if (is_final(current))
                co_return current;
        }
        co_await asyncio(d).attr("sleep")(interval);
        nb::object grown = nb::steal(PyNumber_Multiply(interval.ptr(), growth.ptr()));
        if (!grown.is_valid()) throw nb::python_error();
        nb::object cap = vrt::class_attr(d, "Varnel", "max_poll_interval");
        interval = vrt::compare(cap, grown, Py_LT) ? cap : grown;
    }
}

}  // namespace

nb::object start_wait(nb::handle d, const WaitKind &kind, nb::handle self, nb::handle target,
                      nb::handle timeout) {
    return vrt::make_coroutine(wait_body(d, &kind, self, target, as_double(timeout)), kind.name,
                               kind.qualname, nb::make_tuple(self, target));
}

}  // namespace varnel
