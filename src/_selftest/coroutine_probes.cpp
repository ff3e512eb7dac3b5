// coroutine_probes.cpp: bridged coroutines for the bridge's tests.
#include "coroutine.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace nb = nanobind;
using vrt::Coro;

namespace {

Coro await_one(nb::handle aw) { co_return co_await aw; }

Coro await_each(nb::handle awaitables) {
    nb::list results;
    size_t n = nb::len(awaitables);
    for (size_t i = 0; i < n; ++i)
        results.append(co_await awaitables[i]);
    co_return results;
}

Coro await_repeat(nb::handle aw, size_t times) {
    nb::object last = nb::none();
    for (size_t i = 0; i < times; ++i)
        last = co_await aw;
    co_return last;
}

Coro await_method(nb::handle obj, nb::handle name) { co_return co_await obj.attr(name)(); }

Coro immediate(nb::handle value) { co_return nb::borrow(value); }

/// `raise type(message) from <what the awaitable raised>`
Coro raise_from(nb::handle aw, nb::handle type, nb::handle message) {
    try {
        co_await aw;
    } catch (nb::python_error &e) {
        nb::raise_from(e, type, "%U", message.ptr());
    }
    co_return nb::none();
}

/// `except BaseException as e: return e`
Coro catch_any(nb::handle aw) {
    nb::object error;
    try {
        co_return co_await aw;
    } catch (nb::python_error &e) {
        error = nb::borrow(e.value());
    }
    co_return error;
}

/// `except Exception as e: return ("caught", e)`: CancelledError and the
/// other BaseException-only errors pass through.
Coro catch_exception(nb::handle aw) {
    nb::object error;
    try {
        co_return co_await aw;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        error = nb::borrow(e.value());
    }
    co_return nb::make_tuple("caught", error);
}

/// Awaits `cleanup` after `aw` failed, then re-raises the first error: the
/// pattern bodies use because co_await is refused inside a handler.
Coro cleanup_after_error(nb::handle aw, nb::handle cleanup) {
    std::optional<nb::python_error> error;
    try {
        co_return co_await aw;
    } catch (nb::python_error &e) {
        error.emplace(std::move(e));
    }
    co_await cleanup;
    throw std::move(*error);
}

/// How a body may answer close(): "reraise" lets GeneratorExit through,
/// "return" returns "closed", "await" awaits `again` (ignoring it).
Coro handle_exit(nb::handle aw, nb::handle again, std::string mode, nb::handle seen) {
    try {
        co_return co_await aw;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_GeneratorExit))
            throw;
        seen.attr("append")(e.value());
        if (mode == "reraise")
            throw;
    }
    if (mode == "return")
        co_return nb::str("closed");
    co_return co_await again;
}

/// Holds make()'s result in a C++ local across the await, so a test can see
/// the frame released through a weak reference to it.
Coro hold_local(nb::handle aw, nb::handle make) {
    nb::object held = make();
    nb::object result = co_await aw;
    co_return nb::make_tuple(result, held);
}

/// Runs fn() inside the body (a re-entry probe).
Coro call_inside(nb::handle fn) { co_return fn(); }

Coro raise_python(nb::handle type, nb::handle value) {
    PyErr_SetObject(type.ptr(), value.ptr());
    if (PyErr_Occurred())
        throw nb::python_error();
    co_return nb::none();
}

Coro raise_cpp(std::string kind) {
    if (kind == "runtime_error")
        throw std::runtime_error("C++ failure");
    if (kind == "bad_alloc")
        throw std::bad_alloc();
    if (kind == "value_error")
        throw nb::value_error("bad value");
    if (kind == "stop_iteration")
        throw nb::stop_iteration("stopped");
    if (kind == "int")
        throw 42;
    co_return nb::none();
}

template <typename... Args>
nb::object bridge(Coro coro, const char *name, Args... keep) {
    return vrt::make_coroutine(std::move(coro), name, std::string("probes.") + name,
                               nb::make_tuple(keep...));
}

}  // namespace

void add_coroutine_probes(nb::module_ &m) {
    m.def("await_one", [](nb::handle aw) { return bridge(await_one(aw), "await_one", aw); });
    m.def("await_each", [](nb::handle aws) { return bridge(await_each(aws), "await_each", aws); });
    m.def("await_repeat", [](nb::handle aw, size_t times) {
        return bridge(await_repeat(aw, times), "await_repeat", aw);
    });
    m.def("await_method", [](nb::handle obj, nb::handle name) {
        return bridge(await_method(obj, name), "await_method", obj, name);
    });
    m.def("immediate", [](nb::handle v) { return bridge(immediate(v), "immediate", v); });
    m.def("named", [](const std::string &name, const std::string &qualname) {
        return vrt::make_coroutine(immediate(nb::none()), name, qualname, nb::object());
    });
    m.def("raise_from", [](nb::handle aw, nb::handle type, nb::handle message) {
        return bridge(raise_from(aw, type, message), "raise_from", aw, type, message);
    });
    m.def("catch_any", [](nb::handle aw) { return bridge(catch_any(aw), "catch_any", aw); });
    m.def("catch_exception",
          [](nb::handle aw) { return bridge(catch_exception(aw), "catch_exception", aw); });
    m.def("cleanup_after_error", [](nb::handle aw, nb::handle cleanup) {
        return bridge(cleanup_after_error(aw, cleanup), "cleanup_after_error", aw, cleanup);
    });
    m.def("handle_exit", [](nb::handle aw, nb::handle again, std::string mode, nb::handle seen) {
        return bridge(handle_exit(aw, again, mode, seen), "handle_exit", aw, again, seen);
    });
    m.def("hold_local", [](nb::handle aw, nb::handle make) {
        return bridge(hold_local(aw, make), "hold_local", aw, make);
    });
    m.def("call_inside", [](nb::handle fn) { return bridge(call_inside(fn), "call_inside", fn); });
    m.def("raise_python", [](nb::handle type, nb::handle value) {
        return bridge(raise_python(type, value), "raise_python", type, value);
    });
    m.def("raise_cpp", [](std::string kind) { return bridge(raise_cpp(kind), "raise_cpp"); });
}
