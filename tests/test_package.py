"""The top-level package: its version, its lazily loaded names and its logger."""

import importlib.metadata
import json
import logging
import subprocess
import sys

import pytest

import varnel_sdk

EXPORTS = {
    "Varnel": "varnel",
    "Job": "job", "JobData": "job", "JobStatus": "job",
    "JobExecution": "trevant", "JobExecutionData": "trevant", "JobExecutionStatus": "trevant",
}


def run_python(code: str) -> dict:
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    return json.loads(out.stdout)


def test_importing_the_package_loads_neither_qiskit_nor_supabase():
    seen = run_python(
        "import json, sys, varnel_sdk\n"
        "heavy = lambda: sorted(m for m in sys.modules if m.split('.')[0] in ('qiskit', 'supabase', 'requests'))\n"
        "first = heavy()\n"
        "from varnel_sdk import Job, JobExecution, JobStatus\n"
        "records = heavy()\n"
        "varnel_sdk.__version__\n"
        "versioned = heavy()\n"
        "from varnel_sdk import Varnel\n"
        "print(json.dumps([first, records, versioned, 'qiskit' in sys.modules, 'supabase' in sys.modules]))\n")
    first, records, versioned, qiskit, supabase = seen
    assert first == records == versioned == []
    assert qiskit and supabase  # the client itself does need them


@pytest.mark.parametrize("name, module", EXPORTS.items())
def test_names_are_the_modules_own_objects(name, module):
    namespace = {}
    exec(f"from varnel_sdk import {name}", namespace)
    assert namespace[name] is getattr(importlib.import_module(f"varnel_sdk.{module}"), name)


def test_all_and_dir_list_the_exports():
    assert set(varnel_sdk.__all__) == {"__version__", *EXPORTS}
    assert set(EXPORTS) <= set(dir(varnel_sdk))


def test_version_is_the_installed_distributions():
    assert varnel_sdk.__version__ == importlib.metadata.version("varnel_sdk")


def test_unknown_names_are_attribute_errors():
    with pytest.raises(AttributeError, match="^module 'varnel_sdk' has no attribute 'Client'$"):
        varnel_sdk.Client
    with pytest.raises(ImportError, match="cannot import name 'Client'"):
        exec("from varnel_sdk import Client", {})


def test_package_logger_is_silent_unless_configured():
    logger = logging.getLogger("varnel_sdk")
    assert any(isinstance(h, logging.NullHandler) for h in logger.handlers)
    assert logging.getLogger("varnel_sdk.varnel").parent is logger
