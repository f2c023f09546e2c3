# SPDX-License-Identifier: MIT
"""FileLock against flock(2) and fcntl users in other processes, and against itself."""
import os
import subprocess
import sys

import pytest

import tev
from conftest import SOURCE, wait_child

PYTHON_LOCK = os.path.join(SOURCE, "tests", "helpers", "python_lock.py")


def other_process_locks(family, mode, path):
    """Whether another process gets a lock of the family (flock, lockf) and mode (sh, ex)."""
    done = subprocess.run([sys.executable, PYTHON_LOCK, family, mode, str(path)], timeout=60)
    assert done.returncode in (0, 1)
    return done.returncode == 0


@pytest.fixture
def data(tmp_path):
    path = tmp_path / "data.txt"
    path.write_text("")
    return path


def test_an_exclusive_lock_keeps_out_both_families_until_released(data):
    with open(data, "a") as f:
        with tev.FileLock(f) as lock:
            assert lock.is_locked
            for family in ("flock", "lockf"):
                assert not other_process_locks(family, "sh", data)
        assert not lock.is_locked
        assert other_process_locks("flock", "ex", data)


def test_a_shared_lock_admits_readers_and_refuses_writers(data):
    with open(data, "r") as f, tev.FileLock(f.fileno(), shared=True):
        assert other_process_locks("flock", "sh", data)
        assert not other_process_locks("lockf", "ex", data)


def test_two_opens_in_one_process_conflict(data):
    with open(data, "a") as first, open(data, "a") as second:
        with tev.FileLock(first):
            with pytest.raises(tev.AlreadyLocked) as refused:
                tev.FileLock(second).acquire()
            assert refused.value.path == str(data)
            with pytest.raises(tev.Timeout):
                tev.FileLock(second, timeout=0.1, poll_interval=0.01).acquire()
        tev.FileLock(second).acquire().lock.release()


def test_acquisitions_nest_and_written_bytes_are_flushed_before_the_release(data):
    with open(data, "a") as f:
        lock = tev.FileLock(f)
        with lock, lock.acquire():
            f.write("written under the lock\n")
        assert other_process_locks("flock", "ex", data)
        assert data.read_text() == "written under the lock\n"


@pytest.mark.parametrize("name,argument,expected", [
    ("a negative descriptor", -1, tev.BadHandle),
    ("a descriptor that is not open", 1000, tev.SystemCallError),
    ("a bool", True, TypeError),
    ("an object without fileno", "data.txt", TypeError),
])
def test_what_is_no_open_file(name, argument, expected):
    with pytest.raises(expected):
        tev.FileLock(argument).acquire()


def test_a_write_lock_on_a_file_open_for_reading(data):
    with open(data, "r") as f:
        with pytest.raises(tev.SystemCallError) as refused:
            tev.FileLock(f).acquire()
    assert refused.value.text == "Bad file descriptor"


def test_a_forked_child_does_not_release_its_parents_file_lock(data):
    with open(data, "a") as f, tev.FileLock(f) as lock:
        child = os.fork()
        if child == 0:
            lock.release()  # the open file is the parent's too: nothing is released
            os._exit(0 if not lock.is_locked else 1)
        assert wait_child(child) == 0
        assert not other_process_locks("flock", "ex", data)
