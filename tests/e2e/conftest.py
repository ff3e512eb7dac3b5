"""End-to-end fixtures: the emulator on a free loopback port and clients signed in to it,
with the real supabase, requests and qiskit libraries underneath."""
import pytest

import varnel_sdk.varnel as varnel
from varnel_emulator import Emulator


@pytest.fixture(scope="module")
def emu():
    with Emulator(port=0, exec_delay=0.3) as running:
        yield running


@pytest.fixture
def service(emu, monkeypatch):
    """Points the SDK at the emulator through its connection strings; restores faults after."""
    monkeypatch.setattr(varnel, "_SUPABASE_URL", emu.url)
    monkeypatch.setattr(varnel, "_SUPABASE_KEY", emu.key)
    monkeypatch.setattr(varnel, "_API_URL", emu.url)
    yield emu
    emu.reset_faults()


@pytest.fixture
def client(service):
    user = service.demo_user
    return varnel.Varnel(user.email, user.password)


@pytest.fixture
def other_client(service):
    user = service.other_user
    return varnel.Varnel(user.email, user.password)
