// coroutine_object.h: the bridge's Python coroutine object, shared by its stepping and its types.
//
// States: created (the body has not run; collecting it warns "never
// awaited"), suspended (the body waits on a delegate, the iterator of the
// awaitable it awaits) and finished (the frame is gone). `running` is set
// while the body or its delegate executes, which is what re-entry hits.
#pragma once

#include "coroutine.h"

#include <cstdint>

namespace vrt::bridge {

enum class State : uint8_t { created, suspended, finished };

struct CoroObject {
    PyObject_HEAD
    Coro::handle_type h;    // null once finished
    PyObject *name;
    PyObject *qualname;
    PyObject *keep_alive;   // may be null
    State state;
    bool running;
};

inline CoroObject *as_coro(PyObject *o) { return reinterpret_cast<CoroObject *>(o); }

/// Interned attribute names, set up with the types.
extern PyObject *str_throw, *str_close, *str_cr_await;

// Stepping, as the interpreter steps its own coroutines. The results follow
// am_send: PYGEN_NEXT with a yielded value, PYGEN_RETURN with the returned
// value, PYGEN_ERROR with an exception set.
PySendResult coro_send(CoroObject *self, PyObject *arg, PyObject **out);
PySendResult coro_throw(CoroObject *self, PyObject *typ, PyObject *val, PyObject *tb,
                        PyObject **out);
/// close(): None, the value the body returned while closing, or nullptr.
PyObject *coro_close(CoroObject *self);
/// The `throw` method's argument parsing (1 to 3 arguments) around coro_throw.
PyObject *throw_with_args(CoroObject *self, PyObject *const *args, Py_ssize_t nargs);
/// A send result as a method returns it: the value, or StopIteration(value).
PyObject *value_or_stop(PySendResult r, PyObject *value);
void set_stop_iteration(PyObject *value);

/// Ends the frame (its destructors run) for the collector and dealloc; a
/// pending Python error is kept out of the destructors' sight.
void end_frame_keeping_error(CoroObject *self) noexcept;

}  // namespace vrt::bridge
