// coroutine_object.cpp: the Python coroutine type that drives a C++ body, and its `__await__` iterator.
#include "coroutine_object.h"
#include "shared_types.h"

#include <string>
#include <vector>

namespace vrt {
namespace bridge {

// Interned once by coroutine_type before either type is made; await_iterator reads `cr_await`
// through str_cr_await, so that setup must come first.
PyObject *str_throw = nullptr, *str_close = nullptr, *str_cr_await = nullptr;

namespace {

// The iterator that `__await__` returns: it holds a strong reference to its coroutine, and every
// step it takes is forwarded to that coroutine.
struct AwaitObject {
    PyObject_HEAD
    CoroObject *coro;
};

// Set by coroutine_type; await_iterator tells the bridged coroutines apart by comparing against
// coro_type's identity.
PyTypeObject *coro_type = nullptr;
PyTypeObject *await_type = nullptr;
// Every `await` of a bridged coroutine from Python makes one iterator; a few
// dead ones are kept (untracked, type reference dropped) for reuse.
constexpr int max_free_awaits = 8;
// A stack of up to eight parked iterators: await_dealloc pushes onto it and coro_am_await pops
// from it, so a steady rate of awaits allocates nothing.
AwaitObject *free_awaits[max_free_awaits];
int free_awaits_count = 0;

/// `warnings._warn_unawaited_coroutine`, as the interpreter reports its own
/// coroutines; a direct warning if that helper is unusable (at shutdown).
void warn_never_awaited(CoroObject *self) {
    // `warned` becomes true when the helper ran, or when an "error" filter turned its warning into
    // a RuntimeWarning; only if neither happened is the direct warning below issued.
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
    // A finalizer cannot raise, so any error left here (the filtered warning, a failed import or
    // lookup) is reported as unraisable, which also clears it before the fallback warning is
    // issued.
    if (PyErr_Occurred())
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(self));
    // The fallback also reports its own failure as unraisable, so coro_finalize is always left
    // with no exception set.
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

// The am_send slot lets the interpreter step this coroutine without building a StopIteration for
// each step.
PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return coro_send(as_coro(self), arg, out);
}

// Only a suspended coroutine with a live delegate is mid-await; a created one, or one whose last
// awaitable finished without yielding, may still be awaited.
bool awaited_elsewhere(CoroObject *self) {
    if (self->state == State::suspended && self->h.promise().delegate.is_valid()) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return true;
    }
    return false;
}

// Each `__await__` gets a fresh iterator, taken from the free list when one is parked there; the
// iterator keeps the coroutine alive.
PyObject *coro_am_await(PyObject *self) {
    if (awaited_elsewhere(as_coro(self)))
        return nullptr;
    AwaitObject *it;
    if (free_awaits_count > 0) {
        it = free_awaits[--free_awaits_count];
        // PyObject_Init resets the header and, for a heap type, takes the type reference again,
        // the one await_dealloc dropped when it parked the object.
        PyObject_Init(reinterpret_cast<PyObject *>(it), await_type);
    } else if (!(it = PyObject_GC_New(AwaitObject, await_type))) {
        return nullptr;
    }
    it->coro = as_coro(Py_NewRef(self));
    // Tracked only once `coro` is set, so traverse never sees a null coroutine.
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject *>(it);
}

PyObject *coro_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->qualname, self);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_coro(self)->name); }
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(as_coro(self)->qualname); }

// Deleting the attribute (a null value) or assigning a non-str raises TypeError; Py_SETREF
// releases the old string only after the new one is stored.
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

// The delegate is reported only while the coroutine is suspended; an awaitable that finished
// without yielding leaves no delegate, and None is returned then.
PyObject *get_cr_await(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    if (c->state == State::suspended && c->h.promise().delegate.is_valid())
        return Py_NewRef(c->h.promise().delegate.ptr());
    Py_RETURN_NONE;
}

PyObject *get_cr_running(PyObject *self, void *) { return PyBool_FromLong(as_coro(self)->running); }

// True between steps only: a created, running or finished coroutine gives False.
PyObject *get_cr_suspended(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    return PyBool_FromLong(c->state == State::suspended && !c->running);
}

// Origins are not tracked; warnings._warn_unawaited_coroutine reads this.
PyObject *get_cr_origin(PyObject *, void *) { Py_RETURN_NONE; }

// The collector sees the frame only through these slots and the parked list; any other local the
// body holds across a co_await stays invisible to it.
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
        for (const nb::object &held : p.parked) Py_VISIT(held.ptr());
    }
    return 0;
}

// A cycle through a suspended coroutine is broken by ending its frame, which
// releases the delegate and whatever the body's locals hold.
int coro_clear(PyObject *self) {
    // A body that is running cannot have its frame ended from inside itself, so in that case only
    // keep_alive is dropped.
    CoroObject *c = as_coro(self);
    if (!c->running)
        end_frame_keeping_error(c);
    Py_CLEAR(c->keep_alive);
    return 0;
}

// As for Python's coroutines: a never-started one warns, a suspended one is
// closed so that the body's handlers and destructors run.
void coro_finalize(PyObject *self) {
    // Finished coroutines need nothing. The current exception is set aside because warning or
    // closing would overwrite it, and it is restored unchanged at the end.
    CoroObject *c = as_coro(self);
    if (c->state == State::finished)
        return;
    PyObject *exc = PyErr_GetRaisedException();
    if (c->state == State::created) {
        warn_never_awaited(c);
    } else {
        // An error raised by close cannot propagate out of a finalizer, so it is reported as
        // unraisable instead.
        PyObject *r = coro_close(c);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(exc);
}

// Order matters: weak references go first; the finalizer runs through CallFinalizerFromDealloc and
// may resurrect the object, and in that case nothing is torn down. The object is untracked before
// the frame ends so the collector never walks a half-freed object, and the heap type is released
// only after the memory is freed.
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

// The throw entry is cast through a plain function pointer because a METH_FASTCALL function does
// not have the PyCFunction signature.
PyMethodDef coro_methods[] = {
    {"send", coro_send_method, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw_method)),
     METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next "
     "iterated value or raise\nStopIteration."},
    {"close", coro_close_method, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

// Only __name__ and __qualname__ have setters; assigning any of the other attributes raises
// AttributeError.
PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, "name of the coroutine", nullptr},
    {"__qualname__", get_qualname, set_qualname, "qualified name of the coroutine", nullptr},
    {"cr_await", get_cr_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_origin", get_cr_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// am_await serves Python's `await` and `iter`-style callers with a separate iterator, while
// am_send lets a bridged body or the interpreter step the coroutine directly.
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

// DISALLOW_INSTANTIATION leaves make_coroutine as the only way to create one; MANAGED_WEAKREF
// provides the weak-reference storage that coro_dealloc clears.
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
    // A return of None ends the iteration with no exception set, and any other return value
    // becomes StopIteration(value); the returned reference is dropped either way.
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

// Visiting the coroutine makes a cycle through a pending iterator collectable.
int await_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(coro_of(self));
    return 0;
}

// After the coroutine is dropped, the memory is either parked on the free list, already untracked,
// or freed; the type reference is released in both cases.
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

PyTypeObject *make_await_type() {
    return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&await_spec));
}

/// The coroutine type, registered with collections.abc.Coroutine (which is
/// what asyncio.iscoroutine consults).
PyTypeObject *make_coro_type() {
    // If registration fails, the new type is released and null is returned with the error set, so
    // no type exists without its registration.
    PyObject *tp = PyType_FromSpec(&coro_spec);
    if (!tp)
        return nullptr;
    PyObject *abc = PyImport_ImportModule("collections.abc");
    PyObject *coroutine = abc ? PyObject_GetAttrString(abc, "Coroutine") : nullptr;
    Py_XDECREF(abc);
    PyObject *r = coroutine ? PyObject_CallMethod(coroutine, "register", "O", tp) : nullptr;
    Py_XDECREF(coroutine);
    if (!r) {
        Py_DECREF(tp);
        return nullptr;
    }
    Py_DECREF(r);
    return reinterpret_cast<PyTypeObject *>(tp);
}

/// Both types, created by the first module of the package that needs them
/// and shared by all (so `type(coro)` is one type, as for functions); each
/// module keeps the pointers for its own stepping code.
PyTypeObject *coroutine_type() {
    // Later calls return the cached type. A failure while interning leaves coro_type null, so the
    // next call tries the whole setup again.
    if (coro_type)
        return coro_type;
    str_throw = PyUnicode_InternFromString("throw");
    str_close = PyUnicode_InternFromString("close");
    str_cr_await = PyUnicode_InternFromString("cr_await");
    if (!str_throw || !str_close || !str_cr_await)
        throw nb::python_error();
    await_type = shared_type("coroutine_wrapper", make_await_type);
    coro_type = shared_type("coroutine", make_coro_type);
    return coro_type;
}

// True for native coroutines and for generators whose code carries CO_ITERABLE_COROUTINE (those
// made by types.coroutine); the code object is a new reference and is released here.
bool is_iterable_coroutine(PyObject *obj) {
    if (PyCoro_CheckExact(obj))
        return true;
    if (!PyGen_CheckExact(obj))
        return false;
    // PyGen_GetCode: exported but undocumented, unchanged from 3.11 to 3.13.
    PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(obj));
    bool r = code->co_flags & CO_ITERABLE_COROUTINE;
    Py_DECREF(code);
    return r;
}

}  // namespace
}  // namespace bridge

using namespace bridge;

namespace detail {

// The cases are tried in order: a bridged coroutine, then a native or iterable coroutine, then
// am_await. Every success returns a new reference. Only native coroutines are checked for a second
// awaiter, through cr_await; a generator-based one is returned as it is.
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
    // The results of `__await__` are checked as the interpreter checks them: a coroutine or a
    // non-iterator raises TypeError, and the reference it returned is released.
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
    // An entry owns one reference to each string for the life of the process.
    std::string name, qualname;
    PyObject *py_name, *py_qualname;
};

// The search is linear; past 256 entries, new pairs are built on every call and not stored.
constexpr size_t max_cached_names = 256;

// A hit needs both strings to match and hands out new references. On a miss, nb::str throws before
// anything is stored; a stored entry takes its own reference through inc_ref, and release gives
// the caller its own reference.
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

// `coro` keeps its frame until the allocation succeeds, so on failure its destructor frees the
// body while the name strings are released here.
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
    // From here on the coroutine object owns the frame and keep_alive; it is tracked last, once
    // every field that traverse reads is set.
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
