"""Local stand-in for the Varnel service: auth, tables, realtime and the REST API
on one loopback port, with circuits run on qiskit-aer."""
from .emulator import Emulator
from .faults import Faults
from .server import DEFAULT_KEY, Server
from .users import DEMO_USERS, DemoUser

__all__ = ["Emulator", "Server", "Faults", "DEMO_USERS", "DemoUser", "DEFAULT_KEY"]
