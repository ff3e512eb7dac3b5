"""Pointing the SDK's connection settings at an emulator, and putting them back."""
import importlib

from .users import DEMO_USERS, DemoUser

# The client module reads these globals each time a client is constructed; a client keeps
# what it read, so restoring them never disturbs a client made in between.
_SETTINGS = ("_SUPABASE_URL", "_SUPABASE_KEY", "_API_URL")


def _client_module():
    # Imported when used: the emulator runs without the SDK installed.
    return importlib.import_module("varnel_sdk.varnel")


class SdkConnection:
    """The SDK's connection settings, pointed at an emulator from the moment this is made.
    Called plainly, they stay so for the rest of the process or until `restore()`, which
    suits a notebook, whose cells no `with` block can span; as a context manager, the block's
    exit puts the previous settings back, whatever happened inside. `with` yields the client
    module."""

    def __init__(self, url: str, key: str):
        self.url = url
        self._varnel = _client_module()
        self._saved: dict | None = {name: getattr(self._varnel, name) for name in _SETTINGS}
        self._varnel._SUPABASE_URL = self._varnel._API_URL = url
        self._varnel._SUPABASE_KEY = key

    def restore(self) -> None:
        """Puts back the settings found when this was made. Only the first call restores: a
        second one (or a `with` block left after an explicit call) must not undo a pointing
        made since."""
        saved, self._saved = self._saved, None
        for name, value in (saved or {}).items():
            setattr(self._varnel, name, value)

    def __enter__(self):
        return self._varnel

    def __exit__(self, *exc) -> None:
        self.restore()

    def __repr__(self) -> str:
        state = "restored" if self._saved is None else "active"
        return f"<SdkConnection to {self.url} ({state})>"


def account(user: DemoUser | str | None) -> DemoUser:
    """A built-in account, given as itself, by e-mail, or None for the demo user."""
    if user is None:
        return DEMO_USERS[0]
    if isinstance(user, DemoUser):
        return user
    for known in DEMO_USERS:
        if known.email == user:
            return known
    raise ValueError(f"No emulator account {user!r}; the built-in accounts are "
                     f"{', '.join(u.email for u in DEMO_USERS)}")


def signed_in_client(url: str, key: str, user: DemoUser | str | None = None):
    """A `Varnel` client signed in as `user`; the connection settings are pointed at the
    emulator only while it signs in."""
    chosen = account(user)
    with SdkConnection(url, key) as varnel:
        return varnel.Varnel(chosen.email, chosen.password)
