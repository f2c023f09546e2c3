# SPDX-License-Identifier: MIT
"""tev for Python: Edit Locks on paths and whole-file locks on open files, shared with C, C++,
shell and Windows programs and across hosts that share a file system.

    import tev

    with tev.EditLock("plan.dat", reason="updating the budget"):
        ...                                   # no other process holds plan.dat's Edit Lock

A lock another live process holds is refused at once with tev.AlreadyLocked, whose ``owner``
says who holds it; ``acquire(timeout=...)`` tries again for a while. The package binds
libtev.so.1 (or the library TEV_LIBRARY names) through ctypes.
"""
from __future__ import annotations

from typing import Optional

from . import _library
from ._editlock import EditLock, held_count
from ._errors import (AlreadyLocked, BadHandle, CompatProtocol, DaemonProtocol, Error, Failure,
                      HardLinks, IsDirectory, IsLockStake, MalformedStake, NoEditLock, NoMemory,
                      NotADirectory, OwnedByOther, OwnerUnknown, SystemCallError, Timeout)
from ._filelock import FileLock
from ._listing import ListedLock, Liveness, is_alive, list_locks, release_dead
from ._owners import Owner, details
from ._text import encode_text

__version__ = "1.0.0"

__all__ = [
    "AlreadyLocked", "BadHandle", "CompatProtocol", "DaemonProtocol", "EditLock", "Error",
    "Failure", "FileLock", "HardLinks", "IsDirectory", "IsLockStake", "ListedLock", "Liveness",
    "MalformedStake", "NoEditLock", "NoMemory", "NotADirectory", "OwnedByOther", "Owner",
    "OwnerUnknown", "SystemCallError", "Timeout", "details", "held_count", "init", "is_alive",
    "library_version", "list_locks", "release_dead",
]


def init(application: Optional[str] = None) -> bool:
    """Initialises the library with the name Lock-Stake files record for this process.

    Call it before anything else: the name is recorded only by the call that initialises the
    library, and the first lock otherwise initialises it as "Unknown Application". Returns True
    when this call did, False when the package had initialised it already (the name is then
    left as it was).
    """
    return _library.init(encode_text(application, "application name"))


def library_version() -> str:
    """The version of the tev library loaded, "MAJOR.MINOR.PATCH"."""
    return _library.version
