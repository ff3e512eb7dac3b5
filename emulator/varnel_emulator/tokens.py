"""Access tokens (HS256 JWTs) and refresh-token rotation. A refresh token can be
used once; the one it replaced stays usable for a short reuse window, because a
client whose connection died after the server rotated never saw the new one."""
import secrets
import time
import uuid

import jwt

from .storage import Storage

REUSE_INTERVAL = 10.0
AUDIENCE = "authenticated"


class TokenError(Exception):
    def __init__(self, kind: str, message: str):
        super().__init__(message)
        self.kind = kind  # "expired" or "invalid"


class RefreshError(Exception):
    def __init__(self, code: str, message: str):
        super().__init__(message)
        self.code = code


class Tokens:
    def __init__(self, storage: Storage, issuer: str, lifetime, reuse_interval: float = REUSE_INTERVAL):
        self._storage = storage
        self._secret = storage.secret("jwt_secret")
        self.issuer = issuer
        self._lifetime = lifetime  # callable: the lifetime can change at run time
        self.reuse_interval = reuse_interval

    def access_token(self, user: dict, session_id: str,
                     lifetime: int | None = None) -> tuple[str, int, int]:
        """Returns (token, expires_in, expires_at)."""
        now = int(time.time())
        expires_in = int(self._lifetime() if lifetime is None else lifetime)
        claims = {
            "iss": self.issuer, "sub": user["id"], "aud": AUDIENCE, "exp": now + expires_in,
            "iat": now, "email": user["email"], "phone": "", "role": AUDIENCE,
            "aal": "aal1", "session_id": session_id, "is_anonymous": False,
            "app_metadata": {"provider": "email", "providers": ["email"]}, "user_metadata": {},
        }
        return jwt.encode(claims, self._secret, algorithm="HS256"), expires_in, now + expires_in

    def verify(self, token: str) -> dict:
        try:
            return jwt.decode(token, self._secret, algorithms=["HS256"], audience=AUDIENCE)
        except jwt.ExpiredSignatureError:
            raise TokenError("expired", "JWT expired") from None
        except jwt.PyJWTError as e:
            raise TokenError("invalid", str(e)) from None

    def expired_claims(self, token: str) -> dict | None:
        """Claims of a correctly signed token, expired or not; None if forged."""
        try:
            return jwt.decode(token, self._secret, algorithms=["HS256"], audience=AUDIENCE,
                              options={"verify_exp": False})
        except jwt.PyJWTError:
            return None

    def new_session(self, user_id: str) -> tuple[str, str]:
        """Returns (session id, first refresh token)."""
        session_id = str(uuid.uuid4())
        token = self._new_refresh(user_id, session_id, None)
        return session_id, token

    def rotate(self, presented: str) -> tuple[str, str, str]:
        """Exchange a refresh token; returns (user id, session id, refresh token to hand out)."""
        now = time.time()
        record = self._storage.refresh_token(presented)
        if record is None:
            raise RefreshError("refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found")
        user_id, session_id = record["user_id"], record["session_id"]
        if not record["revoked"]:
            self._storage.revoke_refresh_token(presented, now)
            return user_id, session_id, self._new_refresh(user_id, session_id, presented)
        if now - record["updated_at"] > self.reuse_interval:
            # Reuse after the window looks like a stolen token: end the whole session.
            self._storage.revoke_session(session_id, now)
            raise RefreshError("refresh_token_already_used", "Invalid Refresh Token: Already Used")
        active = self._storage.active_refresh_token(session_id)
        if active is None:
            raise RefreshError("session_not_found", "Invalid Refresh Token: Refresh Token Not Found")
        if active["parent"] == presented:
            # The client lost the answer of its last refresh: hand it that answer again.
            return user_id, session_id, active["token"]
        return user_id, session_id, self._new_refresh(user_id, session_id, presented)

    def _new_refresh(self, user_id: str, session_id: str, parent: str | None) -> str:
        token = secrets.token_urlsafe(9)
        self._storage.add_refresh_token(token, user_id, session_id, parent, time.time())
        return token
