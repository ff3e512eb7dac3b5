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
// comes back at the co_await. A Python exception escaping the body becomes the
// Python exception again at the boundary, chaining preserved.
//
// g++ 12 refuses co_await inside a catch block: keep the error, leave the
// handler, then await.
#pragma once

#include "vrt.h"

#include <coroutine>
#include <exception>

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

/// Awaiter for a Python awaitable; promise_type::await_transform makes
/// `co_await obj` work for nb::object and nb::handle.
struct PyAwait {
    nb::object awaitable;
    Coro::promise_type *promise = nullptr;
    nb::object result;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<Coro::promise_type> h);
    nb::object await_resume();
};

struct Coro::promise_type {
    // State the Python coroutine object drives; owned by the bridge.
    nb::object delegate;        ///< iterator of the awaitable being delegated to
    nb::object yielded;         ///< value to pass up to the event loop
    nb::object sent;            ///< value sent in / result of the delegate
    nb::object return_value_;   ///< value of co_return
    std::exception_ptr error;   ///< exception escaping the body
    bool delegate_failed = false;   ///< resume so that the co_await throws

    Coro get_return_object() noexcept { return Coro(handle_type::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(nb::object v) noexcept { return_value_ = std::move(v); }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    PyAwait await_transform(nb::object obj) { return PyAwait{std::move(obj), this}; }
    PyAwait await_transform(nb::handle obj) { return PyAwait{nb::borrow(obj), this}; }
};

/// The Python coroutine object for a body that has not started yet. It owns
/// `keep_alive` (self and the arguments the body uses, usually a tuple) and
/// traverses it, so reference cycles through those objects are collected.
nb::object make_coroutine(Coro coro, const std::string &name, const std::string &qualname,
                          nb::object keep_alive);

}  // namespace vrt
