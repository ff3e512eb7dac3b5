// coroutine_step.cpp: send, throw and close of a bridged coroutine: delegation, resumption, errors.
#include "coroutine_object.h"
#include "shared_types.h"

#include <utility>

namespace vrt::bridge {

// ---------------------------------------------------------------- helpers

/// Ends the frame, running its destructors. No Python error may be pending.
static void end_frame(CoroObject *self) noexcept {
    self->state = State::finished;
    if (Coro::handle_type h = std::exchange(self->h, {}))
        h.destroy();
}

/// end_frame() for the collector and dealloc, where an error may be pending
/// that the destructors must not see.
void end_frame_keeping_error(CoroObject *self) noexcept {
    if (!self->h) {
        self->state = State::finished;
        return;
    }
    PyObject *exc = PyErr_GetRaisedException();
    end_frame(self);
    PyErr_SetRaisedException(exc);
}

/// StopIteration carrying `value`, the way a generator's return sets it: a
/// tuple or an exception must be wrapped, or it would be taken as the args.
void set_stop_iteration(PyObject *value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
        PyErr_SetObject(PyExc_StopIteration, value);
        return;
    }
    PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (e) {
        PyErr_SetObject(PyExc_StopIteration, e);
        Py_DECREF(e);
    }
}

/// The value of a pending StopIteration (None if no error is set); -1 if
/// another error is pending.
static int fetch_stop_iteration_value(PyObject **value) {
    if (!PyErr_Occurred()) {
        *value = Py_NewRef(Py_None);
        return 0;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration))
        return -1;
    PyObject *exc = PyErr_GetRaisedException();
    *value = Py_NewRef(reinterpret_cast<PyStopIterationObject *>(exc)->value);
    Py_DECREF(exc);
    return 0;
}

/// Turns what escaped the body into the Python exception the coroutine
/// raises (a new reference), applying PEP 479 to StopIteration.
static PyObject *exception_from(CoroObject *self, std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (nb::python_error &e) {
        if (e.value().is_valid())
            e.restore();
        else
            PyErr_Format(PyExc_SystemError,
                         "coroutine '%U' rethrew a Python error it had already restored",
                         self->qualname);
    } catch (...) {
        translate_current_exception();
    }
    PyObject *exc = PyErr_GetRaisedException();
    if (!PyErr_GivenExceptionMatches(exc, PyExc_StopIteration))
        return exc;
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject *error = PyErr_GetRaisedException();
    PyException_SetCause(error, Py_NewRef(exc));
    PyException_SetContext(error, exc);
    return error;
}

// ---------------------------------------------------------------- stepping

/// Runs the body to its next suspension or to its end. Called with
/// `running` set and the state suspended; clears `running`.
static PySendResult resume(CoroObject *self, PyObject **out) {
    Coro::handle_type h = self->h;
    // A body may drop the last outside reference to its own coroutine.
    Py_INCREF(self);
    h.resume();
    Coro::promise_type &p = h.promise();
    PySendResult r;
    if (!h.done()) {
        *out = p.yielded.release().ptr();
        if (!*out)
            *out = Py_NewRef(Py_None);
        r = PYGEN_NEXT;
    } else if (p.failure) {
        PyObject *exc = exception_from(self, std::move(p.failure));
        end_frame(self);
        PyErr_SetRaisedException(exc);
        *out = nullptr;
        r = PYGEN_ERROR;
    } else {
        *out = p.result.is_valid() ? p.result.release().ptr() : Py_NewRef(Py_None);
        end_frame(self);
        r = PYGEN_RETURN;
    }
    self->running = false;
    Py_DECREF(self);
    return r;
}

/// A long chain of coroutines awaiting each other steps by C recursion: the
/// interpreter's C recursion limit turns an overflow into RecursionError.
namespace {
struct RecursionGuard {
    bool ok = Py_EnterRecursiveCall(" while stepping a coroutine") == 0;
    ~RecursionGuard() {
        if (ok)
            Py_LeaveRecursiveCall();
    }
};
}  // namespace

static bool check_not_running(CoroObject *self) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

PySendResult coro_send(CoroObject *self, PyObject *arg, PyObject **out) {
    *out = nullptr;
    RecursionGuard guard;
    if (!guard.ok || !check_not_running(self))
        return PYGEN_ERROR;
    if (self->state == State::finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    self->running = true;
    if (self->state == State::created) {
        if (arg != Py_None) {
            self->running = false;
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        self->state = State::suspended;
        return resume(self, out);
    }
    Coro::promise_type &p = self->h.promise();
    if (p.delegate.is_valid()) {
        PyObject *value;
        PySendResult r = PyIter_Send(p.delegate.ptr(), arg, &value);
        if (r == PYGEN_NEXT) {
            self->running = false;
            *out = value;
            return r;
        }
        p.delegate = nb::object();
        if (r == PYGEN_RETURN)
            p.sent = nb::steal(value);
        else
            p.error = nb::steal(PyErr_GetRaisedException());
    }
    return resume(self, out);
}

/// Resumes the body so that its pending co_await raises `exc` (stolen).
static PySendResult resume_with_error(CoroObject *self, PyObject *exc, PyObject **out) {
    Coro::promise_type &p = self->h.promise();
    p.delegate = nb::object();
    p.error = nb::steal(exc);
    self->running = true;
    return resume(self, out);
}

/// close() of an iterator we delegate to; -1 with an error set if it failed.
static int close_iter(PyObject *it) {
    PyObject *meth;
    if (PyObject_GetOptionalAttr(it, str_close, &meth) < 0)
        PyErr_WriteUnraisable(it);
    if (!meth)
        return 0;
    PyObject *r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r)
        return -1;
    Py_DECREF(r);
    return 0;
}

/// The exception instance `throw(typ, val, tb)` raises, or nullptr.
static PyObject *thrown_exception(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(typ)) {
        // Instantiates typ from val the way `raise` does (an instance of
        // a subclass given as val is used as it is).
        PyObject *t = Py_NewRef(typ), *v = Py_XNewRef(val), *b = Py_XNewRef(tb);
        PyErr_NormalizeException(&t, &v, &b);
        PyErr_Restore(t, v, b);
        return PyErr_GetRaisedException();
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        if (tb && PyException_SetTraceback(typ, tb) < 0)
            return nullptr;
        return Py_NewRef(typ);
    }
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
}

PySendResult coro_throw(CoroObject *self, PyObject *typ, PyObject *val, PyObject *tb,
                        PyObject **out) {
    *out = nullptr;
    RecursionGuard guard;
    if (!guard.ok || !check_not_running(self))
        return PYGEN_ERROR;
    if (self->state == State::suspended && self->h.promise().delegate.is_valid()) {
        Coro::promise_type &p = self->h.promise();
        PyObject *it = p.delegate.ptr();
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            // As for a Python coroutine: the delegate is closed, not thrown
            // into, and a failure to close is what the body then sees.
            self->running = true;
            int err = close_iter(it);
            self->running = false;
            if (err < 0)
                return resume_with_error(self, PyErr_GetRaisedException(), out);
        } else {
            PyObject *meth;
            if (PyObject_GetOptionalAttr(it, str_throw, &meth) < 0)
                return PYGEN_ERROR;
            if (meth) {
                self->running = true;
                PyObject *r = PyObject_CallFunctionObjArgs(meth, typ, val, tb, nullptr);
                self->running = false;
                Py_DECREF(meth);
                if (r) {
                    *out = r;
                    return PYGEN_NEXT;
                }
                PyObject *value;
                if (fetch_stop_iteration_value(&value) < 0)
                    return resume_with_error(self, PyErr_GetRaisedException(), out);
                p.delegate = nb::object();
                p.sent = nb::steal(value);
                self->running = true;
                return resume(self, out);
            }
        }
    }
    PyObject *exc = thrown_exception(typ, val, tb);
    if (!exc)
        return PYGEN_ERROR;
    switch (self->state) {
        case State::finished:
            Py_DECREF(exc);
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
        case State::created:
            // Raised at the very start: no line of the body runs.
            end_frame(self);
            PyErr_SetRaisedException(exc);
            return PYGEN_ERROR;
        default:
            return resume_with_error(self, exc, out);
    }
}

/// close(): the delegate is closed, then the body gets GeneratorExit. A body
/// that returns a value while closing makes close() return it.
PyObject *coro_close(CoroObject *self) {
    RecursionGuard guard;
    if (!guard.ok || !check_not_running(self))
        return nullptr;
    if (self->state == State::created)
        end_frame(self);
    if (self->state == State::finished)
        Py_RETURN_NONE;
    Coro::promise_type &p = self->h.promise();
    int err = 0;
    if (p.delegate.is_valid()) {
        self->running = true;
        err = close_iter(p.delegate.ptr());
        self->running = false;
    }
    PyObject *exc = err < 0 ? PyErr_GetRaisedException()
                            : PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc)
        return nullptr;
    PyObject *value;
    switch (resume_with_error(self, exc, &value)) {
        case PYGEN_NEXT:
            Py_DECREF(value);
            PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
            return nullptr;
        case PYGEN_RETURN:
            if constexpr (compat::close_returns_value) return value;
            Py_DECREF(value);
            Py_RETURN_NONE;
        default:
            if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
                PyErr_Clear();
                Py_RETURN_NONE;
            }
            return nullptr;
    }
}

PyObject *value_or_stop(PySendResult r, PyObject *value) {
    if (r == PYGEN_NEXT)
        return value;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(value);
        Py_DECREF(value);
    }
    return nullptr;
}

/// throw(exc) / throw(type[, value[, traceback]]), as Python's coroutines parse it.
PyObject *throw_with_args(CoroObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, "
                     "use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
    PyObject *value;
    PySendResult r = coro_throw(self, args[0], nargs > 1 ? args[1] : nullptr,
                                nargs > 2 ? args[2] : nullptr, &value);
    return value_or_stop(r, value);
}

}  // namespace vrt::bridge
