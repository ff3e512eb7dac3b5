"""The emulator's helpers for code that is tested offline without pytest: clients signed in
to it and a block in which the SDK connects to it, with the SDK's settings put back."""
import pytest

import varnel_sdk.varnel as varnel
from e2e_helpers import bell


def settings():
    return varnel._SUPABASE_URL, varnel._SUPABASE_KEY, varnel._API_URL


@pytest.mark.parametrize("user", [None, "other@varnel.local"])
def test_client_signs_in_and_leaves_the_settings_alone(emu, user):
    before = settings()
    client = emu.client(user)
    assert settings() == before
    # The client keeps the emulator's address after the settings went back.
    job = client.execute(bell(), shots=50)
    assert job.wait(60) is True


def test_unknown_account_is_refused(emu):
    with pytest.raises(ValueError, match="demo@varnel.local, other@varnel.local"):
        emu.client("nobody@varnel.local")


def test_connect_sdk_points_clients_here_and_restores_even_after_an_error(emu):
    before = settings()
    with pytest.raises(RuntimeError):
        with emu.connect_sdk():
            assert settings() == (emu.url, emu.key, emu.url)
            user = emu.demo_user
            assert varnel.Varnel(user.email, user.password).list_backends("simulator") == ["AerSimulator"]
            raise RuntimeError("the code under test failed")
    assert settings() == before


def test_connect_sdk_called_plainly_points_clients_here_until_restored(emu):
    # A notebook's first cell: no block to leave, the pointing spans the following cells.
    before = settings()
    connection = emu.connect_sdk()
    try:
        assert settings() == (emu.url, emu.key, emu.url)
        assert repr(connection) == f"<SdkConnection to {emu.url} (active)>"
        user = emu.demo_user
        assert varnel.Varnel(user.email, user.password).list_backends("simulator") == ["AerSimulator"]
    finally:
        connection.restore()
    assert settings() == before
    assert repr(connection) == f"<SdkConnection to {emu.url} (restored)>"


def test_a_second_restore_leaves_a_later_pointing_alone(emu):
    before = settings()
    first = emu.connect_sdk()
    first.restore()
    with emu.connect_sdk():
        first.restore()
        assert settings() == (emu.url, emu.key, emu.url)
        with first:     # leaving a block of an already restored connection restores nothing
            pass
        assert settings() == (emu.url, emu.key, emu.url)
    assert settings() == before
