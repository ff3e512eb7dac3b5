"""End-to-end fixtures: the emulator on a free loopback port and clients signed in to it,
with the real supabase, requests and qiskit libraries underneath."""
import pytest

from varnel_emulator import Emulator


@pytest.fixture(scope="module")
def emu():
    with Emulator(port=0, exec_delay=0.3) as running:
        yield running


@pytest.fixture
def service(emu):
    """Points the SDK at the emulator through its connection strings; restores them and the
    faults after."""
    with emu.connect_sdk():
        yield emu
    emu.reset_faults()


@pytest.fixture
def client(service):
    return service.client()


@pytest.fixture
def other_client(service):
    return service.client(service.other_user)
