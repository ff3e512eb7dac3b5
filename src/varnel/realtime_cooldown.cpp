// realtime_cooldown.cpp: how long a client's waits skip realtime after it failed them.
#include "realtime_wait.h"

#include "client.h"

namespace varnel {
namespace {

using vrt::as_double;

/// One entry per client, (loop time of the failure, its text), in a WeakKeyDictionary kept as
/// a private module global: the client's own attributes stay the three it was built with,
/// and a client that is dropped takes its entry with it.
nb::object failures(nb::handle d) {
    PyObject *found = nullptr;
    if (PyDict_GetItemStringRef(d.ptr(), "_realtime_failures", &found) < 0) throw nb::python_error();
    if (found) return nb::steal(found);
    nb::object map = nb::module_::import_("weakref").attr("WeakKeyDictionary")();
    if (PyDict_SetItemString(d.ptr(), "_realtime_failures", map.ptr()) < 0) throw nb::python_error();
    return map;
}

/// A client that cannot be a weak key (unhashable, say) simply gets no cool-down.
bool not_a_key(nb::python_error &e) { return e.matches(PyExc_TypeError); }

}  // namespace

std::optional<Cooldown> realtime_cooldown(nb::handle d, nb::handle client, double now) {
    nb::object entry;
    try {
        entry = failures(d).attr("get")(client);
    } catch (nb::python_error &e) {
        if (!not_a_key(e)) throw;
        return std::nullopt;
    }
    if (entry.is_none()) return std::nullopt;
    double left = as_double(entry[0]) + as_double(vrt::global(d, "_REALTIME_COOLDOWN")) - now;
    if (left <= 0) return std::nullopt;
    return Cooldown{vrt::text(entry[1]), left};
}

void start_cooldown(nb::handle d, nb::handle client, double now, const std::string &cause) {
    try {
        failures(d)[client] = nb::make_tuple(now, pystr(cause));
    } catch (nb::python_error &e) {
        if (!not_a_key(e)) throw;
    }
}

void end_cooldown(nb::handle d, nb::handle client) {
    try {
        failures(d).attr("pop")(client, nb::none());
    } catch (nb::python_error &e) {
        if (!not_a_key(e)) throw;
    }
}

}  // namespace varnel
