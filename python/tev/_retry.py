# SPDX-License-Identifier: MIT
"""How long to pause between tries of a lock that is held: tev never waits for a lock itself."""
from __future__ import annotations

import asyncio
import math
import random
import time
from typing import Any, Optional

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
