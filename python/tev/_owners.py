# SPDX-License-Identifier: MIT
"""Who holds an Edit Lock, as its Lock-Stake file records it."""
from __future__ import annotations

from ctypes import POINTER, byref, c_void_p
from dataclasses import dataclass
from typing import Optional, Tuple

from . import _library
from ._errors import Error, NoEditLock
from ._text import PathArg, decode, encode_path, shown


@dataclass(frozen=True)
class Owner:
    """One owner of an Edit Lock: the process that placed it and the lock it placed.

    ``creation_time`` is the process's creation time as the lock records and compares it;
    ``creation_time_readable`` and ``time_locked`` are for people, in the owner's local time.
    ``path_used`` is the path as the owner gave it. The other fields say who: ``login``,
    ``host``, ``pid``, ``application``, ``os`` ("linux", "win32"), ``reason``, and the file
    format's ``stake_version``.
    """

    login: str
    host: str
    pid: int
    creation_time: int
    creation_time_readable: str
    application: str
    os: str
    reason: str
    path_used: str
    time_locked: str
    stake_version: str

    def __str__(self) -> str:
        return (f"{self.login} on {self.host}, process {self.pid} ({self.application}), "
                f"since {self.time_locked}: {self.reason}")


def _owner_of(record: _library.LockStake) -> Owner:
    owner = record.owner.contents
    process = owner.process.contents
    lock = record.lockInfo.contents
    return Owner(
        login=decode(owner.loginName),
        host=decode(process.hostName),
        pid=process.pid,
        creation_time=process.creationTime,
        creation_time_readable=decode(owner.creationTimeReadable),
        application=decode(owner.appIdentifier),
        os=decode(owner.osType),
        reason=decode(lock.reason),
        path_used=decode(lock.filePathUsed),
        time_locked=decode(lock.timeLocked),
        stake_version=decode(owner.stakeVersion),
    )


def read_chain(raw: bytes, path: str) -> Tuple[Owner, ...]:
    chain = POINTER(_library.LockStake)()
    slot = c_void_p()
    code = _library.lib.tevGetEditLockDetails(raw, byref(chain), byref(slot))
    if code == NoEditLock.code:
        _library.take_text(slot)
        return ()
    _library.check(code, slot, path)
    owners = []
    try:
        record = chain
        while record:
            owners.append(_owner_of(record.contents))
            record = record.contents.next
    finally:
        _library.lib.tevFreeLockStake(chain)
    return tuple(owners)


def details(path: PathArg) -> Tuple[Owner, ...]:
    """The chain of owners of the Edit Lock on ``path``: the holder first, then the owners it
    was stolen from, the most recent first. Empty when the path carries no Edit Lock."""
    return read_chain(encode_path(path), shown(path))


def holder_or_none(raw: bytes, path: str) -> Optional[Owner]:
    """The current holder of the lock on a path, or None when it cannot be read now: the
    companion of a refusal, which must not be hidden by a second failure."""
    try:
        chain = read_chain(raw, path)
    except Error:
        return None
    return chain[0] if chain else None
