# SPDX-License-Identifier: MIT
"""EditLock against real processes of the C library: nesting, refusals with their owners,
timeouts, steals, bad input and malformed Lock-Stake files."""
import os
import pickle
import subprocess
import sys
import tempfile
import threading

import pytest

import tev
from conftest import as_nobody, python_env, stake


@pytest.fixture
def plan(tmp_path):
    path = tmp_path / "plan.dat"
    path.write_text("the plan\n")
    return path


def test_with_takes_and_releases_the_lock(plan):
    tev.init("pytest suite")
    with tev.EditLock(plan, reason="updating the budget") as lock:
        assert lock.is_locked
        (holder,) = tev.details(plan)
        assert (holder.pid, holder.reason, holder.path_used) == (
            os.getpid(), "updating the budget", os.fspath(plan))
        assert holder.os == "linux" and holder.stake_version == "1.1"
        lock.confirm()
    assert not lock.is_locked
    assert not os.path.exists(stake(plan))
    assert tev.details(plan) == ()


def test_acquisitions_nest_and_the_last_release_ends_the_lock(plan):
    first, second = tev.EditLock(plan), tev.EditLock(os.path.relpath(plan))
    with first:
        with first.acquire(), second:
            assert tev.held_count(plan) == 3
        assert tev.held_count(plan) == 1
        assert os.path.exists(stake(plan))
        second.release()  # holds nothing: changes nothing
        assert first.is_locked and tev.held_count(plan) == 1
    assert tev.held_count(plan) == 0
    assert not os.path.exists(stake(plan))


def test_a_live_holder_is_refused_with_its_owner(plan, holders):
    holder = holders.c("c-app")
    assert holder.rc(f"get {plan} editing in C") == 0
    before = open(stake(plan), "rb").read()
    with pytest.raises(tev.AlreadyLocked) as refused:
        tev.EditLock(plan).acquire()
    error = refused.value
    assert (error.owner.pid, error.owner.application, error.owner.reason) == (
        holder.pid, "c-app", "editing in C")
    assert (error.code, error.code_name, error.path) == (1, "TEV_ALREADY_LOCKED", str(plan))
    assert error.text == "File is already locked by some other process."
    assert f"process {holder.pid} (c-app)" in str(error)
    assert open(stake(plan), "rb").read() == before
    assert tev.held_count(plan) == 0


def test_a_timeout_retries_then_raises_timeout_with_the_owner(plan, holders):
    holder = holders.c()
    assert holder.rc(f"get {plan}") == 0
    with pytest.raises(tev.Timeout) as timed_out:
        tev.EditLock(plan, timeout=0.2, poll_interval=0.01).acquire()
    error = timed_out.value
    assert isinstance(error, TimeoutError) and isinstance(error, tev.Error)
    assert isinstance(error.__cause__, tev.AlreadyLocked)
    assert error.owner.pid == holder.pid and error.code == tev.AlreadyLocked.code


def test_a_waiting_acquire_gets_the_lock_once_the_holder_releases(plan, holders, monkeypatch):
    holder = holders.c()
    assert holder.rc(f"get {plan}") == 0
    refused_once = threading.Event()
    real_pause = tev._retry.Backoff.next_pause

    def pause_and_tell(backoff):
        refused_once.set()
        return real_pause(backoff)

    monkeypatch.setattr(tev._retry.Backoff, "next_pause", pause_and_tell)
    outcome = []
    waiter = threading.Thread(target=lambda: outcome.append(
        tev.EditLock(plan).acquire(timeout=60, poll_interval=0.01)))
    waiter.start()
    assert refused_once.wait(60)
    assert holder.rc(f"release {plan}") == 0
    waiter.join(60)
    assert outcome and outcome[0].lock.is_locked
    assert tev.details(plan)[0].pid == os.getpid()
    outcome[0].lock.release()


def test_a_steal_keeps_the_holder_as_former_owner(plan, holders):
    holder = holders.c("victim")
    assert holder.rc(f"get {plan} first") == 0
    lock = tev.EditLock(plan)
    with lock.steal("taken for the audit"):
        thief, victim = tev.details(plan)
        assert (thief.pid, thief.reason) == (os.getpid(), "taken for the audit")
        assert (victim.pid, victim.application, victim.reason) == (holder.pid, "victim", "first")
        assert holder.rc(f"confirm {plan}") == tev.OwnedByOther.code
    assert not os.path.exists(stake(plan))


def test_a_release_after_a_steal_raises_owned_by_other(plan, holders):
    lock = tev.EditLock(plan)
    lock.acquire()
    thief = holders.c("thief")
    assert thief.rc(f"steal {plan}") == 0
    with pytest.raises(tev.OwnedByOther) as stolen:
        lock.confirm()
    assert stolen.value.owner.pid == thief.pid
    with pytest.raises(tev.OwnedByOther) as stolen:
        lock.release()
    assert stolen.value.owner.application == "thief"
    assert not lock.is_locked and tev.held_count(plan) == 0
    assert tev.details(plan)[0].pid == thief.pid


def test_threads_of_one_process_share_one_lock(plan, holders):
    """Eight threads acquire one path together: all succeed, another process is refused while
    any holds it, and the lock ends with the last release."""
    threads_holding = threading.Barrier(9)
    released = [threading.Event() for _ in range(8)]
    failures = []

    def hold(index):
        try:
            with tev.EditLock(plan, reason=f"thread {index}"):
                threads_holding.wait(60)
                released[index].wait(60)
        except Exception as e:  # reported by the main thread
            failures.append(e)
            threads_holding.abort()

    workers = [threading.Thread(target=hold, args=(i,)) for i in range(8)]
    for worker in workers:
        worker.start()
    threads_holding.wait(60)
    assert tev.held_count(plan) == 8
    other = holders.c()
    for index, worker in enumerate(workers):
        assert other.rc(f"get {plan}") == tev.AlreadyLocked.code
        released[index].set()
        worker.join(60)
    assert not failures
    assert not os.path.exists(stake(plan))
    assert other.rc(f"get {plan}") == 0


def test_threads_on_paths_of_their_own(tmp_path):
    failures = []
    start = threading.Barrier(8)

    def cycle(index):
        path = tmp_path / f"own{index}.dat"
        try:
            start.wait(60)
            for _ in range(50):
                with tev.EditLock(path):
                    if tev.details(path)[0].pid != os.getpid():
                        failures.append(f"{path} is not this process's")
                if os.path.exists(stake(path)):
                    failures.append(f"{path} was not released")
        except Exception as e:
            failures.append(e)

    workers = [threading.Thread(target=cycle, args=(i,)) for i in range(8)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(120)
    assert not failures
    assert sorted(os.listdir(tmp_path)) == []


def test_threads_taking_turns_on_one_path_never_lose_the_count(plan, holders):
    """Eight threads enter and leave blocks on one path as fast as they can: the lock is held
    whenever any block runs (another process is refused then), and released at the end."""
    failures = []
    start = threading.Barrier(8)

    def cycle():
        try:
            start.wait(60)
            for _ in range(200):
                with tev.EditLock(plan):
                    if tev.held_count(plan) < 1:
                        failures.append("a block ran with nothing counted")
        except Exception as e:
            failures.append(e)

    workers = [threading.Thread(target=cycle) for _ in range(8)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(120)
    assert not failures
    assert tev.held_count(plan) == 0 and not os.path.exists(stake(plan))
    assert tev._editlock._registry._entries == {}


def test_init_records_the_application_only_first():
    script = ("import sys, tev\n"
              "print(tev.init('first app'), tev.init('second app'))\n"
              "with tev.EditLock(sys.argv[1]):\n"
              "    print(tev.details(sys.argv[1])[0].application)\n")
    with tempfile.TemporaryDirectory() as directory:
        done = subprocess.run([sys.executable, "-c", script, os.path.join(directory, "p")],
                              env=python_env(), capture_output=True, text=True, timeout=120)
    assert done.stdout.splitlines() == ["True False", "first app"], done.stderr


BAD_ARGUMENTS = [
    ("empty path", lambda: tev.EditLock(""), ValueError),
    ("NUL in the path", lambda: tev.EditLock("a\0b"), ValueError),
    ("a number for a path", lambda: tev.EditLock(3), TypeError),
    ("NUL in the reason", lambda: tev.EditLock("a", reason="x\0y"), ValueError),
    ("bytes for a reason", lambda: tev.EditLock("a", reason=b"x"), TypeError),
    ("negative timeout", lambda: tev.EditLock("a", timeout=-1), ValueError),
    ("endless timeout", lambda: tev.EditLock("a").acquire(timeout=float("inf")), ValueError),
    ("timeout NaN", lambda: tev.EditLock("a").acquire(timeout=float("nan")), ValueError),
    ("timeout a text", lambda: tev.EditLock("a", timeout="5"), TypeError),
    ("zero poll interval", lambda: tev.EditLock("a", poll_interval=0), ValueError),
    ("NUL in an application name", lambda: tev.init("a\0b"), ValueError),
]


@pytest.mark.parametrize("name,make,expected", BAD_ARGUMENTS, ids=[r[0] for r in BAD_ARGUMENTS])
def test_bad_arguments_are_refused_before_anything_is_asked(name, make, expected, tmp_path,
                                                            monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(expected):
        make()
    assert os.listdir(tmp_path) == []


def test_paths_the_library_refuses(tmp_path):
    linked = tmp_path / "linked.dat"
    linked.write_text("x")
    os.link(linked, tmp_path / "second-name.dat")
    cases = [
        (tmp_path, tev.IsDirectory),
        (tmp_path / "plan.dat.orvlck", tev.IsLockStake),
        (linked, tev.HardLinks),
    ]
    for path, expected in cases:
        with pytest.raises(expected) as refused:
            tev.EditLock(path).acquire()
        assert refused.value.code == expected.code and refused.value.path == str(path)
        assert refused.value.text, expected


# A Lock-Stake file that the C library writes, for the malformed ones below.
def written_stake(tmp_path):
    path = tmp_path / "model.dat"
    with tev.EditLock(path):
        text = open(stake(path), "rb").read()
    return text


MALFORMED = [
    # name, bytes (given the bytes of a good file), age in seconds, expected class
    ("garbage", lambda good: b"garbage\r\n", 0, tev.MalformedStake),
    ("cut inside its block", lambda good: good[: good.index(b"AppIdentifier")], 0,
     tev.MalformedStake),
    ("a blank line after the last block", lambda good: good + b"\r\n", 0, tev.MalformedStake),
    ("a key misspelt", lambda good: good.replace(b"HostName", b"HostNane"), 0,
     tev.MalformedStake),
    ("empty, old", lambda good: b"", 60, tev.MalformedStake),
    ("last line without its end, old", lambda good: good[:-2], 60, tev.MalformedStake),
    # A writer of a file system without hard links may be halfway: busy for a few seconds.
    ("empty, new", lambda good: b"", 0, tev.AlreadyLocked),
]


@pytest.mark.parametrize("name,make,age,expected", MALFORMED, ids=[r[0] for r in MALFORMED])
def test_malformed_stakes_raise_their_class_and_stay(name, make, age, expected, tmp_path):
    good = written_stake(tmp_path)
    path = tmp_path / "plan.dat"
    with open(stake(path), "wb") as f:
        f.write(make(good))
    if age:
        old = os.stat(stake(path)).st_mtime - age
        os.utime(stake(path), (old, old))
    before = open(stake(path), "rb").read()
    with pytest.raises(expected):
        tev.EditLock(path).acquire()
    if expected is tev.MalformedStake:
        with pytest.raises(tev.MalformedStake):
            tev.details(path)
    assert open(stake(path), "rb").read() == before
    assert tev.held_count(path) == 0


def test_every_result_code_has_its_class_named_as_the_library_names_it():
    lib = tev._library.lib
    for code in range(0, 30):
        name = lib.tevCodeName(code).decode()
        cls = tev._errors.BY_CODE.get(code)
        if name == "unknown result code" or code == 0:
            assert cls is None, code
            continue
        assert cls is not None and cls.code_name == name and issubclass(cls, tev.Error), name
        assert getattr(tev, cls.__name__) is cls
    unknown = tev._errors.from_code(99, "odd")
    assert type(unknown) is tev.Error and unknown.code == 99 and unknown.text == "odd"


def test_errors_survive_pickling(plan, holders):
    holder = holders.c()
    assert holder.rc(f"get {plan}") == 0
    with pytest.raises(tev.AlreadyLocked) as refused:
        tev.EditLock(plan).acquire()
    again = pickle.loads(pickle.dumps(refused.value))
    assert type(again) is tev.AlreadyLocked
    assert (again.code, again.text, again.path, again.owner) == (
        1, refused.value.text, str(plan), refused.value.owner)


def test_a_permission_failure_is_a_system_call_error(open_tmp, holders):
    """A dead owner's lock in a directory the caller may read but not write: the take-over
    fails with the system's text, and the lock stays."""
    path = open_tmp / "plan.dat"
    holder = holders.c()
    assert holder.rc(f"get {path}") == 0
    holder.kill()
    os.chmod(stake(path), 0o644)
    before = open(stake(path), "rb").read()
    script = ("import sys, tev\n"
              "try:\n    tev.EditLock(sys.argv[1]).acquire()\n"
              "except tev.Error as e:\n    print(type(e).__name__, e.code, e.text)\n")
    done = as_nobody(script, path)
    assert done.stdout.strip() == "SystemCallError 18 Permission denied", done.stderr
    assert open(stake(path), "rb").read() == before
