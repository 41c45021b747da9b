"""Deadline-based waiting: never a fixed sleep, always a condition and a limit."""

from __future__ import annotations

import os
import time
from typing import Any, Callable, Optional

# Slow machines (sanitizer builds, loaded CI runners) can stretch every limit at once.
TIMEOUT_SCALE = float(os.environ.get("E2E_TIMEOUT_SCALE", "1") or "1")


class NotReady(Exception):
    """Raised by a probe that cannot answer yet (window gone, bus name not there yet).

    wait_for treats it as a false result and remembers it for the failure message."""


def scaled(seconds: float) -> float:
    return seconds * TIMEOUT_SCALE


def wait_for(
    predicate: Callable[[], Any],
    timeout: float = 10.0,
    what: str = "condition",
    interval: float = 0.05,
    alive: Optional[Callable[[], Optional[str]]] = None,
) -> Any:
    """Polls predicate until it returns a truthy value, which is returned.

    alive, when given, is called on each round; a non-empty text it returns means waiting is
    pointless (a watched process ended) and fails at once with that text."""
    deadline = time.monotonic() + scaled(timeout)
    last: Any = None
    last_error: Optional[BaseException] = None
    while True:
        try:
            last = predicate()
            last_error = None
        except NotReady as e:
            last, last_error = None, e
        if last:
            return last
        if alive is not None:
            gone = alive()
            if gone:
                raise AssertionError(f"gave up waiting for {what}: {gone}")
        if time.monotonic() >= deadline:
            detail = f"last error: {last_error}" if last_error else f"last value: {last!r}"
            raise AssertionError(f"timed out after {scaled(timeout):.1f}s waiting for {what} ({detail})")
        time.sleep(interval)


def stays(
    predicate: Callable[[], Any],
    duration: float,
    what: str = "condition",
    interval: float = 0.1,
) -> None:
    """Asserts that predicate holds on every poll for the whole duration (a bounded observation
    of something that must NOT happen, e.g. a window that must stay unmapped)."""
    deadline = time.monotonic() + scaled(duration)
    while True:
        try:
            value = predicate()
        except NotReady as e:
            raise AssertionError(f"{what} stopped holding: {e}") from e
        if not value:
            raise AssertionError(f"{what} stopped holding (value: {value!r})")
        if time.monotonic() >= deadline:
            return
        time.sleep(interval)
