"""Local stand-in for the Varnel service: auth, tables, realtime and the REST API
on one loopback port, with circuits run on qiskit-aer."""
import importlib

_EXPORTS = {"Emulator": ".emulator", "Server": ".server", "Faults": ".faults",
            "DEMO_USERS": ".users", "DemoUser": ".users", "DEFAULT_KEY": ".server"}

__all__ = list(_EXPORTS)


def __getattr__(name: str):
    # Loaded on first use: pytest imports this package for its plugin in every test run of
    # an environment that has it installed, and the server pulls in aiohttp and qiskit-aer.
    if name not in _EXPORTS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(_EXPORTS[name], __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_EXPORTS))
