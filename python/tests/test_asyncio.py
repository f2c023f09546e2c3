# SPDX-License-Identifier: MIT
"""EditLock under asyncio: waiting never holds up the event loop, timeouts and cancellation
leave nothing held."""
import asyncio
import os
import threading

import pytest

import tev
from conftest import stake


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 120))


def test_async_with_takes_and_releases(tmp_path):
    path = tmp_path / "plan.dat"

    async def main():
        async with tev.EditLock(path, reason="async") as lock:
            assert lock.is_locked and tev.details(path)[0].reason == "async"
        assert not os.path.exists(stake(path))
        async with await tev.EditLock(path).acquire_async() as lock:
            assert tev.held_count(path) == 1
        assert tev.held_count(path) == 0

    run(main())


def test_many_waiters_wait_while_the_loop_goes_on(tmp_path, holders):
    """Twenty coroutines wait for locks another process holds; the loop keeps serving a ticker
    meanwhile, and once the holder lets go every waiter gets its lock."""
    holder = holders.c()
    paths = [tmp_path / f"part{i}.dat" for i in range(20)]
    for path in paths:
        assert holder.rc(f"get {path}") == 0

    async def main():
        loop = asyncio.get_running_loop()
        waiters = [asyncio.create_task(tev.EditLock(p).acquire_async(timeout=100,
                                                                     poll_interval=0.01))
                   for p in paths]
        ticks = 0
        for _ in range(200):
            await asyncio.sleep(0.001)
            ticks += 1
        assert ticks == 200 and not any(w.done() for w in waiters)
        assert all(tev.held_count(p) == 0 for p in paths)
        await loop.run_in_executor(None, holder.close)
        acquired = await asyncio.gather(*waiters)
        assert all(tev.details(p)[0].pid == os.getpid() for p in paths)
        for got in acquired:
            async with got:
                pass
        assert not any(os.path.exists(stake(p)) for p in paths)

    run(main())


def test_a_timeout_raises_and_a_zero_timeout_refuses_at_once(tmp_path, holders):
    holder = holders.c()
    path = tmp_path / "plan.dat"
    assert holder.rc(f"get {path}") == 0

    async def main():
        with pytest.raises(tev.AlreadyLocked) as refused:
            await tev.EditLock(path).acquire_async()
        assert refused.value.owner.pid == holder.pid
        with pytest.raises(tev.Timeout) as timed_out:
            await tev.EditLock(path).acquire_async(timeout=0.2, poll_interval=0.01)
        assert timed_out.value.owner.pid == holder.pid
        with pytest.raises(tev.AlreadyLocked):
            async with tev.EditLock(path):
                pass

    run(main())
    assert tev.held_count(path) == 0


def test_a_cancelled_waiter_holds_nothing(tmp_path, holders):
    holder = holders.c()
    path = tmp_path / "plan.dat"
    assert holder.rc(f"get {path}") == 0

    async def main():
        waiter = asyncio.create_task(tev.EditLock(path).acquire_async(timeout=100,
                                                                      poll_interval=0.01))
        await asyncio.sleep(0.05)
        waiter.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiter

    run(main())
    holder.close()
    assert tev.held_count(path) == 0 and tev.details(path) == ()


def test_a_waiter_cancelled_while_its_try_succeeds_gives_the_lock_back(tmp_path, monkeypatch):
    """The try has taken the lock in the executor when the waiter is cancelled: the worker
    sees the cancellation and releases what it took."""
    path = tmp_path / "plan.dat"
    taken, go_on = threading.Event(), threading.Event()
    real_try = tev.EditLock._try_once

    def try_then_wait(lock, *args, **kwargs):
        real_try(lock, *args, **kwargs)
        taken.set()
        go_on.wait(60)

    monkeypatch.setattr(tev.EditLock, "_try_once", try_then_wait)

    async def main():
        loop = asyncio.get_running_loop()
        waiter = asyncio.create_task(tev.EditLock(path).acquire_async())
        assert await loop.run_in_executor(None, taken.wait, 60)
        assert tev.held_count(path) == 1
        waiter.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiter
        go_on.set()

    run(main())  # asyncio.run waits for the executor's work to end
    assert tev.held_count(path) == 0 and tev.details(path) == ()
