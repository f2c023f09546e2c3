# SPDX-License-Identifier: MIT
"""The C interface of libtev (tev.h), loaded through ctypes.

The library is found, in this order: the file TEV_LIBRARY names (and only that one when it is
set), then libtev.so.1 through the system's loader, then the library of the installation this
package was installed with by ``cmake --install``. Calls go through ctypes.CDLL, which releases
the GIL for the length of each call, so a call that waits for another host's daemon holds up no
other Python thread.

Error texts come back through the error-text slot, a ``char **`` declared here as
POINTER(c_void_p) so that ctypes hands over the address rather than a copy: the text is copied
and then released with tevFree, except the shared out-of-memory text, which is never released.
"""
from __future__ import annotations

import ctypes
import threading
import os
from ctypes import POINTER, byref, c_char_p, c_int, c_int64, c_uint32, c_void_p
from typing import Any, Optional

from . import _errors


class ProcessId(ctypes.Structure):
    _fields_ = [("hostName", c_char_p), ("pid", c_uint32), ("creationTime", c_int64)]


class OwnerInfo(ctypes.Structure):
    _fields_ = [
        ("stakeVersion", c_char_p),
        ("loginName", c_char_p),
        ("process", POINTER(ProcessId)),
        ("creationTimeReadable", c_char_p),
        ("appIdentifier", c_char_p),
        ("osType", c_char_p),
    ]


class LockInfo(ctypes.Structure):
    _fields_ = [("reason", c_char_p), ("filePathUsed", c_char_p), ("timeLocked", c_char_p)]


class LockStake(ctypes.Structure):
    pass


LockStake._fields_ = [
    ("owner", POINTER(OwnerInfo)),
    ("lockInfo", POINTER(LockInfo)),
    ("next", POINTER(LockStake)),
]

# The major version this package speaks: a library of another major version has another ABI.
_MAJOR = 1

_Slot = POINTER(c_void_p)
_SIGNATURES = {
    "tevInit": (c_int, [c_char_p, c_int, _Slot]),
    "tevFree": (None, [c_void_p]),
    "tevGetOutOfMemMsg": (c_void_p, []),
    "tevCodeName": (c_char_p, [c_int]),
    "tevVersion": (c_char_p, []),
    "tevGetEditLock": (c_int, [c_char_p, c_char_p, _Slot]),
    "tevStealEditLock": (c_int, [c_char_p, c_char_p, _Slot]),
    "tevReleaseEditLock": (c_int, [c_char_p, _Slot]),
    "tevConfirmEditLock": (c_int, [c_char_p, _Slot]),
    "tevGetEditLockDetails": (c_int, [c_char_p, POINTER(POINTER(LockStake)), _Slot]),
    "tevFreeLockStake": (None, [POINTER(LockStake)]),
    "tevIsProcessAlive": (c_int, [POINTER(ProcessId), POINTER(c_int), _Slot]),
    "tevGetReadLock_fd": (c_int, [c_int, _Slot]),
    "tevGetWriteLock_fd": (c_int, [c_int, _Slot]),
    "tevReleaseWriteLock_fd": (c_int, [c_int, _Slot]),
    "tevDaemonCheck": (c_int, [c_char_p, _Slot]),
}


def _installed_library() -> Optional[str]:
    """The library of the installation that ``cmake --install`` put this package in, if any."""
    try:
        from ._installed import LIBRARY  # type: ignore[import]  # written by cmake --install
    except ImportError:
        return None
    return str(LIBRARY)


def _load() -> ctypes.CDLL:
    explicit = os.environ.get("TEV_LIBRARY")
    if explicit:
        try:
            return ctypes.CDLL(explicit)
        except OSError as e:
            raise ImportError(f"tev: cannot load the library TEV_LIBRARY names ({explicit}): {e}")
    names = ["tev.dll"] if os.name == "nt" else ["libtev.so.1"]
    installed = _installed_library()
    if installed:
        names.append(installed)
    reasons = []
    for name in names:
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            reasons.append(str(e))
    raise ImportError(
        "tev: cannot load the tev library (install libtev1, or set TEV_LIBRARY to the path of "
        f"libtev.so.1): {'; '.join(reasons)}"
    )


def _declare(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


lib = _load()
_declare(lib)
version: str = lib.tevVersion().decode("ascii")
if not version.startswith(f"{_MAJOR}."):
    raise ImportError(f"tev: the library loaded is version {version}; "
                      f"this package needs {_MAJOR}.x")
_out_of_memory: int = lib.tevGetOutOfMemMsg()


def take_text(slot: c_void_p) -> str:
    """The text a failed call left in the slot (empty when it left none); the slot's text is
    released, unless it is the shared out-of-memory text."""
    address = slot.value
    if not address:
        return ""
    text = ctypes.string_at(address)
    if address != _out_of_memory:
        lib.tevFree(address)
    slot.value = None
    return text.decode("utf-8", "backslashreplace")


def check(code: int, slot: c_void_p, path: Optional[str] = None) -> None:
    """Raises the exception of a result code other than TEV_OK, with the slot's text."""
    if code != 0:
        raise _errors.from_code(code, take_text(slot), path)


def call(function: Any, *args: Any, path: Optional[str] = None) -> None:
    """Runs a call whose last argument is the error-text slot; raises on failure."""
    slot = c_void_p()
    check(function(*args, byref(slot)), slot, path)


# Whether init has run for this package; _init_lock makes the library's first call one thread's.
_init_lock = threading.Lock()
_initialised = False


def init(application: Optional[bytes]) -> bool:
    global _initialised
    with _init_lock:
        if _initialised:
            return False
        call(lib.tevInit, application, 0)
        _initialised = True
        return True


def ensure_init() -> None:
    if not _initialised:
        init(None)


def _new_init_lock() -> None:
    # Another thread of the parent may have held the lock at the fork; the child's copy would
    # stay locked for ever. The library initialises a forked child again by itself.
    global _init_lock
    _init_lock = threading.Lock()


if hasattr(os, "register_at_fork"):  # POSIX; Windows has no fork
    os.register_at_fork(after_in_child=_new_init_lock)
