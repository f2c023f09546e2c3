# SPDX-License-Identifier: MIT
"""Whole-file locks on open files."""
from __future__ import annotations

import os
import threading
from typing import Any, Optional, Union

from . import _library
from ._retry import DEFAULT_POLL_INTERVAL, Acquired, Retry, check_interval, check_timeout

# A generation per process: a FileLock acquired before a fork is not the child's to release.
_generation = [0]


def _next_generation() -> None:
    _generation[0] += 1


if hasattr(os, "register_at_fork"):  # POSIX; Windows has no fork
    os.register_at_fork(after_in_child=_next_generation)


def _descriptor(file_or_fd: Any) -> int:
    if isinstance(file_or_fd, bool):
        raise TypeError("tev: a FileLock needs a file descriptor or a file object, not a bool")
    if isinstance(file_or_fd, int):
        return file_or_fd
    fileno = getattr(file_or_fd, "fileno", None)
    if fileno is None:
        raise TypeError("tev: a FileLock needs a file descriptor or an object with fileno(), "
                        f"not {type(file_or_fd).__name__}")
    return int(fileno())


class FileLock:
    """A whole-file lock on an open file, shared (``shared=True``) or exclusive.

    The lock covers the whole file, bytes written past its end later included, and belongs to
    the open file: two opens of one file conflict even in one process and thread, flock(1) and
    lockf(3) users are excluded too, and the lock ends when the file is closed. A shared lock
    needs the file open for reading, an exclusive one for writing (else SystemCallError, "Bad
    file descriptor"). Acquisitions of one FileLock nest: the lock is released with the last.
    A file object is flushed before its lock is released, so that nothing written under the
    lock reaches the file after it.

    ``timeout`` and ``poll_interval`` work as for EditLock.
    """

    def __init__(self, file_or_fd: Union[int, Any], shared: bool = False, *, timeout: float = 0,
                 poll_interval: float = DEFAULT_POLL_INTERVAL):
        self._fd = _descriptor(file_or_fd)
        self._file = None if isinstance(file_or_fd, int) else file_or_fd
        self.shared = bool(shared)
        self.timeout = check_timeout(timeout)
        self.poll_interval = check_interval(poll_interval)
        self._guard = threading.Lock()  # protects _held and _generation
        self._held = 0
        self._held_in = -1

    def __repr__(self) -> str:
        kind = "shared" if self.shared else "exclusive"
        return f"FileLock(fd={self._fd}, {kind}, held={self._held if self.is_locked else 0})"

    @property
    def is_locked(self) -> bool:
        return self._held > 0 and self._held_in == _generation[0]

    def _try_once(self) -> None:
        _library.ensure_init()
        with self._guard:
            if self._held_in != _generation[0]:
                self._held, self._held_in = 0, _generation[0]
            if self._held == 0:
                lib = _library.lib
                function = lib.tevGetReadLock_fd if self.shared else lib.tevGetWriteLock_fd
                _library.call(function, self._fd, path=self._name())
            self._held += 1

    def _name(self) -> str:
        name = getattr(self._file, "name", None)
        return os.fsdecode(name) if isinstance(name, (str, bytes)) else f"descriptor {self._fd}"

    def acquire(self, timeout: Optional[float] = None,
                poll_interval: Optional[float] = None) -> Acquired:
        """Takes the lock; refusals are answered as EditLock.acquire() answers them. Returns an
        object whose ``with`` block releases this acquisition."""
        Retry.of(self, timeout, poll_interval).run(self._try_once)
        return Acquired(self)

    def release(self) -> None:
        """Releases one acquisition; the lock goes with the last. Does nothing when this object
        holds none, or in a child forked while it was held: the open file, and so its lock, is
        the parent's too."""
        with self._guard:
            if self._held == 0 or self._held_in != _generation[0]:
                return
            self._held -= 1
            if self._held > 0:
                return
            try:
                flush = getattr(self._file, "flush", None)
                if flush is not None and not getattr(self._file, "closed", False):
                    flush()
            finally:
                _library.call(_library.lib.tevReleaseWriteLock_fd, self._fd, path=self._name())

    def __enter__(self) -> "FileLock":
        self.acquire()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.release()
