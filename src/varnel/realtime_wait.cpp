// realtime_wait.cpp: one wait for a row to become final: a realtime subscription, then polling.
#include "realtime_wait.h"

#include "client.h"
#include "coroutine.h"

#include <algorithm>
#include <optional>
#include <string>

namespace varnel {
namespace {

using vrt::as_double;

using namespace nb::literals;

// The wait's own deadline may cut the realtime set-up shorter than its bound, but never
// below this: a wait with no time left still gets one look at the row, as it always did.
constexpr double least_setup = 0.5;
// Leaving a channel is only tidying; past the deadline it may take this long, no longer.
constexpr double least_removal = 0.25;

nb::object asyncio(nb::handle d) { return vrt::global(d, "asyncio"); }

/// The clock of the event loop, read as the waiters always read it.
double loop_time(nb::handle d) { return as_double(asyncio(d).attr("get_event_loop")().attr("time")()); }

bool is_final(nb::handle record) {
    return record.is_valid() && truthy(record) && truthy(record.attr("_cached_in_final_state")());
}

std::string seconds_text(double seconds) {
    nb::object value = nb::steal(PyFloat_FromDouble(seconds));
    nb::object formatted = nb::steal(PyObject_Format(value.ptr(), pystr(".1f").ptr()));
    if (!formatted.is_valid()) throw nb::python_error();
    return vrt::text(formatted);
}

/// `asyncio.wait_for(awaitable, timeout=seconds)`: the awaitable that bounds one step.
nb::object bounded(nb::handle d, nb::handle awaitable, double seconds) {
    return asyncio(d).attr("wait_for")(awaitable, "timeout"_a = nb::float_(seconds));
}

bool timed_out(nb::handle d, nb::python_error &e) { return e.matches(asyncio(d).attr("TimeoutError")); }

/// The topic of one wait. The realtime client keeps one channel per topic and hands an
/// existing one back, so with a single shared name a second wait (while another runs)
/// could not subscribe and would fall to polling.
std::string wait_topic(const WaitKind &kind, nb::handle target) {
    static unsigned long long waits = 0;
    return std::string(kind.channel) + ":" + vrt::text(target.attr(kind.id_attr)) + ":" +
           std::to_string(++waits);
}

/// Registers `target`'s row with the realtime client; returns the channel that `subscribe()`
/// is called on. Each step reads what the previous one returned, in call order.
nb::object bind_changes(nb::handle d, const WaitKind &kind, nb::handle self, nb::handle target,
                        nb::handle future, const std::string &topic) {
    nb::object channel = self.attr("_realtime").attr("channel")(pystr(topic));
    nb::object on_postgres_changes = channel.attr("on_postgres_changes");
    nb::object table = vrt::global(d, kind.table);
    nb::str filter = pystr("id=eq." + vrt::text(target.attr(kind.id_attr)));
    nb::object on_update = change_callback(d, kind, target, future);
    return on_postgres_changes("UPDATE", "schema"_a = "public", "table"_a = table,
                               "filter"_a = filter, "callback"_a = on_update);
}

/// Whether the server acknowledged the join. The realtime client returns from `subscribe()`
/// on a refused or unanswered join too, leaving the channel errored; a channel object that
/// does not say is taken at its word.
bool joined(nb::handle channel) { return truthy(nb::getattr(channel, "is_joined", nb::bool_(true))); }

void warn_fallback(nb::handle d, const WaitKind &kind, nb::handle target, const std::string &cause) {
    vrt::warn(d,
              std::string("Realtime subscription failed for ") + kind.noun + " " +
                  vrt::text(target.attr(kind.id_attr)) + ": " + cause + ". Falling back to polling.",
              PyExc_RuntimeWarning);
}

void warn_timeout(nb::handle d, const WaitKind &kind, nb::handle target, double elapsed) {
    std::string message =
        std::string("Timeout waiting for ") + kind.noun + " " + vrt::text(target.attr(kind.id_attr));
    if (kind.elapsed_in_timeout) message += " after " + seconds_text(elapsed) + "s";
    vrt::warn(d, message, PyExc_RuntimeWarning);
}

/// One read of the row. A read that fails in a way that passes (see is_transient) gives no
/// record and leaves its error in `failed`; a read that works clears it.
nb::object read_row(nb::handle d, const WaitKind &kind, nb::handle self, nb::handle target,
                    nb::object &failed) {
    try {
        SingleAttemptReads once;
        nb::object record = self.attr(kind.fetch)(target);
        failed = nb::object();
        return record;
    } catch (nb::python_error &e) {
        if (!vrt::is_exception(e) || !is_transient(e.value())) throw;
        vrt::debug(d, "reading %s %s failed, read again later: %s", kind.noun,
                   target.attr(kind.id_attr), e.value());
        failed = nb::borrow(e.value());
        return nb::object();
    }
}

[[noreturn]] void raise_again(nb::object &error) {
    PyErr_SetRaisedException(error.release().ptr());
    throw nb::python_error();
}

// Objects that cross a co_await live in parked slots, which the collector traverses; self and
// target live in the coroutine object's keep-alive tuple.
vrt::Coro wait_body(nb::handle d, const WaitKind *kind, nb::handle self, nb::handle target,
                    double timeout) {
    nb::object &future = co_await vrt::park();
    nb::object &channel = co_await vrt::park();   // to be removed on the way out of the phase
    nb::object &found = co_await vrt::park();     // the final record, once in hand
    nb::object &failed = co_await vrt::park();    // the last read's passing error, if it failed

    const double start_time = loop_time(d);
    const double deadline = start_time + timeout;
    auto remaining = [&] { return deadline - loop_time(d); };

    // Realtime phase, under `except Exception`. co_await is refused inside a handler, so
    // the error is kept and dealt with once the handler is left.
    std::optional<nb::python_error> failure;
    std::string cause;          // the fallback warning's account of what went wrong
    bool fell_back = false;     // the realtime phase ended without its answer
    bool setup_failed = false;  // the realtime service itself let the wait down
    std::optional<Cooldown> cooling = realtime_cooldown(d, self, start_time);
    if (cooling) {
        fell_back = true;
        cause = cooling->cause + " (realtime is tried again in " + seconds_text(cooling->left) + " s)";
        vrt::debug(d, "realtime skipped for %s %s: cooling down for %.1f s after: %s", kind->noun,
                   target.attr(kind->id_attr), cooling->left, pystr(cooling->cause));
    } else {
        try {
            // Session check and subscription share one bound of their own, so a socket that
            // is refused or a join that is never answered costs seconds, not the library's
            // minute of retries.
            const double setup = as_double(vrt::class_attr(d, "Varnel", "realtime_setup_timeout"));
            const double setup_end = start_time + std::min(setup, std::max(timeout, least_setup));
            const bool own_bound = setup <= std::max(timeout, least_setup);
            const char *step = "the realtime session check";
            std::optional<nb::python_error> setup_error;
            try {
                co_await bounded(d, self.attr("_validate_realtime_session")(), setup_end - loop_time(d));
                future = asyncio(d).attr("get_running_loop")().attr("create_future")();
                std::string topic = wait_topic(*kind, target);
                vrt::debug(d, "subscribing to realtime changes of %s %s on %s", kind->noun,
                           target.attr(kind->id_attr), pystr(topic));
                step = "the realtime subscription";
                channel = bind_changes(d, *kind, self, target, future, topic);
                channel = co_await bounded(d, channel.attr("subscribe")(), setup_end - loop_time(d));
            } catch (nb::python_error &e) {
                if (!vrt::is_exception(e)) throw;
                setup_error.emplace(std::move(e));
            }
            if (setup_error) {
                setup_failed = own_bound || !timed_out(d, *setup_error);
                if (timed_out(d, *setup_error))
                    vrt::raise(PyExc_TimeoutError, std::string(step) + " took longer than " +
                                                       seconds_text(setup_end - start_time) + " s");
                nb::python_error error = std::move(*setup_error);
                throw error;
            }
            if (!joined(channel)) {
                setup_failed = true;
                vrt::raise(PyExc_ConnectionError, "the realtime service did not accept the join");
            }
            end_cooldown(d, self);

            co_await asyncio(d).attr("sleep")(0.1);

            // A row that became final before the subscription was in place sends no change.
            found = read_row(d, *kind, self, target, failed);
            if (!is_final(found)) {
                found = nb::object();
                double share = std::min(timeout * 0.3, 30.0);
                double wait = std::min(share, remaining());
                try {
                    found = co_await asyncio(d).attr("wait_for")(future, "timeout"_a = nb::float_(wait));
                } catch (nb::python_error &e) {
                    if (!timed_out(d, e)) throw;
                }
            }
        } catch (nb::python_error &e) {
            if (!vrt::is_exception(e) && !e.matches(asyncio(d).attr("CancelledError")))
                throw;
            failure.emplace(std::move(e));
        }
        future = nb::object();
    }

    // Every channel goes, on every way out: a channel left behind stays in the realtime
    // client (and on its socket) for the client's life. Leaving is only tidying, so a failed
    // removal costs nothing else.
    if (channel.is_valid()) {
        nb::object removal = self.attr("_realtime").attr("remove_channel")(channel);
        double seconds = std::clamp(remaining(), least_removal,
                                    std::max(least_removal, as_double(vrt::class_attr(
                                                                d, "Varnel", "realtime_setup_timeout"))));
        std::optional<nb::python_error> removal_error;
        try {
            co_await bounded(d, removal, seconds);
            vrt::debug(d, "removed the realtime channel of %s %s", kind->noun, target.attr(kind->id_attr));
        } catch (nb::python_error &e) {
            if (!vrt::is_exception(e)) throw;
            removal_error.emplace(std::move(e));
        }
        if (removal_error)
            vrt::debug(d, "removing the realtime channel of %s %s failed: %r", kind->noun,
                       target.attr(kind->id_attr), removal_error->value());
        channel = nb::object();
    }
    if (failure) {
        if (!vrt::is_exception(*failure)) {  // cancelled: the channel is gone, the rest is the caller's
            nb::python_error error = std::move(*failure);
            throw error;
        }
        fell_back = true;
        cause = vrt::text(failure->value());
        if (setup_failed) start_cooldown(d, self, loop_time(d), cause);
        failure.reset();
    }
    if (fell_back) {
        vrt::debug(d, "falling back to polling for %s %s: %s", kind->noun, target.attr(kind->id_attr),
                   pystr(cause));
        warn_fallback(d, *kind, target, cause);
    } else if (found.is_valid()) {
        nb::object record = std::move(found);
        co_return record;
    }
    found = nb::object();
    // What the immediate check met is the realtime phase's business, as it always was.
    failed = nb::object();

    // Polling phase: both class attributes are read through the class, at each use. The
    // last sleep is cut to the time left, so the wait ends at its deadline.
    nb::object interval = vrt::class_attr(d, "Varnel", "poll_interval");
    nb::object growth = nb::steal(PyFloat_FromDouble(1.2));
    for (int reads = 1;; ++reads) {
        double now = loop_time(d);
        double elapsed = now - start_time;
        if (elapsed >= timeout || now >= deadline) {
            // A deadline that passes while the service fails gets the failure, not a timeout.
            if (failed.is_valid()) raise_again(failed);
            warn_timeout(d, *kind, target, elapsed);
            co_return nb::none();
        }
        {
            nb::object current = read_row(d, *kind, self, target, failed);
            vrt::debug(d, "polled %s %s (read %d, %.1f s in): %s", kind->noun, target.attr(kind->id_attr),
                       reads, elapsed,
                       !current.is_valid() ? "failed" : is_final(current) ? "final" : "not final");
            if (is_final(current))
                co_return current;
        }
        double left = deadline - loop_time(d);
        if (vrt::compare(interval, nb::float_(left), Py_GT))
            co_await asyncio(d).attr("sleep")(nb::float_(std::max(left, 0.0)));
        else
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
