"""The SDK's own warnings during a measurement, kept with the moment each was
issued instead of printed; the libraries' deprecation notices are dropped."""

import contextlib
import time
import warnings


@contextlib.contextmanager
def recorded():
    """Yields a list that fills with (wall time, category name, message text)."""
    caught: list[tuple[float, str, str]] = []

    def keep(message, category, filename, lineno, file=None, line=None):
        caught.append((time.time(), category.__name__, str(message)))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        warnings.filterwarnings("ignore", category=PendingDeprecationWarning)
        warnings.showwarning = keep
        yield caught


def tally(caught) -> dict[str, int]:
    """How many warnings of each kind: the message up to its first identifier."""
    kinds: dict[str, int] = {}
    for _, category, message in caught:
        head = message.split(" for job ")[0].split(" for execution ")[0].split(" waiting for ")[0]
        key = f"{category}: {head[:80]}"
        kinds[key] = kinds.get(key, 0) + 1
    return kinds
