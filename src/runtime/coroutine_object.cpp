// coroutine_object.cpp: the Python coroutine type that drives a C++ body, and its `__await__` iterator.
//
// States: created (the body has not run; collecting it warns "never
// awaited"), suspended (the body waits on a delegate, the iterator of the
// awaitable it awaits) and finished (the frame is gone). `running` is set
// while the body or its delegate executes, which is what re-entry hits.
#include "coroutine.h"

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vrt {
namespace {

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

struct AwaitObject {
    PyObject_HEAD
    CoroObject *coro;
};

PyTypeObject *coro_type = nullptr;
// Every `await` of a bridged coroutine from Python makes one iterator; a few
// dead ones are kept (untracked, type reference dropped) for reuse.
constexpr int max_free_awaits = 8;
AwaitObject *free_awaits[max_free_awaits];
int free_awaits_count = 0;
PyTypeObject *await_type = nullptr;
PyObject *str_throw = nullptr, *str_close = nullptr, *str_cr_await = nullptr;

inline CoroObject *as_coro(PyObject *o) { return reinterpret_cast<CoroObject *>(o); }

// ---------------------------------------------------------------- helpers

/// Ends the frame, running its destructors. No Python error may be pending.
void end_frame(CoroObject *self) noexcept {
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
int fetch_stop_iteration_value(PyObject **value) {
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

PyObject *exception_for(nb::exception_type type) {
    switch (type) {
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        case nb::exception_type::next_overload: return PyExc_TypeError;
        default: return PyExc_RuntimeError;
    }
}

/// Turns what escaped the body into the Python exception the coroutine
/// raises (a new reference), applying PEP 479 to StopIteration.
PyObject *exception_from(CoroObject *self, std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (nb::python_error &e) {
        if (e.value().is_valid())
            e.restore();
        else
            PyErr_Format(PyExc_SystemError,
                         "coroutine '%U' rethrew a Python error it had already restored",
                         self->qualname);
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(exception_for(e.type()), e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "coroutine '%U' raised an unknown C++ exception",
                     self->qualname);
    }
    PyObject *exc = PyErr_GetRaisedException();
    if (!PyErr_GivenExceptionMatches(exc, PyExc_StopIteration))
        return exc;
    PyObject *error = PyObject_CallOneArg(PyExc_RuntimeError,
                                          nb::str("coroutine raised StopIteration").ptr());
    if (!error) {
        Py_DECREF(exc);
        return PyErr_GetRaisedException();
    }
    PyException_SetCause(error, Py_NewRef(exc));
    PyException_SetContext(error, exc);
    return error;
}

// ---------------------------------------------------------------- stepping

/// Runs the body to its next suspension or to its end. Called with
/// `running` set and the state suspended; clears `running`.
PySendResult resume(CoroObject *self, PyObject **out) {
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

bool check_not_running(CoroObject *self) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

PySendResult coro_send(CoroObject *self, PyObject *arg, PyObject **out) {
    *out = nullptr;
    if (!check_not_running(self))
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
PySendResult resume_with_error(CoroObject *self, PyObject *exc, PyObject **out) {
    Coro::promise_type &p = self->h.promise();
    p.delegate = nb::object();
    p.error = nb::steal(exc);
    self->running = true;
    return resume(self, out);
}

/// close() of an iterator we delegate to; -1 with an error set if it failed.
int close_iter(PyObject *it) {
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
PyObject *thrown_exception(PyObject *typ, PyObject *val, PyObject *tb) {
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
    if (!check_not_running(self))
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
    if (!check_not_running(self))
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
            return value;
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

/// `warnings._warn_unawaited_coroutine`, as the interpreter reports its own
/// coroutines; a direct warning if that helper is unusable (at shutdown).
void warn_never_awaited(CoroObject *self) {
    bool warned = false;
    PyObject *warnings = PyImport_ImportModule("warnings");
    if (warnings) {
        PyObject *fn = PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine");
        Py_DECREF(warnings);
        if (fn) {
            PyObject *r = PyObject_CallOneArg(fn, reinterpret_cast<PyObject *>(self));
            Py_DECREF(fn);
            // An "error" filter turns the warning into this exception.
            warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
            Py_XDECREF(r);
        }
    }
    if (PyErr_Occurred())
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(self));
    if (!warned &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                         self->qualname) < 0)
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(self));
}

// ---------------------------------------------------------------- coroutine type

PyObject *coro_send_method(PyObject *self, PyObject *arg) {
    PyObject *value;
    PySendResult r = coro_send(as_coro(self), arg, &value);
    return value_or_stop(r, value);
}

PyObject *coro_throw_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return throw_with_args(as_coro(self), args, nargs);
}

PyObject *coro_close_method(PyObject *self, PyObject *) { return coro_close(as_coro(self)); }

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return coro_send(as_coro(self), arg, out);
}

bool awaited_elsewhere(CoroObject *self) {
    if (self->state == State::suspended && self->h.promise().delegate.is_valid()) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return true;
    }
    return false;
}

PyObject *coro_am_await(PyObject *self) {
    if (awaited_elsewhere(as_coro(self)))
        return nullptr;
    AwaitObject *it;
    if (free_awaits_count > 0) {
        it = free_awaits[--free_awaits_count];
        PyObject_Init(reinterpret_cast<PyObject *>(it), await_type);
    } else if (!(it = PyObject_GC_New(AwaitObject, await_type))) {
        return nullptr;
    }
    it->coro = as_coro(Py_NewRef(self));
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject *>(it);
}

PyObject *coro_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->qualname, self);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_coro(self)->name); }
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(as_coro(self)->qualname); }

int set_text(PyObject **slot, PyObject *value, const char *message) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject *self, PyObject *value, void *) {
    return set_text(&as_coro(self)->name, value, "__name__ must be set to a string object");
}

int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text(&as_coro(self)->qualname, value, "__qualname__ must be set to a string object");
}

PyObject *get_cr_await(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    if (c->state == State::suspended && c->h.promise().delegate.is_valid())
        return Py_NewRef(c->h.promise().delegate.ptr());
    Py_RETURN_NONE;
}

PyObject *get_cr_running(PyObject *self, void *) { return PyBool_FromLong(as_coro(self)->running); }

PyObject *get_cr_suspended(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    return PyBool_FromLong(c->state == State::suspended && !c->running);
}

// Origins are not tracked; warnings._warn_unawaited_coroutine reads this.
PyObject *get_cr_origin(PyObject *, void *) { Py_RETURN_NONE; }

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    CoroObject *c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->keep_alive);
    if (c->h) {
        Coro::promise_type &p = c->h.promise();
        Py_VISIT(p.delegate.ptr());
        Py_VISIT(p.yielded.ptr());
        Py_VISIT(p.sent.ptr());
        Py_VISIT(p.error.ptr());
        Py_VISIT(p.result.ptr());
    }
    return 0;
}

// A cycle through a suspended coroutine is broken by ending its frame, which
// releases the delegate and whatever the body's locals hold.
int coro_clear(PyObject *self) {
    CoroObject *c = as_coro(self);
    if (!c->running)
        end_frame_keeping_error(c);
    Py_CLEAR(c->keep_alive);
    return 0;
}

// As for Python's coroutines: a never-started one warns, a suspended one is
// closed so that the body's handlers and destructors run.
void coro_finalize(PyObject *self) {
    CoroObject *c = as_coro(self);
    if (c->state == State::finished)
        return;
    PyObject *exc = PyErr_GetRaisedException();
    if (c->state == State::created) {
        warn_never_awaited(c);
    } else {
        PyObject *r = coro_close(c);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(exc);
}

void coro_dealloc(PyObject *self) {
    CoroObject *c = as_coro(self);
    PyObject_ClearWeakRefs(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected
    PyObject_GC_UnTrack(self);
    end_frame_keeping_error(c);
    Py_CLEAR(c->keep_alive);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send_method, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw_method)),
     METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next "
     "iterated value or raise\nStopIteration."},
    {"close", coro_close_method, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, "name of the coroutine", nullptr},
    {"__qualname__", get_qualname, set_qualname, "qualified name of the coroutine", nullptr},
    {"cr_await", get_cr_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_origin", get_cr_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void *>(coro_am_await)},
    {Py_am_send, reinterpret_cast<void *>(coro_am_send)},
    {Py_tp_repr, reinterpret_cast<void *>(coro_repr)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_traverse, reinterpret_cast<void *>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(coro_clear)},
    {Py_tp_finalize, reinterpret_cast<void *>(coro_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void *>(coro_dealloc)},
    {0, nullptr}};

PyType_Spec coro_spec = {
    "varnel_sdk.coroutine", sizeof(CoroObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_MANAGED_WEAKREF,
    coro_slots};

// ---------------------------------------------------------------- await iterator

inline CoroObject *coro_of(PyObject *it) { return reinterpret_cast<AwaitObject *>(it)->coro; }

// A None result ends the iteration with no StopIteration to build, as for
// Python's coroutine wrapper.
PyObject *await_iternext(PyObject *self) {
    PyObject *value;
    PySendResult r = coro_send(coro_of(self), Py_None, &value);
    if (r == PYGEN_RETURN) {
        if (value != Py_None)
            set_stop_iteration(value);
        Py_DECREF(value);
        return nullptr;
    }
    return value;
}

PySendResult await_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return coro_send(coro_of(self), arg, out);
}

PyObject *await_send_method(PyObject *self, PyObject *arg) {
    PyObject *value;
    PySendResult r = coro_send(coro_of(self), arg, &value);
    return value_or_stop(r, value);
}

PyObject *await_throw_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return throw_with_args(coro_of(self), args, nargs);
}

PyObject *await_close_method(PyObject *self, PyObject *) { return coro_close(coro_of(self)); }

int await_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(coro_of(self));
    return 0;
}

void await_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<AwaitObject *>(self)->coro);
    PyTypeObject *tp = Py_TYPE(self);
    if (free_awaits_count < max_free_awaits)
        free_awaits[free_awaits_count++] = reinterpret_cast<AwaitObject *>(self);
    else
        PyObject_GC_Del(self);
    Py_DECREF(tp);
}

PyMethodDef await_methods[] = {
    {"send", await_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(await_throw_method)),
     METH_FASTCALL, nullptr},
    {"close", await_close_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot await_slots[] = {
    {Py_am_send, reinterpret_cast<void *>(await_am_send)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(await_iternext)},
    {Py_tp_methods, await_methods},
    {Py_tp_traverse, reinterpret_cast<void *>(await_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void *>(await_dealloc)},
    {0, nullptr}};

PyType_Spec await_spec = {
    "varnel_sdk.coroutine_wrapper", sizeof(AwaitObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    await_slots};

// ---------------------------------------------------------------- setup

/// Creates both types on first use (one pair per extension module) and
/// registers the coroutine type with collections.abc.Coroutine, which is
/// what asyncio.iscoroutine consults.
PyTypeObject *coroutine_type() {
    if (coro_type)
        return coro_type;
    str_throw = PyUnicode_InternFromString("throw");
    str_close = PyUnicode_InternFromString("close");
    str_cr_await = PyUnicode_InternFromString("cr_await");
    if (!str_throw || !str_close || !str_cr_await)
        throw nb::python_error();
    nb::object ct = nb::steal(PyType_FromSpec(&coro_spec));
    if (!ct.is_valid())
        throw nb::python_error();
    nb::object at = nb::steal(PyType_FromSpec(&await_spec));
    if (!at.is_valid())
        throw nb::python_error();
    nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(ct);
    await_type = reinterpret_cast<PyTypeObject *>(at.release().ptr());
    coro_type = reinterpret_cast<PyTypeObject *>(ct.release().ptr());
    return coro_type;
}

bool is_iterable_coroutine(PyObject *obj) {
    if (PyCoro_CheckExact(obj))
        return true;
    if (!PyGen_CheckExact(obj))
        return false;
    PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(obj));
    bool r = code->co_flags & CO_ITERABLE_COROUTINE;
    Py_DECREF(code);
    return r;
}

}  // namespace

namespace detail {

PyObject *await_iterator(PyObject *obj) noexcept {
    PyTypeObject *tp = Py_TYPE(obj);
    // Our own coroutines and the interpreter's are driven directly through
    // their am_send, with no wrapper in between.
    if (tp == coro_type) {
        if (awaited_elsewhere(as_coro(obj)))
            return nullptr;
        return Py_NewRef(obj);
    }
    if (is_iterable_coroutine(obj)) {
        if (PyCoro_CheckExact(obj)) {
            PyObject *yf = PyObject_GetAttr(obj, str_cr_await);
            if (!yf)
                return nullptr;
            bool busy = yf != Py_None;
            Py_DECREF(yf);
            if (busy) {
                PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
                return nullptr;
            }
        }
        return Py_NewRef(obj);
    }
    unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     tp->tp_name);
        return nullptr;
    }
    PyObject *it = getter(obj);
    if (!it)
        return nullptr;
    if (is_iterable_coroutine(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

}  // namespace detail

namespace {

/// Python strings for the names of coroutines, made once per distinct pair:
/// a coroutine function's names never change, so each call would otherwise
/// build and free the same two strings.
struct Names {
    std::string name, qualname;
    PyObject *py_name, *py_qualname;
};

constexpr size_t max_cached_names = 256;

void names_for(std::string_view name, std::string_view qualname, PyObject **py_name,
               PyObject **py_qualname) {
    static std::vector<Names> cache;
    for (const Names &n : cache) {
        if (n.qualname == qualname && n.name == name) {
            *py_name = Py_NewRef(n.py_name);
            *py_qualname = Py_NewRef(n.py_qualname);
            return;
        }
    }
    nb::str pn(name.data(), name.size());
    nb::str pq(qualname.data(), qualname.size());
    if (cache.size() < max_cached_names)
        cache.push_back({std::string(name), std::string(qualname), pn.inc_ref().ptr(),
                         pq.inc_ref().ptr()});
    *py_name = pn.release().ptr();
    *py_qualname = pq.release().ptr();
}

}  // namespace

nb::object make_coroutine(Coro coro, std::string_view name, std::string_view qualname,
                          nb::object keep_alive) {
    PyTypeObject *tp = coroutine_type();
    PyObject *py_name, *py_qualname;
    names_for(name, qualname, &py_name, &py_qualname);
    CoroObject *self = PyObject_GC_New(CoroObject, tp);
    if (!self) {
        Py_DECREF(py_name);
        Py_DECREF(py_qualname);
        throw nb::python_error();
    }
    self->h = coro.release();
    self->name = py_name;
    self->qualname = py_qualname;
    self->keep_alive = keep_alive.release().ptr();
    self->state = State::created;
    self->running = false;
    PyObject_GC_Track(self);
    return nb::steal(reinterpret_cast<PyObject *>(self));
}

}  // namespace vrt
