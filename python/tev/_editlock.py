# SPDX-License-Identifier: MIT
"""Edit Locks on paths, counted per process so that they nest as Python's lock packages do."""
from __future__ import annotations

import asyncio
import os
import threading
from ctypes import byref, c_void_p
from typing import Any, Dict, Optional

from . import _library
from ._errors import AlreadyLocked, Error, OwnedByOther, OwnerUnknown, from_code
from ._owners import holder_or_none
from ._retry import DEFAULT_POLL_INTERVAL, Acquired, Retry, check_interval, check_timeout
from ._text import PathArg, encode_path, encode_text, shown

# Refusals that name a holder, whose owner the exception carries.
_NAMES_HOLDER = {AlreadyLocked.code: AlreadyLocked, OwnerUnknown.code: OwnerUnknown,
                 OwnedByOther.code: OwnedByOther}


class _Entry:
    __slots__ = ("lock", "count", "users")

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.count = 0  # acquisitions not yet released, by every EditLock of this process
        self.users = 0  # threads between enter() and leave()


class _Registry:
    """The Edit Locks this process holds through the package, by absolute path.

    Thread-safety: ``_guard`` protects ``_entries`` and each entry's ``users``, and is held only
    for a look-up, never across a library call. An entry's own ``lock`` protects its ``count``
    and is held across the library call that takes or releases the lock of its path, so that
    threads of this process on one path take turns while other paths go on. An entry leaves
    the table once no acquisition and no thread needs it: ``leave`` may read ``count`` under the
    guard alone because, with no other thread between enter() and leave(), nobody changes it.
    """

    def __init__(self) -> None:
        self._guard = threading.Lock()
        self._entries: Dict[bytes, _Entry] = {}

    def enter(self, key: bytes) -> _Entry:
        with self._guard:
            entry = self._entries.get(key)
            if entry is None:
                entry = self._entries[key] = _Entry()
            entry.users += 1
            return entry

    def leave(self, key: bytes, entry: _Entry) -> None:
        with self._guard:
            entry.users -= 1
            if entry.users == 0 and entry.count == 0:
                del self._entries[key]

    def count(self, key: bytes) -> int:
        with self._guard:
            entry = self._entries.get(key)
            return entry.count if entry is not None else 0


_registry = _Registry()


def _forget_all() -> None:
    """In a child made by fork: the child holds none of its parent's Edit Locks (the library
    sees to that), so nothing the parent counted is this process's. Locks that other threads of
    the parent held at the fork are not copied either: a new registry starts empty."""
    global _registry
    _registry = _Registry()


if hasattr(os, "register_at_fork"):  # POSIX; Windows has no fork
    os.register_at_fork(after_in_child=_forget_all)


def _fail(code: int, slot: c_void_p, raw: bytes, path: str) -> Error:
    text = _library.take_text(slot)
    named = _NAMES_HOLDER.get(code)
    if named is not None:
        return named(text, path, owner=holder_or_none(raw, path))
    return from_code(code, text, path)


class EditLock:
    """The Edit Lock on ``path``, taken by ``with``, ``async with`` or acquire().

    An Edit Lock belongs to the process: every EditLock of one path in one process, in any
    thread, stands for the same lock. Acquisitions are counted per path: a second acquire (of
    this object, of another EditLock of the path, or in another thread) succeeds at once while
    the process holds the lock, and the lock is released when the last acquisition is. Threads
    of one process are therefore not kept apart by it; use a threading.Lock for that.

    ``timeout`` (seconds) is how long acquire() tries by default: 0, the default, tries once,
    since tev itself never waits. ``reason`` is recorded in the Lock-Stake file.
    """

    def __init__(self, path: PathArg, reason: Optional[str] = None, *, timeout: float = 0,
                 poll_interval: float = DEFAULT_POLL_INTERVAL):
        self._raw = encode_path(path)
        self._reason = encode_text(reason, "reason")
        self.path = os.fspath(path)
        self.reason = reason
        self.timeout = check_timeout(timeout)
        self.poll_interval = check_interval(poll_interval)
        self._shown = shown(path)
        self._key = os.path.abspath(self._raw)
        self._held = 0  # this object's acquisitions, counted in _owner
        self._owner: Optional[_Registry] = None

    def __repr__(self) -> str:
        return f"EditLock({self.path!r}, held={self._held if self.is_locked else 0})"

    @property
    def is_locked(self) -> bool:
        """True while this object holds acquisitions it has not released (asks nothing of the
        library: confirm() does)."""
        return self._held > 0 and self._owner is _registry

    # ---- One try, shared by the blocking and the asyncio forms ----

    def _try_once(self, steal: bool = False, reason: Optional[bytes] = None) -> None:
        _library.ensure_init()
        registry = _registry
        entry = registry.enter(self._key)
        try:
            with entry.lock:
                if entry.count == 0 or steal:
                    self._call_take(steal, reason if reason is not None else self._reason)
                entry.count += 1
                if self._owner is not registry:
                    self._owner, self._held = registry, 0
                self._held += 1
        finally:
            registry.leave(self._key, entry)

    def _call_take(self, steal: bool, reason: Optional[bytes]) -> None:
        function = _library.lib.tevStealEditLock if steal else _library.lib.tevGetEditLock
        slot = c_void_p()
        code = function(self._raw, reason, byref(slot))
        if code != 0:
            raise _fail(code, slot, self._raw, self._shown)

    # ---- Blocking form ----

    def acquire(self, timeout: Optional[float] = None,
                poll_interval: Optional[float] = None) -> Acquired:
        """Takes the lock: at once when it is free, this process's or its holder has ended.

        While another live process holds it: with a timeout of 0 raises AlreadyLocked (with
        the holder as ``owner``) at once; with a positive timeout tries again after pauses that
        grow from ``poll_interval`` to a second, and raises Timeout when the time is up. Any
        other failure is raised at once. A try against a holder on another host may itself take
        up to three times TEV_TIMEOUT (18 s by default) when that host's daemon stalls, so the
        call can end that much past the timeout. Returns an object whose ``with`` block releases this acquisition.
        """
        Retry.of(self, timeout, poll_interval).run(self._try_once)
        return Acquired(self)

    def steal(self, reason: Optional[str] = None) -> Acquired:
        """Takes the lock whoever holds it; the holders stay in the Lock-Stake file as former
        owners. ``reason`` replaces the lock's own reason for this steal."""
        self._try_once(steal=True, reason=encode_text(reason, "reason"))
        return Acquired(self)

    def release(self) -> None:
        """Releases one acquisition of this object; the Edit Lock itself goes with the
        process's last. Releasing what this object does not hold does nothing, and so does a
        release in a child forked while the lock was held (the parent still holds it).

        Raises OwnedByOther (with the new holder) when the lock was stolen meanwhile; the
        acquisition counts as released all the same.
        """
        registry = _registry
        if self._held == 0 or self._owner is not registry:
            return
        entry = registry.enter(self._key)
        try:
            with entry.lock:
                if self._held == 0 or self._owner is not registry:
                    return
                self._held -= 1
                entry.count -= 1
                if entry.count == 0:
                    slot = c_void_p()
                    code = _library.lib.tevReleaseEditLock(self._raw, byref(slot))
                    if code != 0:
                        raise _fail(code, slot, self._raw, self._shown)
        finally:
            registry.leave(self._key, entry)

    def confirm(self) -> None:
        """Asks the library whether this process holds the lock; raises OwnedByOther (with the
        holder) or NoEditLock when it does not."""
        _library.ensure_init()
        slot = c_void_p()
        code = _library.lib.tevConfirmEditLock(self._raw, byref(slot))
        if code != 0:
            raise _fail(code, slot, self._raw, self._shown)

    def __enter__(self) -> "EditLock":
        self.acquire()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.release()

    # ---- asyncio form: every library call runs in the loop's executor ----

    async def acquire_async(self, timeout: Optional[float] = None,
                            poll_interval: Optional[float] = None) -> Acquired:
        """acquire() for asyncio: the tries run in the event loop's executor and the pauses are
        asyncio.sleep, so the loop goes on meanwhile. A cancelled acquisition holds nothing
        afterwards, even when its try had already succeeded in the executor."""
        retry = Retry.of(self, timeout, poll_interval)
        loop = asyncio.get_running_loop()
        while True:
            try:
                await self._try_once_async(loop)
                return Acquired(self)
            except AlreadyLocked as refused:
                pause = retry.pause_after(refused)
            await asyncio.sleep(pause)

    async def _try_once_async(self, loop: asyncio.AbstractEventLoop) -> None:
        # Exactly one side gives back a try that succeeded for a waiter that was cancelled:
        # the worker, when the cancellation came first, or the waiter, when the try had ended.
        turn = threading.Lock()
        state = {"cancelled": False, "taken": False}

        def work() -> None:
            self._try_once()
            with turn:
                give_back = state["cancelled"]
                state["taken"] = not give_back
            if give_back:
                self.release()

        future = loop.run_in_executor(None, work)
        try:
            await asyncio.shield(future)
        except asyncio.CancelledError:
            with turn:
                state["cancelled"] = True
                give_back = state["taken"]
            if give_back:
                loop.run_in_executor(None, self.release)
            # A refusal nobody awaits any more is not reported as lost.
            future.add_done_callback(lambda done: done.cancelled() or done.exception())
            raise

    async def __aenter__(self) -> "EditLock":
        await self.acquire_async()
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self.release)


def held_count(path: PathArg) -> int:
    """How many acquisitions of the Edit Lock on ``path`` this process has not released."""
    return _registry.count(os.path.abspath(encode_path(path)))
