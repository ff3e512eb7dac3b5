// job_waiting.cpp: waiting for a job, from a coroutine (await_completion) or a script (wait).
#include "job.h"

namespace {

using vrt::Args;

// The client coroutine method that waits for a job's completed row.
const Name await_job_completion("_await_job_completion");

vrt::FunctionDef await_completion_def() {
    return {.name = "await_completion",
            .doc = "Waits for the job to be complete and then updates attributes asynchronously.\n\n"
                   "Args:\n"
                   "    timeout (float): Amount of seconds to wait before exiting.\n\n"
                   "Returns:\n"
                   "    bool: Whether the job finished within the timeout period.\n",
            .params = {{"self"}, {"timeout", "float", nb::float_(1000.0)}},
            .returns = "bool",
            .coroutine = true,
            .body = [](Args a) {
                // The timeout is converted before the coroutine exists. `await_and_update` awaits
                // `client._await_job_completion(self, timeout)`; a falsy record yields False,
                // otherwise the job adopts the record through `_update_from_data` and the result
                // is True.
                nb::object timeout = vrt::float_arg(a[1]);
                return records::await_and_update(a[0], await_job_completion, timeout,
                                                      "Job.await_completion");
            }};
}

// `get_running_loop` raises RuntimeError when no loop is running, which is read as False. Any
// other error propagates.
bool loop_running(nb::handle asyncio) {
    try {
        asyncio.attr("get_running_loop")();
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        return false;
    }
}

vrt::FunctionDef wait_def(nb::handle d) {
    return {.name = "wait",
            .doc = "Waits for the job to be complete, blocking the calling thread.\n\n"
                   "For scripts: inside a running event loop use ``await job.await_completion()``.\n\n"
                   "Args:\n"
                   "    timeout (float): Amount of seconds to wait before exiting.\n\n"
                   "Returns:\n"
                   "    bool: Whether the job finished within the timeout period.\n",
            .params = {{"self"}, {"timeout", "float", nb::float_(1000.0)}},
            .returns = "bool",
            .body = [d](Args a) {
                nb::object timeout = vrt::float_arg(a[1]);
                // `asyncio` is taken from the module globals, where the job module imports it.
                nb::object asyncio = vrt::global(d, "asyncio");
                // Checked before the coroutine exists, so a refusal leaves no un-awaited coroutine.
                if (loop_running(asyncio))
                    vrt::raise(PyExc_RuntimeError,
                               "Job.wait() cannot run inside a running event loop; "
                               "use 'await job.await_completion()' instead.");
                // `asyncio.run` starts a new loop, drives `await_completion` to its end and
                // returns its bool.
                return asyncio.attr("run")(a[0].attr("await_completion")(timeout));
            }};
}

}  // namespace

// Adds the coroutine method and its blocking wrapper to the class under construction.
void add_job_waiting(vrt::ClassBuilder &cls, nb::handle d) {
    cls.method(await_completion_def());
    cls.method(wait_def(d));
}
