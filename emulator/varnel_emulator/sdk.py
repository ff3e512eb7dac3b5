"""Pointing the SDK's connection settings at an emulator, and putting them back."""
import contextlib
import importlib
from collections.abc import Iterator

from .users import DEMO_USERS, DemoUser

# The client module reads these globals each time a client is constructed; a client keeps
# what it read, so restoring them never disturbs a client made in between.
_SETTINGS = ("_SUPABASE_URL", "_SUPABASE_KEY", "_API_URL")


def _client_module():
    # Imported when used: the emulator runs without the SDK installed.
    return importlib.import_module("varnel_sdk.varnel")


@contextlib.contextmanager
def sdk_pointed_at(url: str, key: str) -> Iterator:
    """Within the block, clients constructed anywhere connect to `url` with `key`; the
    previous settings come back on exit, whatever happened inside. Yields the client module."""
    varnel = _client_module()
    saved = {name: getattr(varnel, name) for name in _SETTINGS}
    varnel._SUPABASE_URL = varnel._API_URL = url
    varnel._SUPABASE_KEY = key
    try:
        yield varnel
    finally:
        for name, value in saved.items():
            setattr(varnel, name, value)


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
    with sdk_pointed_at(url, key) as varnel:
        return varnel.Varnel(chosen.email, chosen.password)
