"""Fixtures: a running emulator per module and signed-in users."""
import pytest

from emulator_helpers import sign_in
from varnel_emulator import Emulator


@pytest.fixture(scope="module")
def emu():
    with Emulator() as running:
        yield running


@pytest.fixture
def faulty(emu):
    """The module's emulator, with its fault switches restored afterwards."""
    yield emu
    emu.reset_faults()


@pytest.fixture(scope="module")
def demo(emu):
    return sign_in(emu, emu.demo_user)


@pytest.fixture(scope="module")
def other(emu):
    return sign_in(emu, emu.other_user)
