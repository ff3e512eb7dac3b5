"""Python client for the Varnel quantum computing platform.

The client lives in ``varnel_sdk.varnel`` (``Varnel``), the execution records in
``varnel_sdk.trevant`` and the job records in ``varnel_sdk.job``. The names below are
those modules' own objects, loaded on first use, so that ``import varnel_sdk`` alone
stays cheap (no qiskit, no supabase).
"""
import importlib
import logging
from typing import TYPE_CHECKING

# The library's records go to the application's handlers, or nowhere: it never
# configures logging itself.
logging.getLogger(__name__).addHandler(logging.NullHandler())

_EXPORTS = {
    "Varnel": "varnel",
    "Job": "job",
    "JobData": "job",
    "JobStatus": "job",
    "JobExecution": "trevant",
    "JobExecutionData": "trevant",
    "JobExecutionStatus": "trevant",
}

__all__ = ["__version__", *_EXPORTS]

if TYPE_CHECKING:
    from .job import Job, JobData, JobStatus
    from .trevant import JobExecution, JobExecutionData, JobExecutionStatus
    from .varnel import Varnel

    __version__: str


def __getattr__(name: str):
    if name == "__version__":
        from importlib.metadata import version

        value = globals()["__version__"] = version(__name__)
    elif name in _EXPORTS:
        value = getattr(importlib.import_module(f".{_EXPORTS[name]}", __name__), name)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    # The classes are not cached in globals: a patched module attribute
    # (mock.patch("varnel_sdk.varnel.Varnel")) is what the package hands out.
    return value


def __dir__():
    return sorted({*globals(), *__all__})
