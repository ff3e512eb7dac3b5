"""The emulator as a separate process, so that its work does not share the
benchmark's GIL, and its admin endpoints (faults, commit log)."""

import json
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

import varnel_sdk.varnel as varnel

_LINE_PATTERNS = {
    "url": re.compile(r"Base URL .*: (\S+)"),
    "key": re.compile(r"Publishable key: (\S+)"),
    "user": re.compile(r"Demo user: (\S+) / (\S+)"),
}


class EmulatorProcess:
    """`with EmulatorProcess(concurrency=...) as emu:` runs `python -m varnel_emulator`
    on a free loopback port and stops it again on exit, whatever happened.

    Admin calls go through urllib, not requests or httpx, so that they never show
    in the SDK's request counts."""

    def __init__(self, concurrency: int = 2, exec_delay: float = 0.0, start_timeout: float = 60.0):
        self.concurrency = concurrency
        self.exec_delay = exec_delay
        self.start_timeout = start_timeout
        self.proc: subprocess.Popen | None = None
        self.url = self.key = self.email = self.password = None
        self._stderr = None

    def __enter__(self) -> "EmulatorProcess":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> None:
        self._stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable, "-W", "ignore::DeprecationWarning", "-m", "varnel_emulator",
             "--port", "0", "--concurrency", str(self.concurrency),
             "--exec-delay", str(self.exec_delay)],
            stdout=subprocess.PIPE, stderr=self._stderr, stdin=subprocess.DEVNULL, text=True,
        )
        try:
            self._read_banner()
        except BaseException:
            self.stop()
            raise

    def _read_banner(self) -> None:
        deadline = time.monotonic() + self.start_timeout
        while True:
            line = self.proc.stdout.readline()
            if not line or time.monotonic() > deadline:
                raise RuntimeError(f"the emulator did not start: {self._stderr_tail()}")
            if m := _LINE_PATTERNS["url"].match(line):
                self.url = m.group(1)
            elif m := _LINE_PATTERNS["key"].match(line):
                self.key = m.group(1)
            elif m := _LINE_PATTERNS["user"].match(line):
                self.email, self.password = m.group(1), m.group(2)
            elif line.startswith("Admin:"):
                return

    def _stderr_tail(self) -> str:
        if self._stderr is None:
            return ""
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")[-2000:]

    def stop(self) -> None:
        proc, self.proc = self.proc, None
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc is not None and proc.stdout is not None:
            proc.stdout.close()
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None

    # -- admin -------------------------------------------------------------
    def _admin(self, path: str, body: dict | None = None) -> dict:
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as response:
            return json.load(response)

    def set_fault(self, **changes) -> dict:
        return self._admin("/admin/faults", changes)

    def reset_faults(self) -> dict:
        return self._admin("/admin/faults", {"reset": True})

    def commits(self, row_id: str) -> list[dict]:
        return self._admin(f"/admin/commits?id={row_id}")["commits"]

    def health(self) -> dict:
        return self._admin("/admin/health")

    # -- clients -------------------------------------------------------------
    def client(self) -> "varnel.Varnel":
        """A client signed in as the demo user. The connection strings are the one seam
        for pointing the SDK at another service."""
        varnel._SUPABASE_URL = self.url
        varnel._SUPABASE_KEY = self.key
        varnel._API_URL = self.url
        return varnel.Varnel(self.email, self.password)


def first_commit(commits: list[dict]) -> dict:
    return commits[0]


def final_commit(commits: list[dict]) -> dict | None:
    return next((c for c in commits if c["final"]), None)
