// coroutine_probes.cpp: bridged coroutines for the bridge's tests.
#include "coroutine.h"

#include <nanobind/stl/string.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace nb = nanobind;
using vrt::Coro;

namespace {

// The bridged coroutine's result is whatever awaiting `aw` yields; an error raised by `aw`
// propagates out of the coroutine unchanged.
Coro await_one(nb::handle aw) { co_return co_await aw; }

// Awaits the items strictly one after another, in index order, and collects their results in a
// list. The length is read once before the loop, so `awaitables` must support len() and indexing,
// and items appended later are never awaited.
Coro await_each(nb::handle awaitables) {
    nb::list results;
    size_t n = nb::len(awaitables);
    for (size_t i = 0; i < n; ++i)
        results.append(co_await awaitables[i]);
    co_return results;
}

// Awaits the same object `times` times and returns only the last result. With `times` equal to
// zero nothing is awaited and the result is None.
Coro await_repeat(nb::handle aw, size_t times) {
    nb::object last = nb::none();
    for (size_t i = 0; i < times; ++i)
        last = co_await aw;
    co_return last;
}

// The method is looked up by `name` and called with no arguments when the body runs, and the
// object it returns is what gets awaited.
Coro await_method(nb::handle obj, nb::handle name) { co_return co_await obj.attr(name)(); }

// Completes without ever suspending. `borrow` takes a new reference, because `value` is only a
// borrowed handle.
Coro immediate(nb::handle value) { co_return nb::borrow(value); }

/// `raise type(message) from <what the awaitable raised>`
Coro raise_from(nb::handle aw, nb::handle type, nb::handle message) {
    // Only nb::python_error is translated; any other C++ exception passes through untouched. If
    // `aw` succeeds, its result is dropped and the coroutine returns None.
    try {
        co_await aw;
    } catch (nb::python_error &e) {
        // The "%U" format takes `message` as a str object, and the caught error becomes the cause
        // of the new `type` exception.
        nb::raise_from(e, type, "%U", message.ptr());
    }
    co_return nb::none();
}

/// `except BaseException as e: return e`
Coro catch_any(nb::handle aw) {
    // Stays empty on the success path, because that path returns from inside the try.
    nb::object error;
    try {
        co_return co_await aw;
    } catch (nb::python_error &e) {
        // The exception instance is returned as an ordinary result instead of being raised, so the
        // caller receives the error object as a value.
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
        // `throw;` rethrows the caught python_error as it is, so errors outside Exception keep
        // their original type and traceback.
        if (!e.matches(PyExc_Exception))
            throw;
        error = nb::borrow(e.value());
    }
    co_return nb::make_tuple("caught", error);
}

/// Awaits `cleanup` after `aw` failed, then re-raises the first error: the
/// pattern bodies use because co_await is refused inside a handler.
Coro cleanup_after_error(nb::handle aw, nb::handle cleanup) {
    // Holds the error past the end of the handler so that `cleanup` can be awaited outside it.
    // Filling it by move means the caught error is not copied.
    std::optional<nb::python_error> error;
    try {
        co_return co_await aw;
    } catch (nb::python_error &e) {
        error.emplace(std::move(e));
    }
    // Reached only when `aw` failed. If `cleanup` raises in turn, that new error propagates and
    // the first error is dropped.
    co_await cleanup;
    throw std::move(*error);
}

/// How a body may answer close(): "reraise" lets GeneratorExit through,
/// "return" returns "closed", "await" awaits `again` (ignoring it).
Coro handle_exit(nb::handle aw, nb::handle again, std::string mode, nb::handle seen) {
    // The `mode` string is a by-value parameter, so the coroutine frame keeps its own copy across
    // suspensions. The handles, by contrast, rely on the keep-alive tuple that `bridge` builds.
    try {
        co_return co_await aw;
    } catch (nb::python_error &e) {
        // Only GeneratorExit is answered here; any other error propagates unchanged.
        if (!e.matches(PyExc_GeneratorExit))
            throw;
        // Every caught GeneratorExit is recorded in `seen` before `mode` is consulted, so a test
        // can check this even when the exit is re-raised.
        seen.attr("append")(e.value());
        if (mode == "reraise")
            throw;
    }
    // Any `mode` other than "reraise" or "return" falls through to awaiting `again`, whose result
    // becomes the coroutine's value.
    if (mode == "return")
        co_return nb::str("closed");
    co_return co_await again;
}

/// Holds make()'s result in a C++ local across the await, so a test can see
/// the frame released through a weak reference to it.
Coro hold_local(nb::handle aw, nb::handle make) {
    // `make()` runs before the first suspension, so `held` lives in the frame for the whole await.
    nb::object held = make();
    nb::object result = co_await aw;
    co_return nb::make_tuple(result, held);
}

/// hold_local's twin that parks what it holds where the collector sees it.
Coro hold_parked(nb::handle aw, nb::handle make) {
    // The reference comes from `vrt::park()`, and it is only assigned after that call, so the
    // object `make()` returns is stored in the parked slot rather than in a plain frame local.
    nb::object &held = co_await vrt::park();
    held = make();
    nb::object result = co_await aw;
    co_return nb::make_tuple(result, held);
}

/// Runs fn() inside the body (a re-entry probe).
Coro call_inside(nb::handle fn) { co_return fn(); }

Coro raise_python(nb::handle type, nb::handle value) {
    // `nb::python_error()` captures the error indicator that is currently set, so the error has to
    // be set before the object is constructed.
    PyErr_SetObject(type.ptr(), value.ptr());
    if (PyErr_Occurred())
        throw nb::python_error();
    co_return nb::none();
}

// Each recognised `kind` throws a different sort of C++ exception, ending with a non-std `int`, so
// tests can see how the bridge translates each one. An unrecognised kind returns None.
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

// The `keep` handles are packed into a tuple that the coroutine object holds. That tuple is what
// keeps alive the objects the body reaches only through borrowed handles.
template <typename... Args>
nb::object bridge(Coro coro, const char *name, const char *qualname, Args... keep) {
    return vrt::make_coroutine(std::move(coro), name, qualname, nb::make_tuple(keep...));
}

}  // namespace

// Each handle argument is declared with `.none()` so that tests may pass None. The same handles go
// to `bridge` as keep-alives.
void add_coroutine_probes(nb::module_ &m) {
    using h = nb::handle;
    using namespace nb::literals;
    m.def("await_one", [](h aw) {
        return bridge(await_one(aw), "await_one", "probes.await_one", aw);
    }, "aw"_a.none());
    m.def("await_each", [](h aws) {
        return bridge(await_each(aws), "await_each", "probes.await_each", aws);
    }, "awaitables"_a.none());
    m.def("await_repeat", [](h aw, size_t times) {
        return bridge(await_repeat(aw, times), "await_repeat", "probes.await_repeat", aw);
    }, "aw"_a.none(), "times"_a);
    m.def("await_method", [](h obj, h name) {
        return bridge(await_method(obj, name), "await_method", "probes.await_method", obj, name);
    }, "obj"_a.none(), "name"_a);
    m.def("immediate", [](h v) {
        return bridge(immediate(v), "immediate", "probes.immediate", v);
    }, "value"_a.none());
    // The name and qualname come from the caller, so tests can read them back from the coroutine
    // object. No keep-alive objects are passed.
    m.def("named", [](const std::string &name, const std::string &qualname) {
        return vrt::make_coroutine(immediate(nb::none()), name, qualname, nb::object());
    }, "name"_a, "qualname"_a);
    m.def("raise_from", [](h aw, h type, h message) {
        return bridge(raise_from(aw, type, message), "raise_from", "probes.raise_from", aw, type,
                      message);
    }, "aw"_a.none(), "type"_a.none(), "message"_a.none());
    m.def("catch_any", [](h aw) {
        return bridge(catch_any(aw), "catch_any", "probes.catch_any", aw);
    }, "aw"_a.none());
    m.def("catch_exception", [](h aw) {
        return bridge(catch_exception(aw), "catch_exception", "probes.catch_exception", aw);
    }, "aw"_a.none());
    m.def("cleanup_after_error", [](h aw, h cleanup) {
        return bridge(cleanup_after_error(aw, cleanup), "cleanup_after_error",
                      "probes.cleanup_after_error", aw, cleanup);
    }, "aw"_a.none(), "cleanup"_a.none());
    // `mode` is not passed as a keep-alive, because the coroutine frame holds its own copy of the
    // string.
    m.def("handle_exit", [](h aw, h again, std::string mode, h seen) {
        return bridge(handle_exit(aw, again, mode, seen), "handle_exit", "probes.handle_exit", aw,
                      again, seen);
    }, "aw"_a.none(), "again"_a.none(), "mode"_a, "seen"_a.none());
    m.def("hold_local", [](h aw, h make) {
        return bridge(hold_local(aw, make), "hold_local", "probes.hold_local", aw, make);
    }, "aw"_a.none(), "make"_a.none());
    m.def("hold_parked", [](h aw, h make) {
        return bridge(hold_parked(aw, make), "hold_parked", "probes.hold_parked", aw, make);
    }, "aw"_a.none(), "make"_a.none());
    m.def("call_inside", [](h fn) {
        return bridge(call_inside(fn), "call_inside", "probes.call_inside", fn);
    }, "fn"_a.none());
    m.def("raise_python", [](h type, h value) {
        return bridge(raise_python(type, value), "raise_python", "probes.raise_python", type,
                      value);
    }, "type"_a.none(), "value"_a.none());
    // With no keep-alive handles, `nb::make_tuple()` yields an empty tuple.
    m.def("raise_cpp", [](std::string kind) {
        return bridge(raise_cpp(kind), "raise_cpp", "probes.raise_cpp");
    }, "kind"_a);
}
