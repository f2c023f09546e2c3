# SPDX-License-Identifier: MIT
"""One exception class per result code of the library, all under tev.Error."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple, Type

if TYPE_CHECKING:
    from ._owners import Owner


class Error(Exception):
    """A call of the tev library failed.

    ``code`` is the library's result code, ``code_name`` its name in tev.h ("TEV_ALREADY_LOCKED"),
    ``text`` the library's own text for the failure (empty when it gave none) and ``path`` the
    path the call was about, or None.
    """

    code: int = -1
    code_name: str = "unknown result code"

    def __init__(self, text: str = "", path: Optional[str] = None, *, code: Optional[int] = None):
        super().__init__(text)
        self.text = text
        self.path = path
        if code is not None and code != type(self).code:
            self.code = code

    def __str__(self) -> str:
        text = self.text or self.code_name
        return f"{self.path}: {text}" if self.path is not None else text

    def __reduce__(self) -> Tuple[Any, ...]:
        return (_rebuild, (type(self), self.text, self.path, self.code, self.__dict__.copy()))


def _rebuild(cls: Type["Error"], text: str, path: Optional[str], code: int,
             state: Dict[str, Any]) -> "Error":
    error = cls.__new__(cls)
    Error.__init__(error, text, path, code=code)
    error.__dict__.update(state)
    return error


class _HasOwner(Error):
    """A failure about a lock that another process holds; ``owner`` is that process as the
    Lock-Stake file recorded it a moment after the refusal, or None when it could not be read
    (the file was being rewritten, or is gone)."""

    def __init__(self, text: str = "", path: Optional[str] = None, *,
                 owner: Optional["Owner"] = None, code: Optional[int] = None):
        super().__init__(text, path, code=code)
        self.owner = owner

    def __str__(self) -> str:
        base = super().__str__()
        return f"{base} (held by {self.owner})" if self.owner is not None else base


class AlreadyLocked(_HasOwner):
    """Another live process holds the lock (or is rewriting its Lock-Stake file)."""
    code, code_name = 1, "TEV_ALREADY_LOCKED"


class NoEditLock(Error):
    """The path carries no Edit Lock."""
    code, code_name = 2, "TEV_NO_EDIT_LOCK"


class NotADirectory(Error):
    """A directory was needed."""
    code, code_name = 3, "TEV_NOT_A_DIRECTORY"


class OwnerUnknown(_HasOwner):
    """Whether the holder lives could not be settled (its host's daemon cannot be asked): the
    lock is refused, never taken over."""
    code, code_name = 5, "TEV_OWNER_UNKNOWN"


class BadHandle(Error):
    """A negative file descriptor."""
    code, code_name = 10, "TEV_BAD_HANDLE"


class HardLinks(Error):
    """The path has more than one hard link (TEV_LOCK_HARD_LINKS=YES permits it)."""
    code, code_name = 12, "TEV_HARD_LINKS"


class IsDirectory(Error):
    """The path is a directory."""
    code, code_name = 13, "TEV_IS_DIRECTORY"


class IsLockStake(Error):
    """The path is itself a Lock-Stake file (it ends with ".orvlck")."""
    code, code_name = 14, "TEV_IS_LOCK_STAKE"


class OwnedByOther(_HasOwner):
    """Another process holds the Edit Lock: it was stolen, or never was this process's."""
    code, code_name = 15, "TEV_OWNED_BY_OTHER"


class MalformedStake(Error):
    """The Lock-Stake file cannot be read as one."""
    code, code_name = 16, "TEV_MALFORMED_STAKE"


class NoMemory(Error):
    """The library ran out of memory."""
    code, code_name = 17, "TEV_NO_MEMORY"


class SystemCallError(Error):
    """A system call failed; ``text`` is the system's text ("Permission denied")."""
    code, code_name = 18, "TEV_SYSTEM_ERROR"


class Failure(Error):
    """The library could not carry the request out for a reason of its own."""
    code, code_name = 19, "TEV_FAILURE"


class DaemonProtocol(Error):
    """A Boolean Daemon answered what the library does not understand."""
    code, code_name = 20, "TEV_DAEMON_PROTOCOL"


class CompatProtocol(Error):
    """The Compatibility Daemon answered what the library does not understand."""
    code, code_name = 24, "TEV_COMPAT_PROTOCOL"


class Timeout(Error, TimeoutError):
    """A lock stayed held for the whole timeout. ``owner`` is the holder at the last try, and
    the last refusal is the exception's ``__cause__``; ``code`` is that refusal's."""

    def __init__(self, text: str = "", path: Optional[str] = None, *,
                 owner: Optional["Owner"] = None, code: Optional[int] = None):
        Error.__init__(self, text, path, code=code)
        self.owner = owner
        self.code_name = BY_CODE.get(self.code, Error).code_name

    def __str__(self) -> str:
        base = Error.__str__(self)
        return f"{base} (held by {self.owner})" if self.owner is not None else base


_CLASSES: Tuple[Type[Error], ...] = (
    AlreadyLocked, NoEditLock, NotADirectory, OwnerUnknown, BadHandle, HardLinks, IsDirectory,
    IsLockStake, OwnedByOther, MalformedStake, NoMemory, SystemCallError, Failure,
    DaemonProtocol, CompatProtocol)
BY_CODE: Dict[int, Type[Error]] = {cls.code: cls for cls in _CLASSES}


def from_code(code: int, text: str, path: Optional[str] = None) -> Error:
    cls = BY_CODE.get(code)
    if cls is None:
        return Error(text, path, code=code)
    return cls(text, path)
