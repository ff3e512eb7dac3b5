"""The pieces of one running emulator, handed to every request handler."""
from dataclasses import dataclass
from typing import Any

from aiohttp import web

from .commits import CommitLog
from .faults import Faults
from .storage import Storage
from .tokens import Tokens


@dataclass
class State:
    storage: Storage
    faults: Faults
    tokens: Tokens
    key: str
    commits: CommitLog
    hub: Any = None      # realtime.Hub
    worker: Any = None   # worker.Worker


STATE_KEY = web.AppKey("state", State)


def state_of(request: web.Request) -> State:
    return request.app[STATE_KEY]
