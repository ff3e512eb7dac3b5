// coroutine.h: C++20 coroutines with the Python face of a coroutine object.
//
// A body is written as
//     vrt::Coro wait_for_job(nb::handle self, nb::handle job, double timeout) {
//         nb::object session = co_await self.attr("_validate_realtime_session")();
//         ...
//         co_return result;            // becomes StopIteration(result)
//     }
// and handed to Python with vrt::make_coroutine(...). `co_await` on any Python
// awaitable delegates exactly as `yield from obj.__await__()` does: values the
// inner iterator yields go up to the event loop, sent values and thrown
// exceptions go down, and its result (or its exception, as nb::python_error)
// comes back at the co_await. An awaitable that finishes without yielding (a
// done future) does not suspend the body at all. A Python exception escaping
// the body becomes the Python exception again at the boundary, chaining
// preserved; a StopIteration escaping it becomes RuntimeError, as in Python.
//
// Every body must end in `co_return <object>`; flowing off the end is
// undefined behaviour for a coroutine with a value.
//
// g++ 12 refuses co_await inside a catch block: keep the error, leave the
// handler, then await.
//
// The garbage collector cannot see into a suspended C++ frame. Take self and
// the arguments as nb::handle and pass them in `keep_alive` (which the
// coroutine object traverses). Any other object that the body holds across a
// co_await and that may be part of a reference cycle goes into a parked slot,
// which the coroutine object traverses too:
//     nb::object &job = co_await vrt::park();
//     job = make_job(...);       // visible to the collector from now on
#pragma once

#include "vrt.h"

#include <coroutine>
#include <cstddef>
#include <exception>
#include <forward_list>
#include <string_view>

namespace vrt {

class Coro {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    Coro(Coro &&other) noexcept;
    Coro &operator=(Coro &&other) noexcept;
    Coro(const Coro &) = delete;
    ~Coro();

    handle_type release() noexcept;

private:
    friend struct promise_type;
    explicit Coro(handle_type h) noexcept : h_(h) {}
    handle_type h_;
};

/// `co_await vrt::park()` gives the body a reference to a new empty slot owned by its
/// coroutine object: what the body keeps there is traversed by the garbage collector and
/// released with the frame. It never suspends.
struct park {};

/// The awaiter of `park`: ready at once, its result the new slot.
struct ParkAwait {
    nb::object &slot;
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    nb::object &await_resume() const noexcept { return slot; }
};

/// Awaiter for a Python awaitable; promise_type::await_transform makes
/// `co_await obj` work for nb::object and nb::handle.
struct PyAwait {
    nb::object awaitable;             ///< given up as soon as its iterator exists
    Coro::promise_type *promise = nullptr;

    /// Starts the awaitable; true when it finished (or failed) without
    /// yielding, so the body goes on without a suspension.
    bool await_ready() noexcept;
    void await_suspend(std::coroutine_handle<>) noexcept {}
    nb::object await_resume();
};

struct Coro::promise_type {
    // What the Python coroutine object and the body exchange. All of these
    // are visible to the garbage collector through the coroutine object.
    nb::object delegate;        ///< iterator of the awaitable while it is suspended
    nb::object yielded;         ///< value the delegate yielded, on its way up
    nb::object sent;            ///< result of the delegate, for the co_await
    nb::object error;           ///< exception instance for the co_await to throw
    nb::object result;          ///< value of co_return
    std::exception_ptr failure; ///< exception escaping the body
    /// The body's parked objects; a forward_list so a slot never moves once handed out.
    std::forward_list<nb::object> parked;

    // Frames come from the interpreter's small-object allocator (the GIL is
    // held whenever a body is created or destroyed).
    static void *operator new(std::size_t size);
    static void operator delete(void *frame) noexcept;

    Coro get_return_object() noexcept { return Coro(handle_type::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(nb::object v) noexcept { result = std::move(v); }
    void unhandled_exception() noexcept { failure = std::current_exception(); }

    ParkAwait await_transform(park) { return ParkAwait{parked.emplace_front()}; }
    PyAwait await_transform(nb::object obj) noexcept { return PyAwait{std::move(obj), this}; }
    PyAwait await_transform(nb::handle obj) noexcept { return PyAwait{nb::borrow(obj), this}; }
    /// `co_await obj.attr("x")`, `co_await seq[i]`: the temporary hands over
    /// (nb::detail::accessor is nanobind's own expression type, as in 3.0 and 3.1)
    /// its reference, so nothing stays cached in it across the suspension.
    template <typename Impl> PyAwait await_transform(nb::detail::accessor<Impl> &&a) {
        return PyAwait{nb::object(std::move(a)), this};
    }
    template <typename Impl> PyAwait await_transform(const nb::detail::accessor<Impl> &a) {
        return PyAwait{nb::borrow(a.ptr()), this};
    }
};

/// The Python coroutine object for a body that has not started yet. It owns
/// `keep_alive` (self and the arguments the body uses, usually a tuple) and
/// traverses it, so reference cycles through those objects are collected.
/// `name` and `qualname` are usually literals; their Python strings are
/// made once and shared by every coroutine of that name.
nb::object make_coroutine(Coro coro, std::string_view name, std::string_view qualname,
                          nb::object keep_alive);

namespace detail {
/// The iterator `await obj` would drive (new reference), or nullptr with a
/// Python error set: the object itself for coroutines, else obj.__await__().
PyObject *await_iterator(PyObject *obj) noexcept;
}  // namespace detail

}  // namespace vrt
