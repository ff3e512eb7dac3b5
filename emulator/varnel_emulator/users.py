"""The accounts every emulator starts with: a demo user and a second one that
must never see the demo user's rows."""
import hashlib
import hmac
import secrets
from dataclasses import dataclass, field

_ITERATIONS = 20_000


@dataclass(frozen=True)
class DemoUser:
    id: str
    email: str
    password: str = field(repr=False)


DEMO_USERS = (
    DemoUser("6f1c2a9e-3b4d-4c5e-8f70-1a2b3c4d5e6f", "demo@varnel.local", "varnel-demo-pass"),
    DemoUser("0b7e4d21-9c8a-4f3e-a5b6-c7d8e9f0a1b2", "other@varnel.local", "varnel-other-pass"),
)


def hash_password(password: str) -> str:
    salt = secrets.token_hex(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(salt), _ITERATIONS)
    return f"pbkdf2${_ITERATIONS}${salt}${digest.hex()}"


def check_password(password: str, stored: str) -> bool:
    try:
        _, iterations, salt, expected = stored.split("$")
        digest = hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(salt), int(iterations))
    except (ValueError, TypeError):
        return False
    return hmac.compare_digest(digest.hex(), expected)
