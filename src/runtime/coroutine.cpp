// coroutine.cpp: the body's side of the bridge: the frame handle and `co_await` on Python awaitables.
#include "coroutine.h"

#include <new>
#include <utility>

namespace vrt {

Coro::Coro(Coro &&other) noexcept : h_(std::exchange(other.h_, {})) {}

Coro &Coro::operator=(Coro &&other) noexcept {
    if (this != &other) {
        if (h_)
            h_.destroy();
        h_ = std::exchange(other.h_, {});
    }
    return *this;
}

// A body that was never handed to Python (an error between its call and
// make_coroutine) still owns its frame.
Coro::~Coro() {
    if (h_)
        h_.destroy();
}

Coro::handle_type Coro::release() noexcept { return std::exchange(h_, {}); }

void *Coro::promise_type::operator new(std::size_t size) {
    void *frame = PyObject_Malloc(size);
    if (!frame)
        throw std::bad_alloc();
    return frame;
}

void Coro::promise_type::operator delete(void *frame) noexcept { PyObject_Free(frame); }

bool PyAwait::await_ready() noexcept {
    Coro::promise_type &p = *promise;
    // The frame keeps this awaiter alive across the suspension, out of the
    // collector's sight: only the iterator (traversed as the delegate) may
    // hold the awaitable from here on.
    PyObject *it = detail::await_iterator(awaitable.ptr());
    awaitable = nb::object();
    if (!it) {
        p.error = nb::steal(PyErr_GetRaisedException());
        return true;
    }
    PyObject *value = nullptr;
    switch (PyIter_Send(it, Py_None, &value)) {
        case PYGEN_NEXT:
            p.delegate = nb::steal(it);
            p.yielded = nb::steal(value);
            return false;
        case PYGEN_RETURN:
            p.sent = nb::steal(value);
            break;
        default:
            p.error = nb::steal(PyErr_GetRaisedException());
            break;
    }
    Py_DECREF(it);
    return true;
}

nb::object PyAwait::await_resume() {
    Coro::promise_type &p = *promise;
    if (p.error.is_valid()) {
        PyErr_SetRaisedException(p.error.release().ptr());
        throw nb::python_error();
    }
    if (!p.sent.is_valid())
        return nb::none();
    return std::move(p.sent);
}

}  // namespace vrt
