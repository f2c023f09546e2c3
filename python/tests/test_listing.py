# SPDX-License-Identifier: MIT
"""list_locks, release_dead and is_alive on real trees, holders and processes."""
import os
import subprocess
import sys

import pytest

import tev
from conftest import as_nobody, python_env, stake


@pytest.fixture
def tree(tmp_path, holders):
    """A tree with a live C holder's lock, a killed holder's lock (in a subdirectory), this
    process's own lock, a malformed Lock-Stake file, and a link to a directory outside."""
    (tmp_path / "sub").mkdir()
    outside = tmp_path.parent / (tmp_path.name + "-outside")
    outside.mkdir()
    os.symlink(outside, tmp_path / "link")
    live, dead = holders.c("live-app"), holders.c("dead-app")
    assert live.rc(f"get {tmp_path / 'live.dat'}") == 0
    assert dead.rc(f"get {tmp_path / 'sub' / 'dead.dat'}") == 0
    assert live.rc(f"get {outside / 'behind-link.dat'}") == 0
    dead.kill()
    (tmp_path / "bad.dat.orvlck").write_bytes(b"garbage\r\n")
    own = tev.EditLock(tmp_path / "own.dat")
    own.acquire()
    yield tmp_path, live.pid, dead.pid
    own.release()


def test_list_locks_gives_each_lock_with_its_owners_liveness(tree):
    top, live, dead = tree
    listed = {os.path.relpath(lock.path, top): lock for lock in tev.list_locks(top)}
    assert sorted(listed) == ["bad.dat", "live.dat", "own.dat", os.path.join("sub", "dead.dat")]
    assert (listed["live.dat"].owner.pid, listed["live.dat"].liveness) == (live,
                                                                             tev.Liveness.ALIVE)
    assert listed["own.dat"].owner.pid == os.getpid()
    assert listed["own.dat"].liveness is tev.Liveness.ALIVE
    sub = listed[os.path.join("sub", "dead.dat")]
    assert (sub.owner.pid, sub.owner.application, sub.liveness) == (dead, "dead-app",
                                                                     tev.Liveness.DEAD)
    bad = listed["bad.dat"]
    assert bad.owner is None and bad.liveness is None
    assert isinstance(bad.error, tev.MalformedStake)


def test_release_dead_releases_only_the_dead_owners_locks(tree):
    top, live, _ = tree
    assert tev.release_dead(top) == [str(top / "sub" / "dead.dat")]
    assert not os.path.exists(stake(top / "sub" / "dead.dat"))
    for kept in ("live.dat", "own.dat", "bad.dat"):
        assert os.path.exists(stake(top / kept)), kept
    assert tev.details(top / "own.dat")[0].pid == os.getpid()
    assert tev.held_count(top / "own.dat") == 1
    assert tev.release_dead(top) == []


def test_a_tree_that_is_no_directory(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(tev.NotADirectory):
        list(tev.list_locks(tmp_path / "file"))
    with pytest.raises(tev.SystemCallError) as missing:
        tev.release_dead(tmp_path / "missing")
    assert missing.value.text == "No such file or directory"


def test_an_unreadable_subdirectory_raises_or_goes_to_onerror(open_tmp, holders):
    """Run as nobody: root reads every directory."""
    script = (
        "import sys, tev\n"
        "try:\n    list(tev.list_locks(sys.argv[1]))\nexcept PermissionError:\n"
        "    print('raised')\n"
        "seen = []\n"
        "found = [l.path for l in tev.list_locks(sys.argv[1], onerror=seen.append)]\n"
        "print(len(seen), found)\n")
    (open_tmp / "closed").mkdir(mode=0o700)
    holder = holders.c()
    assert holder.rc(f"get {open_tmp / 'open.dat'}") == 0
    os.chmod(stake(open_tmp / "open.dat"), 0o644)
    done = as_nobody(script, open_tmp)
    assert done.stdout.splitlines() == ["raised", f"1 ['{open_tmp / 'open.dat'}']"], done.stderr


def test_is_alive_from_the_process_table(tmp_path):
    with tev.EditLock(tmp_path / "mine.dat"):
        (me,) = tev.details(tmp_path / "mine.dat")
    assert tev.is_alive(me.host, me.pid, me.creation_time) is tev.Liveness.ALIVE
    # An id that now belongs to a process made after the recorded time names a dead owner.
    assert tev.is_alive(me.host, me.pid, me.creation_time - 3600) is tev.Liveness.DEAD
    ended = subprocess.Popen(["true"])
    ended.wait()
    assert tev.is_alive(me.host, ended.pid, me.creation_time) is tev.Liveness.DEAD
    with pytest.raises(TypeError):
        bool(tev.Liveness.ALIVE)


def test_a_host_that_is_not_to_be_asked_is_undetermined():
    script = "import tev; print(tev.is_alive('otherhost', 1, 1).name)"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=python_env(TEV_DONT_QUERY_REMOTE_HOSTS=""), timeout=120)
    assert done.stdout.strip() == "UNDETERMINED", done.stderr


@pytest.mark.parametrize("host,pid,creation_time", [
    ("", 1, 1), ("a\0b", 1, 1), (b"host", 1, 1), ("h", -1, 1), ("h", 2**32, 1), ("h", True, 1),
    ("h", 1, 2**63), ("h", 1, 1.5),
])
def test_is_alive_refuses_bad_arguments(host, pid, creation_time):
    with pytest.raises(ValueError):
        tev.is_alive(host, pid, creation_time)
