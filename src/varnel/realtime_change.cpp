// realtime_change.cpp: the callback a waiter hands to the realtime client for row changes.
#include "realtime_wait.h"

#include "client.h"

namespace varnel {
namespace {

/// Whether `value` is a mapping. Anything else in a payload is not a row change of ours: a
/// frame of another shape, or a change that carries no record.
bool is_mapping(nb::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    int r = PyObject_IsInstance(value.ptr(),
                                nb::module_::import_("collections.abc").attr("Mapping").ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void resolve_if_final(nb::handle d, const WaitKind &kind, nb::handle target, nb::handle future,
                      nb::handle payload) {
    if (!is_mapping(payload))
        return;
    nb::object new_data = payload.attr("get")("data");
    if (!truthy(new_data) || !is_mapping(new_data))
        return;
    nb::object changed = new_data.attr("get")("record");
    if (!is_mapping(changed))
        return;
    nb::object changed_id = changed.attr("get")("id");
    if (!vrt::compare(changed_id, target.attr(kind.id_attr), Py_EQ))
        return;
    nb::object raw_data = new_data.attr("get")("record");
    nb::object record = vrt::global(d, kind.record_type)(raw_data);
    // A change after the future was resolved, or cancelled by the bounded wait, is dropped.
    if (truthy(record.attr("_cached_in_final_state")()) && !truthy(future.attr("done")()))
        future.attr("set_result")(record);
}

/// The realtime client calls its callbacks from its listening task, which an escaping error
/// would end, silencing every later change of every channel. So a faulty change is dropped
/// (the wait goes on as if it had not come) and reported like any error nobody can receive.
/// KeyboardInterrupt and SystemExit still go through, as they do from asyncio's callbacks.
void on_update(nb::handle d, const WaitKind &kind, nb::handle target, nb::handle future,
               nb::handle payload) {
    try {
        resolve_if_final(d, kind, target, future, payload);
        return;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        e.restore();
    } catch (...) {
        vrt::translate_current_exception();
    }
    PyErr_FormatUnraisable("Exception ignored in the %s waiter's realtime change callback",
                           kind.noun);
}

}  // namespace

nb::object change_callback(nb::handle d, const WaitKind &kind, nb::handle target,
                           nb::handle future) {
    const WaitKind *k = &kind;
    nb::object fn = nb::cpp_function(
        [d, k](nb::handle target, nb::handle future, nb::handle payload) {
            on_update(d, *k, target, future, payload);
        },
        nb::name("on_update"),
        // None must reach the body, which ignores it: nanobind would refuse it on the way in
        // and the TypeError would end the realtime client's listening.
        nb::arg("target").none(), nb::arg("future").none(), nb::arg("payload").none());
    // The partial, not the C++ closure, holds the awaited object and the future: the
    // collector sees those references, so a channel left subscribed does not keep a
    // cycle through the client alive for ever.
    return nb::module_::import_("functools").attr("partial")(fn, target, future);
}

}  // namespace varnel
