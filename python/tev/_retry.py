# SPDX-License-Identifier: MIT
"""How long to pause between tries of a lock that is held: tev never waits for a lock itself."""
from __future__ import annotations

import asyncio
import math
import random
import time
from typing import Any, Callable, Optional

from ._errors import AlreadyLocked, Timeout

# Pauses grow from the first one by this factor up to this bound (or the first, if larger).
_GROWTH = 2.0
_LONGEST = 1.0
DEFAULT_POLL_INTERVAL = 0.02


def check_timeout(timeout: float) -> float:
    """A timeout in seconds: 0 tries once; it must be finite, since nothing in tev waits for
    ever."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"tev: the timeout must be a number of seconds, not {timeout!r}")
    if math.isnan(timeout) or timeout < 0 or math.isinf(timeout):
        raise ValueError(f"tev: the timeout must be 0 or a finite number of seconds, not {timeout}")
    return float(timeout)


def check_interval(interval: float) -> float:
    if isinstance(interval, bool) or not isinstance(interval, (int, float)):
        raise TypeError(f"tev: the poll interval must be a number of seconds, not {interval!r}")
    if not 0 < interval < math.inf:
        raise ValueError(f"tev: the poll interval must be more than 0 seconds, not {interval}")
    return float(interval)


class Backoff:
    """The pauses of one acquisition: each a random part (a half to the whole) of an interval
    that doubles from the first up to a second, so that processes that retry at once drift
    apart; the last pause ends at the deadline, where one more try is made."""

    def __init__(self, timeout: float, first: float):
        self._deadline = time.monotonic() + timeout
        self._interval = first
        self._longest = max(first, _LONGEST)

    def next_pause(self) -> Optional[float]:
        """Seconds to pause before the next try, or None when the time is up."""
        remaining = self._deadline - time.monotonic()
        if remaining <= 0:
            return None
        pause = random.uniform(self._interval / 2, self._interval)
        self._interval = min(self._interval * _GROWTH, self._longest)
        return min(pause, remaining)


class Retry:
    """What one acquire does after a refusal: with a timeout of 0 the refusal stands; else a
    pause, until the time is up and Timeout is raised, carrying the last refusal's holder."""

    def __init__(self, timeout: float, first: float):
        self._timeout = timeout
        self._first = first
        self._backoff: Optional[Backoff] = None

    @classmethod
    def of(cls, lock: Any, timeout: Optional[float], poll_interval: Optional[float]) -> "Retry":
        """The retry of one acquire of ``lock``: its own timeout and interval unless given."""
        return cls(lock.timeout if timeout is None else check_timeout(timeout),
                   lock.poll_interval if poll_interval is None else check_interval(poll_interval))

    def run(self, try_once: Callable[[], None]) -> None:
        """Tries until a try succeeds, pausing between refusals."""
        while True:
            try:
                return try_once()
            except AlreadyLocked as refused:
                pause = self.pause_after(refused)
            time.sleep(pause)

    def pause_after(self, refused: AlreadyLocked) -> float:
        if self._timeout == 0:
            raise refused
        if self._backoff is None:
            self._backoff = Backoff(self._timeout, self._first)
        pause = self._backoff.next_pause()
        if pause is None:
            raise Timeout(f"still locked after {self._timeout:g} s", refused.path,
                          owner=getattr(refused, "owner", None), code=refused.code) from refused
        return pause


class Acquired:
    """What acquire() gives back: ``with lock.acquire(timeout=5):`` releases at the end of the
    block the one acquisition that acquire took."""

    def __init__(self, lock: Any):
        self.lock = lock

    def __enter__(self) -> Any:
        return self.lock

    def __exit__(self, *exc_info: Any) -> None:
        self.lock.release()

    async def __aenter__(self) -> Any:
        return self.lock

    async def __aexit__(self, *exc_info: Any) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self.lock.release)
