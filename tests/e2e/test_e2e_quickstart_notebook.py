"""The quickstart notebook as a person runs it: every cell in order, in a real Jupyter kernel
(whose event loop is already running) on this interpreter, against the emulator the notebook
starts itself. The executed copy is saved under build/, to be opened and looked at."""
import json
import pathlib
import platform
import sys

import nbformat
import pytest
from nbclient import NotebookClient

ROOT = pathlib.Path(__file__).resolve().parents[2]
NOTEBOOK = ROOT / "examples" / "quickstart.ipynb"
EXECUTED = ROOT / "build" / "examples" / "quickstart.ipynb"
# Safety nets against a hang, not speed limits: a kernel starts slowly on a busy machine.
CELL_TIMEOUT = 300
STARTUP_TIMEOUT = 300


def code_cells(notebook) -> list:
    return [cell for cell in notebook.cells if cell.cell_type == "code"]


def cell_calling(notebook, call: str):
    """The one code cell whose source contains `call`."""
    found = [cell for cell in code_cells(notebook) if call in cell.source]
    assert len(found) == 1, f"{len(found)} cells call {call!r}"
    return found[0]


def printed(cell, name: str = "stdout") -> str:
    return "".join(o.text for o in cell.outputs if o.output_type == "stream" and o.name == name)


def test_the_committed_notebook_carries_no_outputs():
    notebook = nbformat.read(NOTEBOOK, as_version=4)
    nbformat.validate(notebook)
    left = [(i, len(c.outputs), c.execution_count) for i, c in enumerate(notebook.cells)
            if c.cell_type == "code" and (c.outputs or c.execution_count is not None)]
    assert left == [], "clear the outputs before committing (cell, outputs, execution count)"


@pytest.fixture(scope="module")
def executed(tmp_path_factory):
    notebook = nbformat.read(NOTEBOOK, as_version=4)
    # A kernel.json of our own, first on the Jupyter path, so the kernel runs on this
    # interpreter (the one with the SDK built in) whatever kernels the machine has installed.
    jupyter = tmp_path_factory.mktemp("jupyter")
    kernel_dir = jupyter / "kernels" / "python3"
    kernel_dir.mkdir(parents=True)
    (kernel_dir / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "Python 3 (tests)", "language": "python"}), encoding="utf-8")
    client = NotebookClient(notebook, kernel_name="python3", timeout=CELL_TIMEOUT,
                            startup_timeout=STARTUP_TIMEOUT,
                            resources={"metadata": {"path": str(NOTEBOOK.parent)}})
    with pytest.MonkeyPatch.context() as env:
        env.setenv("JUPYTER_PATH", str(jupyter))
        env.setenv("IPYTHONDIR", str(tmp_path_factory.mktemp("ipython")))
        # The kernel picks Jupyter's inline backend, as it would for a person, unless told otherwise.
        env.delenv("MPLBACKEND", raising=False)
        try:
            client.execute()  # raises at the first cell that fails
        finally:
            # Failed or not, what ran is saved for a person to open.
            EXECUTED.parent.mkdir(parents=True, exist_ok=True)
            nbformat.write(notebook, EXECUTED)
    return notebook


def test_every_cell_ran_in_order_on_this_interpreter(executed):
    assert executed.metadata.language_info.version == platform.python_version()
    counts = [cell.execution_count for cell in code_cells(executed)]
    assert counts == list(range(1, len(counts) + 1))
    assert not [o for c in code_cells(executed) for o in c.outputs if o.output_type == "error"]


@pytest.mark.parametrize("call", ["plot_histogram(bell_counts", "plot_histogram([", "plt.subplots("])
def test_the_plots_are_images_in_the_notebook(executed, call):
    outputs = cell_calling(executed, call).outputs
    images = [o for o in outputs if o.output_type in ("execute_result", "display_data")
              and "image/png" in o.get("data", {})]
    assert len(images) == 1, outputs


def test_waits_end_through_realtime_on_the_kernels_loop(executed):
    # A realtime failure or a timed-out wait would not stop a cell; the SDK would only warn
    # and fall back to polling, or return None.
    warned = [printed(cell, "stderr") for cell in code_cells(executed)]
    assert not [text for text in warned if "RuntimeWarning" in text or "FutureWarning" in text]
    assert printed(cell_calling(executed, "await bell_job.await_completion(")) == "True COMPLETED\n"
    assert printed(cell_calling(executed, "await sweep_job.await_completion(")) == "True COMPLETED\n"


def test_the_job_found_again_by_id_and_the_iterative_loop(executed):
    assert printed(cell_calling(executed, "client.job(job_id)")) == "True COMPLETED 9 executions\n"
    progress = printed(cell_calling(executed, "client.iterative_execute(")).splitlines()
    steps, summary = progress[:-1], progress[-1]
    assert steps and all(line.startswith("P(1) = ") for line in steps)
    assert summary.startswith("COMPLETED 5 executions in job ")
