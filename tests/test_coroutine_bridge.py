"""The coroutine bridge: C++ bodies seen from Python as coroutine objects.

The probes are C++ bodies in varnel_sdk._selftest (src/_selftest/coroutine_probes.cpp);
each call returns a bridged coroutine that has not started.
"""

import asyncio
import collections.abc
import gc
import inspect
import sys
import tracemalloc
import types
import warnings
import weakref

import pytest

from varnel_sdk import _selftest as probes


# ---------------------------------------------------------------- helpers


def run(coro):
    return asyncio.run(coro)


def drive(coro, value=None):
    """One send; returns ("yield", v) or ("return", v)."""
    try:
        return "yield", coro.send(value)
    except StopIteration as stop:
        return "return", stop.value


def throw(coro, error):
    """One throw; returns ("yield", v) or ("return", v)."""
    try:
        return "yield", coro.throw(error)
    except StopIteration as stop:
        return "return", stop.value


class Steps:
    """An awaitable whose iterator yields `yields` values in turn, records what
    is sent and thrown into it and whether it was closed, then returns what
    was sent last."""

    def __init__(self, *yields, on_throw="raise", close_error=None):
        self.yields = yields
        self.on_throw = on_throw
        self.close_error = close_error
        self.sent, self.thrown, self.closed = [], [], False

    def __await__(self):
        last = None
        try:
            for value in self.yields:
                try:
                    last = yield value
                except GeneratorExit:
                    raise
                except BaseException as e:
                    self.thrown.append(e)
                    if self.on_throw == "raise":
                        raise
                    if self.on_throw == "return":
                        return ("handled", e)
                    last = None  # "yield": go on with the next value
                self.sent.append(last)
        finally:
            self.closed = True
            if self.close_error is not None:
                raise self.close_error
        return last


class PlainIter:
    """An __await__ iterator with no throw() or close()."""

    def __await__(self):
        return self

    def __next__(self):
        return "tick"


@pytest.fixture
def coro_type():
    c = probes.immediate(None)
    c.close()
    return type(c)


@pytest.fixture
def no_warnings():
    # Garbage left by earlier tests (sockets of clients nobody closed) must not be
    # collected, and warn, inside this test's window.
    gc.collect()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught
        gc.collect()
    assert [str(w.message) for w in caught] == []


# ---------------------------------------------------------------- identity


def test_is_a_coroutine_for_asyncio_but_not_a_native_one(coro_type):
    c = probes.immediate(1)
    try:
        assert asyncio.iscoroutine(c)
        assert isinstance(c, collections.abc.Coroutine)
        assert isinstance(c, collections.abc.Awaitable)
        assert not inspect.iscoroutine(c)
        assert not hasattr(c, "cr_code")
        assert not isinstance(c, collections.abc.Iterable)
        with pytest.raises(TypeError, match="not iterable"):
            iter(c)
        with pytest.raises(TypeError):
            coro_type()
    finally:
        c.close()


def test_names_and_repr():
    c = probes.named("wait", "Client.wait")
    try:
        assert (c.__name__, c.__qualname__) == ("wait", "Client.wait")
        assert repr(c) == f"<coroutine object Client.wait at {id(c):#x}>"
        c.__name__ = "other"
        c.__qualname__ = "X.other"
        assert (c.__name__, c.__qualname__) == ("other", "X.other")
        with pytest.raises(TypeError, match="__name__ must be set to a string object"):
            c.__name__ = 1
        with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
            del c.__qualname__
    finally:
        c.close()


def test_state_attributes_follow_the_body():
    async def main():
        fut = asyncio.get_running_loop().create_future()
        c = probes.await_one(fut)
        assert (c.cr_await, c.cr_running, c.cr_suspended) == (None, False, False)
        task = asyncio.create_task(c)
        await asyncio.sleep(0)
        assert c.cr_suspended and not c.cr_running
        assert c.cr_await is not None
        fut.set_result(3)
        assert await task == 3
        assert (c.cr_await, c.cr_suspended) == (None, False)

    run(main())

    seen = []
    holder = []
    c = probes.call_inside(lambda: seen.append((holder[0].cr_running, holder[0].cr_suspended)))
    holder.append(c)
    assert drive(c) == ("return", None)
    assert seen == [(True, False)]


def test_cr_await_is_the_awaited_bridged_coroutine():
    inner = probes.await_one(Steps("x"))
    outer = probes.await_one(inner)
    assert drive(outer) == ("yield", "x")
    assert outer.cr_await is inner
    assert drive(outer, 5) == ("return", 5)


# ---------------------------------------------------------------- driving


class YieldsOnce:
    def __await__(self):
        yield
        return "custom"


@types.coroutine
def generator_coroutine():
    yield
    return "types.coroutine"


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda loop: done_future(loop, 5), 5),
        (lambda loop: later_future(loop, 7), 7),
        (lambda loop: asyncio.sleep(0, "native"), "native"),
        (lambda loop: probes.immediate("bridged"), "bridged"),
        (lambda loop: probes.await_one(later_future(loop, "nested")), "nested"),
        (lambda loop: YieldsOnce(), "custom"),
        (lambda loop: generator_coroutine(), "types.coroutine"),
        (lambda loop: asyncio.ensure_future(asyncio.sleep(0, "task")), "task"),
    ],
    ids=["done", "pending", "native", "bridged", "nested", "__await__", "types.coroutine", "task"],
)
def test_await_returns_the_result_of_any_awaitable(make, expected):
    async def main():
        return await probes.await_one(make(asyncio.get_running_loop()))

    assert run(main()) == expected


def done_future(loop, value):
    fut = loop.create_future()
    fut.set_result(value)
    return fut


def later_future(loop, value):
    fut = loop.create_future()
    loop.call_soon(fut.set_result, value)
    return fut


def test_a_done_future_does_not_suspend_the_body():
    loop = asyncio.new_event_loop()
    try:
        futures = [done_future(loop, i) for i in range(3)]
        assert drive(probes.await_each(futures)) == ("return", [0, 1, 2])
    finally:
        loop.close()


def test_yielded_values_go_up_unchanged_and_sent_values_come_down():
    steps = Steps("a", "b")
    c = probes.await_one(steps)
    assert drive(c) == ("yield", "a")
    assert drive(c, 1) == ("yield", "b")
    assert drive(c, (2, 3)) == ("return", (2, 3))
    assert steps.sent == [1, (2, 3)]


@pytest.mark.parametrize("value", [None, (1, 2), (), ValueError("as a value"), [1]])
def test_return_values_survive_stop_iteration(value):
    assert drive(probes.immediate(value)) == ("return", value)

    async def main():
        return await probes.immediate(value)

    assert run(main()) is value


def test_tasks_gather_and_wait_for():
    async def main():
        loop = asyncio.get_running_loop()
        tasks = [asyncio.create_task(probes.await_one(later_future(loop, i))) for i in range(3)]
        gathered = await asyncio.gather(probes.immediate("x"), *tasks)
        waited = await asyncio.wait_for(probes.await_one(later_future(loop, "w")), timeout=5)
        return gathered, waited

    assert run(main()) == (["x", 0, 1, 2], "w")


def test_await_each_mixes_awaitables_in_order():
    async def main():
        loop = asyncio.get_running_loop()
        return await probes.await_each(
            [done_future(loop, 1), asyncio.sleep(0, 2), probes.immediate(3), later_future(loop, 4)]
        )

    assert run(main()) == [1, 2, 3, 4]


def test_await_of_a_method_call_result():
    class Client:
        async def fetch(self):
            await asyncio.sleep(0)
            return "fetched"

    assert run(probes.await_method(Client(), "fetch")) == "fetched"


def test_awaiting_from_an_iterator_by_hand():
    w = probes.await_one(Steps("a")).__await__()
    assert iter(w) is w
    assert next(w) == "a"
    with pytest.raises(StopIteration) as stop:
        w.send("done")
    assert stop.value.value == "done"

    w = probes.await_one(Steps("a", "b")).__await__()
    assert w.send(None) == "a"
    error = KeyError("k")
    with pytest.raises(KeyError) as info:
        w.throw(error)
    assert info.value is error
    assert w.close() is None


# ---------------------------------------------------------------- exceptions


class Boom(Exception):
    pass


async def fail(exc):
    await asyncio.sleep(0)
    raise exc


def test_an_exception_of_the_awaitable_propagates_unchanged():
    error = Boom("inner")

    async def main():
        await probes.await_one(fail(error))

    with pytest.raises(Boom) as info:
        run(main())
    assert info.value is error


def test_raise_from_keeps_the_chain():
    cause = KeyError("k")

    async def main():
        await probes.raise_from(fail(cause), ValueError, "wrapped")

    with pytest.raises(ValueError, match="^wrapped$") as info:
        run(main())
    assert info.value.__cause__ is cause
    assert info.value.__context__ is cause
    assert info.value.__suppress_context__


def test_the_body_can_catch_what_the_awaitable_raised():
    error = Boom("caught")
    assert run(probes.catch_any(fail(error))) is error
    assert run(probes.catch_exception(fail(error))) == ("caught", error)


@pytest.mark.parametrize(
    "awaitable, message",
    [
        (1, "object int can't be used in 'await' expression"),
        (type("Bad", (), {"__await__": lambda self: 3})(), "__await__() returned non-iterator of type 'int'"),
        (type("Co", (), {"__await__": lambda self: asyncio.sleep(0)})(), "__await__() returned a coroutine"),
    ],
    ids=["not awaitable", "non-iterator", "coroutine"],
)
@pytest.mark.filterwarnings("ignore:coroutine 'sleep' was never awaited")
def test_bad_awaitables_raise_at_the_co_await(awaitable, message):
    error = run(probes.catch_any(awaitable))
    assert isinstance(error, TypeError)
    assert str(error) == message


def test_an_escaping_stop_iteration_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
        drive(probes.raise_python(StopIteration, 7))
    assert type(info.value.__cause__) is StopIteration
    assert info.value.__cause__.value == 7
    assert info.value.__context__ is info.value.__cause__


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("runtime_error", SystemError, "internal error in varnel_sdk: C++ failure"),
        ("bad_alloc", MemoryError, ""),
        ("value_error", ValueError, "bad value"),
        ("stop_iteration", RuntimeError, "coroutine raised StopIteration"),
        ("int", SystemError, "internal error in varnel_sdk: unknown C++ exception"),
    ],
)
def test_cpp_exceptions_become_python_exceptions(kind, error, message):
    with pytest.raises(error) as info:
        run(probes.raise_cpp(kind))
    assert type(info.value) is error
    assert str(info.value) == message


def test_awaiting_in_the_error_path_after_leaving_the_handler():
    async def main():
        loop = asyncio.get_running_loop()
        cleanup = later_future(loop, "cleaned")
        with pytest.raises(Boom, match="first"):
            await probes.cleanup_after_error(fail(Boom("first")), cleanup)
        return cleanup.done()

    assert run(main())


# ---------------------------------------------------------------- send / throw / close


def test_send_rules_of_a_just_started_coroutine():
    c = probes.immediate(1)
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        c.send(1)
    assert drive(c) == ("return", 1)


@pytest.mark.parametrize(
    "on_throw, expected",
    [
        ("return", lambda e: ("return", ("handled", e))),  # the body goes on with the result
        ("yield", lambda e: ("yield", "b")),  # the yield goes up
        ("raise", lambda e: ("return", e)),  # the body catches it at its co_await
    ],
    ids=["delegate returns", "delegate yields", "delegate re-raises"],
)
def test_throw_goes_to_the_delegate_first(on_throw, expected):
    steps = Steps("a", "b", on_throw=on_throw)
    c = probes.catch_any(steps)
    assert drive(c) == ("yield", "a")
    error = KeyError("thrown")
    assert throw(c, error) == expected(error)
    assert steps.thrown == [error]
    c.close()


def test_throw_without_a_delegate_throw_method_raises_in_the_body():
    c = probes.catch_any(PlainIter())
    assert drive(c) == ("yield", "tick")
    with pytest.raises(StopIteration) as stop:
        c.throw(ValueError)  # a class is instantiated, as `raise` does
    assert type(stop.value.value) is ValueError


def test_three_argument_throw_is_deprecated_but_works():
    c = probes.catch_any(PlainIter())
    drive(c)
    with pytest.warns(DeprecationWarning, match="signature of throw"):
        with pytest.raises(StopIteration) as stop:
            c.throw(ValueError, "v", None)
    assert type(stop.value.value) is ValueError
    assert stop.value.value.args == ("v",)


@pytest.mark.parametrize(
    "args, message",
    [
        ((), "throw expected at least 1 argument, got 0"),
        ((ValueError, 1, None, 2), "throw expected at most 3 arguments, got 4"),
        ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
        ((ValueError("x"), "v"), "instance exception may not have a separate value"),
        ((ValueError, None, 1), "throw() third argument must be a traceback object"),
    ],
)
def test_bad_throw_arguments(args, message, no_warnings):
    c = probes.immediate(1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(TypeError) as info:
            c.throw(*args)
    assert str(info.value) == message
    assert drive(c) == ("return", 1)  # still unstarted, still usable


def test_throw_into_an_unstarted_coroutine_ends_it_without_running_it(no_warnings):
    seen = []
    c = probes.call_inside(lambda: seen.append("ran"))
    error = Boom("early")
    with pytest.raises(Boom) as info:
        c.throw(error)
    assert info.value is error and seen == []
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        c.send(None)


def test_close_of_an_unstarted_or_finished_coroutine(no_warnings):
    c = probes.immediate(1)
    assert c.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)
    d = probes.immediate(2)
    drive(d)
    assert d.close() is None


def closed_python_coroutine_result():
    """What close() gives for a Python coroutine whose body returns "closed" on GeneratorExit:
    that value from 3.13 on, None before. The bridge follows the running interpreter."""
    @types.coroutine
    def suspend():
        yield "a"

    async def body():
        try:
            await suspend()
        except GeneratorExit:
            return "closed"

    c = body()
    c.send(None)
    return c.close()


CLOSED_RESULT = closed_python_coroutine_result()


@pytest.mark.parametrize(
    "mode, result, error",
    [
        ("reraise", None, None),
        ("return", CLOSED_RESULT, None),
        ("await", None, "coroutine ignored GeneratorExit"),
    ],
)
def test_close_closes_the_delegate_then_raises_generator_exit_in_the_body(mode, result, error):
    steps = Steps("a")
    seen = []
    c = probes.handle_exit(steps, Steps("again"), mode, seen)
    assert drive(c) == ("yield", "a")
    if error:
        with pytest.raises(RuntimeError, match=error):
            c.close()
    else:
        assert c.close() == result
    assert steps.closed
    assert [type(e) for e in seen] == [GeneratorExit]
    if not error:
        with pytest.raises(RuntimeError, match="cannot reuse"):
            c.send(None)


def test_a_failing_delegate_close_is_what_the_body_sees():
    failure = Boom("close failed")
    c = probes.catch_any(Steps("a", close_error=failure))
    drive(c)
    # The body caught it and returned it; close() hands that back where the interpreter does.
    assert c.close() is (failure if CLOSED_RESULT == "closed" else None)


def test_throwing_generator_exit_closes_the_delegate_instead_of_throwing_into_it():
    steps = Steps("a")
    seen = []
    c = probes.handle_exit(steps, None, "reraise", seen)
    drive(c)
    with pytest.raises(GeneratorExit):
        c.throw(GeneratorExit())
    assert steps.closed and steps.thrown == []


# ---------------------------------------------------------------- re-entry and reuse


@pytest.mark.parametrize(
    "operation",
    [lambda c: c.send(None), lambda c: c.throw(Boom()), lambda c: c.close()],
    ids=["send", "throw", "close"],
)
def test_reentry_is_refused(operation):
    holder = []
    c = probes.call_inside(lambda: operation(holder[0]))
    holder.append(c)
    with pytest.raises(ValueError, match="^coroutine already executing$"):
        drive(c)


def test_reentry_from_the_delegate_is_refused():
    holder = []

    class Reenter:
        def __await__(self):
            holder[0].send(None)
            yield

    c = probes.catch_any(Reenter())
    holder.append(c)
    kind, error = drive(c)
    assert kind == "return" and isinstance(error, ValueError)
    assert str(error) == "coroutine already executing"


def test_a_finished_coroutine_cannot_be_reused():
    async def main():
        c = probes.immediate(1)
        assert await c == 1
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            await c
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            c.throw(Boom())

    run(main())


def test_a_suspended_coroutine_cannot_be_awaited_twice():
    async def main():
        fut = asyncio.get_running_loop().create_future()
        c = probes.await_one(fut)
        task = asyncio.create_task(c)
        await asyncio.sleep(0)
        with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
            await c
        error = await probes.catch_any(c)  # the same check inside a body
        fut.set_result(1)
        return error, await task

    error, result = run(main())
    assert str(error) == "coroutine is being awaited already" and result == 1


@pytest.mark.filterwarnings("ignore:coroutine 'probes.await_one' was never awaited")
def test_a_very_deep_chain_of_awaits_raises_recursion_error():
    c = probes.await_one(Steps("bottom"))
    for _ in range(50_000):
        c = probes.await_one(c)
    with pytest.raises(RecursionError):
        c.send(None)
    c.close()


# ---------------------------------------------------------------- cancellation


def test_cancellation_passes_through_a_body_that_catches_exception():
    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(probes.catch_exception(fut))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return fut.cancelled(), task.cancelled()

    assert run(main()) == (True, True)


def test_cancellation_reaches_a_nested_chain_of_awaits():
    async def main():
        fut = asyncio.get_running_loop().create_future()

        async def native():
            return await probes.await_one(fut)

        task = asyncio.create_task(probes.catch_exception(probes.await_one(native())))
        await asyncio.sleep(0)
        task.cancel("stop")
        with pytest.raises(asyncio.CancelledError, match="stop"):
            await task
        return fut.cancelled()

    assert run(main())


def test_wait_for_times_out_and_cancels_the_bridged_coroutine():
    async def main():
        fut = asyncio.get_running_loop().create_future()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(probes.catch_exception(fut), timeout=0.001)
        return fut.cancelled()

    assert run(main())


def test_a_body_may_swallow_cancellation_by_choice():
    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(probes.catch_any(fut))
        await asyncio.sleep(0)
        task.cancel()
        return await task

    assert isinstance(run(main()), asyncio.CancelledError)


# ---------------------------------------------------------------- never awaited


def test_a_never_started_coroutine_warns_when_collected():
    with pytest.warns(RuntimeWarning, match="^coroutine 'probes.immediate' was never awaited$"):
        probes.immediate(1)
        gc.collect()


def test_started_closed_or_thrown_coroutines_do_not_warn(no_warnings):
    drive(probes.immediate(1))
    probes.immediate(1).close()
    with pytest.raises(Boom):
        probes.immediate(1).throw(Boom())


# ---------------------------------------------------------------- collection and leaks


class Held:
    pass


def test_dropping_a_suspended_coroutine_closes_its_body_and_frees_its_frame():
    held = []
    steps = Steps("a")
    seen = []
    c = probes.handle_exit(probes.hold_local(steps, lambda: held.append(Held()) or held[-1]),
                           None, "reraise", seen)
    assert drive(c) == ("yield", "a")
    ref = weakref.ref(held.pop())
    del c
    assert ref() is None
    assert steps.closed and [type(e) for e in seen] == [GeneratorExit]


def test_a_suspended_coroutine_in_a_reference_cycle_is_collected(no_warnings):
    class Waiter:
        def __await__(self):
            yield self  # the delegate's frame holds the waiter, which holds the coroutine

    held = []
    waiter = Waiter()
    c = probes.hold_local(waiter, lambda: held.append(Held()) or held[-1])
    waiter.coro = c
    assert drive(c)[0] == "yield"
    refs = weakref.ref(c), weakref.ref(waiter), weakref.ref(held.pop())
    del c, waiter
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_a_parked_object_in_a_cycle_with_its_suspended_coroutine_is_collected(no_warnings):
    # The cycle runs only through what the body parked: coroutine -> parked -> coroutine.
    parked = Held()
    c = probes.hold_parked(Steps("a"), lambda: parked)
    parked.coro = c
    assert drive(c) == ("yield", "a")
    refs = weakref.ref(c), weakref.ref(parked)
    del c, parked
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_parked_objects_are_released_with_the_frame():
    made = []
    c = probes.hold_parked(Steps("a"), lambda: made.append(Held()) or made[-1])
    assert drive(c) == ("yield", "a")
    ref = weakref.ref(made.pop())
    assert ref() is not None
    assert drive(c, "sent")[0] == "return"
    del c
    assert ref() is None


def test_a_never_started_coroutine_in_a_cycle_is_collected():
    holder = []
    c = probes.await_one(holder)
    holder.append(c)
    ref = weakref.ref(c)
    del c, holder
    with pytest.warns(RuntimeWarning, match="never awaited"):
        gc.collect()
    assert ref() is None


def live_bridged(coro_type):
    return sum(type(o) is coro_type for o in gc.get_objects())


def test_no_reference_or_memory_leaks_over_many_runs(coro_type):
    result = object()

    async def workload():
        loop = asyncio.get_running_loop()
        await probes.await_one(done_future(loop, result))
        await probes.await_each([later_future(loop, result), probes.immediate(result)])
        await probes.catch_any(fail(Boom()))
        with pytest.raises(ValueError):
            await probes.raise_from(fail(Boom()), ValueError, "x")
        with pytest.raises(SystemError):
            await probes.raise_cpp("runtime_error")
        task = asyncio.create_task(probes.catch_exception(loop.create_future()))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        c = probes.await_one(Steps(result))
        drive(c)
        c.close()

    def batch(n):
        async def main():
            for _ in range(n):
                await workload()

        run(main())
        gc.collect()

    batch(20)  # warm up caches and free lists
    refs_before = sys.getrefcount(result), sys.getrefcount(Boom)
    live_before = live_bridged(coro_type)
    tracemalloc.start()
    try:
        batch(20)
        first, _ = tracemalloc.get_traced_memory()
        batch(400)
        second, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert (sys.getrefcount(result), sys.getrefcount(Boom)) == refs_before
    assert live_bridged(coro_type) == live_before
    # One leaked frame or coroutine per run would be well above this.
    assert second - first < 64 * 1024
