"""pytest fixtures for testing code that uses the SDK offline: `varnel_emulator`, one running
emulator for the session, and `varnel_client`, a client signed in to it."""
import pytest


@pytest.fixture(scope="session")
def varnel_emulator(tmp_path_factory):
    """The emulator on a free loopback port, its state in a temporary database. Fault
    switches (`set_fault(...)`) go back to the startup settings after each test."""
    from .emulator import Emulator  # imported on use: pytest loads this plugin in every run

    db = tmp_path_factory.mktemp("varnel-emulator") / "state.db"
    with Emulator(port=0, db=str(db)) as emulator:
        yield emulator


@pytest.fixture(autouse=True)
def _varnel_emulator_faults_reset(request):
    # The emulator outlives each test, a switch one test sets must not leak into the next;
    # tests that never asked for the emulator do not start it.
    emulator = (request.getfixturevalue("varnel_emulator")
                if "varnel_emulator" in request.fixturenames else None)
    yield
    if emulator is not None:
        emulator.reset_faults()


@pytest.fixture
def varnel_client(varnel_emulator):
    """A `Varnel` client signed in as the emulator's demo user. During the test, clients the
    code under test constructs connect to the emulator too; the SDK's connection settings
    are restored afterwards."""
    with varnel_emulator.connect_sdk():
        yield varnel_emulator.client()
