"""The typing stubs shipped beside the compiled modules, and what a type checker makes of them."""

import importlib
import importlib.util
import pathlib
import subprocess
import sys
import textwrap

import pytest

import varnel_sdk

GENERATOR = pathlib.Path(__file__).resolve().parents[1] / "src" / "stubgen" / "generate_stubs.py"
MODULES = ("job", "trevant", "varnel")


def load_generator():
    location = importlib.util.spec_from_file_location("generate_stubs", GENERATOR)
    generator = importlib.util.module_from_spec(location)
    location.loader.exec_module(generator)
    return generator


def test_each_module_ships_its_stub_and_the_package_is_marked_typed():
    package = pathlib.Path(varnel_sdk.__file__).parent
    assert (package / "py.typed").is_file()
    for short in MODULES:
        module = importlib.import_module(f"varnel_sdk.{short}")
        assert pathlib.Path(module.__file__).parent == package
        assert (package / f"{short}.pyi").is_file()


def test_shipped_stubs_are_what_the_loaded_modules_say():
    # Written at build time against placeholder libraries; read here off the modules as the
    # real libraries load them. Any difference is a stale stub or a generator that depends on
    # more than the modules' own signatures.
    generator = load_generator()
    package = pathlib.Path(varnel_sdk.__file__).parent
    modules = {short: importlib.import_module(f"varnel_sdk.{short}") for short in MODULES}
    for file_name, text in generator.render_package(modules).items():
        assert (package / file_name).read_text() == text, file_name


def test_stub_declares_the_public_surface_with_its_annotations():
    text = (pathlib.Path(varnel_sdk.__file__).parent / "varnel.pyi").read_text()
    assert "    @classmethod\n    async def connect(cls, email: Optional[str] = None, " \
           "password: Optional[str] = None) -> Varnel:" in text
    assert "    def execute(self, circuit: QuantumCircuit, parameters: Optional[Union[dict[str, float], " \
           "list[dict[str, float]]]] = None, shots: int = 1024, backend: str = 'AerSimulator') -> Job:" in text
    assert "    async def iterative_execute(self," in text
    assert "    def jobs(self, limit: int = 20, status: Optional[Union[JobStatus, str]] = None) -> list[Job]:" in text
    assert "from .job import Job, JobData, JobStatus\n" in text
    assert "\nSUPPORTED_PROVIDERS: list[str]\n" in text


USER_SCRIPT = '''\
from qiskit import QuantumCircuit  # type: ignore[import-untyped]

from varnel_sdk import Job, JobExecution, JobStatus, Varnel


async def main() -> None:
    client = await Varnel.connect("ada@example.com")
    reveal_type(client)
    qc = QuantumCircuit(1, 1)
    job = client.execute(qc, parameters={"theta": 0.5}, shots=100)
    reveal_type(job)
    client.execute(qc, shots="many")
    wrong: int = client.execute(qc)
    finished: bool = await job.await_completion(5.0)
    again: Job = client.job(job.job_id or "")
    recent: list[Job] = client.jobs(limit=3, status=JobStatus.COMPLETED)
    executions: list[JobExecution] = job.get_executions()
    reveal_type(executions[0].get_counts())
'''


def test_mypy_flags_a_wrong_argument_and_infers_the_job(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "user.py").write_text(USER_SCRIPT)
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", "--hide-error-context", "user.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    lines = run.stdout.splitlines()
    assert lines == textwrap.dedent('''\
        user.py:8: note: Revealed type is "varnel_sdk.varnel.Varnel"
        user.py:11: note: Revealed type is "varnel_sdk.job.Job"
        user.py:12: error: Argument "shots" to "execute" of "Varnel" has incompatible type "str"; expected "int"  [arg-type]
        user.py:13: error: Incompatible types in assignment (expression has type "Job", variable has type "int")  [assignment]
        user.py:18: note: Revealed type is "dict[str, int] | None"
        ''').splitlines(), run.stdout + run.stderr
