# SPDX-License-Identifier: MIT
"""The Edit Locks of a directory tree, whether their owners live, and clearing the dead ones."""
from __future__ import annotations

import enum
import os
import stat
from ctypes import byref, c_int, c_void_p
from dataclasses import dataclass
from typing import Callable, Dict, Iterator, List, Optional, Tuple

from . import _editlock, _library
from ._errors import AlreadyLocked, Error, NotADirectory, OwnerUnknown, SystemCallError
from ._owners import Owner, read_chain
from ._text import PathArg, encode_path, shown

_SUFFIX = ".orvlck"


class Liveness(enum.Enum):
    """Whether a recorded owner process still runs, as the library's liveness statuses say."""

    ALIVE = 0
    UNDETERMINED = 1
    DEAD = 2

    def __bool__(self) -> bool:
        # Three answers do not fit a truth value: UNDETERMINED must never pass for either.
        raise TypeError("tev: compare a Liveness with tev.Liveness.ALIVE or tev.Liveness.DEAD")


def is_alive(host: str, pid: int, creation_time: int) -> Liveness:
    """Whether process ``pid`` of ``host``, created at ``creation_time`` (as an Owner records
    it), still runs: from this host's process table, or from the Boolean Daemon of ``host``.
    Raises when that daemon cannot be asked (SystemCallError, or the daemon's failure)."""
    if not isinstance(host, str) or not host or "\0" in host:
        raise ValueError(f"tev: the host must be a non-empty name, not {host!r}")
    if isinstance(pid, bool) or not isinstance(pid, int) or not 0 <= pid < 2**32:
        raise ValueError(f"tev: the process id must be an int from 0 to 4294967295, not {pid!r}")
    if (isinstance(creation_time, bool) or not isinstance(creation_time, int)
            or not -2**63 <= creation_time < 2**63):
        raise ValueError(f"tev: the creation time must be a 64-bit int, not {creation_time!r}")
    _library.ensure_init()
    process = _library.ProcessId(os.fsencode(host), pid, creation_time)
    status = c_int(-1)
    _library.call(_library.lib.tevIsProcessAlive, byref(process), byref(status), path=None)
    return Liveness(status.value)


@dataclass(frozen=True)
class ListedLock:
    """An Edit Lock found in a tree: the locked ``path`` (its Lock-Stake file is the path +
    ".orvlck"), its ``owner``, and whether the owner lives. ``owner`` is None when the
    Lock-Stake file could not be read, ``liveness`` None or UNDETERMINED when the owner's
    liveness could not be settled; ``error`` then says why."""

    path: str
    owner: Optional[Owner]
    liveness: Optional[Liveness]
    error: Optional[Error] = None


OnError = Optional[Callable[[Exception], None]]


def _stake_paths(top: str, device: int, onerror: OnError) -> Iterator[str]:
    """The locked paths of the Lock-Stake files under ``top``, depth first in name order. Only
    real subdirectories of the same file system are entered; links are not followed."""
    try:
        with os.scandir(top) as listing:
            entries = sorted(listing, key=lambda e: e.name)
    except OSError as e:
        if onerror is None:
            raise
        onerror(e)
        return
    for entry in entries:
        try:
            if entry.name.endswith(_SUFFIX):
                if entry.is_file(follow_symlinks=False):
                    yield entry.path[: -len(_SUFFIX)]
            elif entry.is_dir(follow_symlinks=False):
                if entry.stat(follow_symlinks=False).st_dev == device:
                    yield from _stake_paths(entry.path, device, onerror)
        except OSError as e:
            if onerror is None:
                raise
            onerror(e)


class _LivenessOfWalk:
    """Asks each owner once per walk, and a host whose daemon failed only once."""

    def __init__(self) -> None:
        self._answers: Dict[Tuple[str, int, int], Liveness] = {}
        self._failed_hosts: Dict[str, Error] = {}

    def of(self, owner: Owner) -> Tuple[Liveness, Optional[Error]]:
        failure = self._failed_hosts.get(owner.host)
        if failure is not None:
            return Liveness.UNDETERMINED, failure
        key = (owner.host, owner.pid, owner.creation_time)
        if key not in self._answers:
            try:
                self._answers[key] = is_alive(owner.host, owner.pid, owner.creation_time)
            except Error as e:
                self._failed_hosts[owner.host] = e
                return Liveness.UNDETERMINED, e
        return self._answers[key], None


def _tree(directory: PathArg) -> Tuple[str, int]:
    top = shown(directory)
    try:
        info = os.stat(top)
    except OSError as e:
        raise SystemCallError(e.strerror or str(e), top) from e
    if not stat.S_ISDIR(info.st_mode):
        raise NotADirectory("Not a directory", top)
    return top, info.st_dev


def list_locks(directory: PathArg, onerror: OnError = None) -> Iterator[ListedLock]:
    """Yields every Edit Lock under ``directory`` (subdirectories included, links not
    followed, other file systems mounted inside not entered), each with its owner's liveness.

    A Lock-Stake file that cannot be read is yielded with ``owner`` None and the ``error``; an
    owner whose host's daemon cannot be asked comes with UNDETERMINED and the daemon's error
    (each host is asked at most until it fails once). A subdirectory that cannot be read raises
    its OSError, or is handed to ``onerror`` and passed over, as os.walk does.
    """
    top, device = _tree(directory)
    liveness = _LivenessOfWalk()
    for path in _stake_paths(top, device, onerror):
        try:
            chain = read_chain(encode_path(path), path)
        except Error as e:
            yield ListedLock(path, None, None, e)
            continue
        if not chain:
            continue  # released since it was listed
        status, error = liveness.of(chain[0])
        yield ListedLock(path, chain[0], status, error)


def release_dead(directory: PathArg, onerror: OnError = None) -> List[str]:
    """Releases the Edit Locks under ``directory`` whose owners have ended, and returns their
    paths. A lock whose owner lives, or cannot be told, is left in place; so is every lock this
    process holds. Each release takes the dead owner's lock over and then releases it, so the
    library decides again, under the file's lock, that the owner is gone. A release that fails
    raises, or is handed to ``onerror`` and the walk goes on."""
    released = []
    for lock in list_locks(directory, onerror):
        if lock.liveness is not Liveness.DEAD:
            continue
        try:
            if _release_if_dead(lock.path):
                released.append(lock.path)
        except Error as e:
            if onerror is None:
                raise
            onerror(e)
    return released


def _release_if_dead(path: str) -> bool:
    raw = encode_path(path)
    key = os.path.abspath(raw)
    marker = f"released by tev.release_dead: its owner had ended ({os.urandom(8).hex()})"
    registry = _editlock._registry
    entry = registry.enter(key)
    try:
        with entry.lock:
            if entry.count > 0:
                return False
            slot = c_void_p()
            code = _library.lib.tevGetEditLock(raw, marker.encode("ascii"), byref(slot))
            if code in (AlreadyLocked.code, OwnerUnknown.code):
                _library.take_text(slot)
                return False
            _library.check(code, slot, path)
            # A get also succeeds when the lock is this process's already: only a lock this
            # call took over from its dead owner is released.
            chain = read_chain(raw, path)
            if not chain or chain[0].reason != marker or chain[0].pid != os.getpid():
                return False
            _library.call(_library.lib.tevReleaseEditLock, raw, path=path)
            return True
    finally:
        registry.leave(key, entry)
