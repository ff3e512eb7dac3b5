// realtime_wait.h: the completion wait shared by the job and execution waiters.
#pragma once

#include "vrt.h"

#include <optional>
#include <string>

namespace varnel {
namespace nb = nanobind;

/// What tells one waiter from the other. Every name is looked up when used (module
/// globals in the module dict, methods through the client), so patches take effect.
struct WaitKind {
    const char *name;            ///< method name, e.g. "_await_job_completion"
    const char *qualname;        ///< "Varnel._await_job_completion"
    const char *noun;            ///< "job" or "execution", as the warnings say it
    const char *channel;         ///< realtime channel name
    const char *table;           ///< module global holding the table name
    const char *id_attr;         ///< attribute of the awaited object holding the row id
    const char *fetch;           ///< client method reading the row once
    const char *record_type;     ///< module global: the record class built from a changed row
    bool elapsed_in_timeout;     ///< whether the timeout warning says how long it waited
};

/// The change callback of one wait: resolves `future` with the record of a change that
/// makes `target`'s row final. It never lets an error out into the realtime client.
nb::object change_callback(nb::handle module_dict, const WaitKind &kind, nb::handle target,
                           nb::handle future);

/// Whether a failed table read is one that passes: HTTP 429, 502, 503 or 504 (as the table
/// client reports them), a connection error or a timeout, found on the error or its causes.
/// Such a read counts as "not final yet"; any other error is the caller's.
bool is_transient(nb::handle error);

/// The realtime failure that keeps `client`'s waits off realtime for now, if one does.
struct Cooldown {
    std::string cause;  ///< the text of the failure that started it
    double left;        ///< seconds until realtime is tried again
};
std::optional<Cooldown> realtime_cooldown(nb::handle module_dict, nb::handle client, double now);
/// Records a realtime set-up failure at loop time `now`: the client's waits poll until the
/// cool-down has passed.
void start_cooldown(nb::handle module_dict, nb::handle client, double now, const std::string &cause);
/// A realtime set-up that worked: the client's record of an earlier failure goes.
void end_cooldown(nb::handle module_dict, nb::handle client);

/// The coroutine of one wait for `target`'s row to become final. `timeout` must already
/// be a float (converted when the method was called).
nb::object start_wait(nb::handle module_dict, const WaitKind &kind, nb::handle self,
                      nb::handle target, nb::handle timeout);

}  // namespace varnel
