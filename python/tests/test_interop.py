# SPDX-License-Identifier: MIT
"""One lock, many languages: Edit Locks of this package and of C programs and tevAdminTool
exclude and clear each other."""
import json
import os
import subprocess

import tev
from conftest import BIN, stake


def admin(*args):
    done = subprocess.run([os.path.join(BIN, "tevAdminTool"), *args], capture_output=True,
                          text=True, timeout=120)
    return done.returncode, done.stdout


def test_a_python_holder_is_listed_by_the_admin_tool_and_refused_to_c(tmp_path, holders):
    path = tmp_path / "plan.dat"
    python_holder = holders.py("py-app")
    assert python_holder.rc(f"get {path} held from Python") == 0
    pid = python_holder.ask("pid").split()[1]
    status, listing = admin("list", "--json", str(tmp_path))
    assert status == 0
    document = json.loads(listing)
    assert (document["schemaVersion"], document["command"]) == (2, "list")
    (listed,) = document["locks"]
    assert (listed["path"], str(listed["pid"]), listed["appIdentifier"], listed["reason"],
            listed["status"]) == (str(path), pid, "py-app", "held from Python", "ALIVE")
    c_holder = holders.c()
    assert c_holder.rc(f"get {path}") == tev.AlreadyLocked.code
    assert c_holder.rc(f"confirm {path}") == tev.OwnedByOther.code
    python_holder.close()  # its exit releases the lock
    assert not os.path.exists(stake(path))
    assert c_holder.rc(f"get {path}") == 0


def test_a_killed_python_holder_is_taken_over_by_c(tmp_path, holders):
    path = tmp_path / "plan.dat"
    python_holder = holders.py()
    assert python_holder.rc(f"get {path}") == 0
    python_holder.kill()
    assert os.path.exists(stake(path))
    c_holder = holders.c("taker")
    assert c_holder.rc(f"get {path}") == 0
    (owner,) = tev.details(path)
    assert (owner.pid, owner.application) == (c_holder.pid, "taker")


def test_a_killed_c_holder_is_taken_over_by_python(tmp_path, holders):
    path = tmp_path / "plan.dat"
    c_holder = holders.c()
    assert c_holder.rc(f"get {path}") == 0
    dead = c_holder.pid
    c_holder.kill()
    with tev.EditLock(path, reason="taken over"):
        (owner,) = tev.details(path)  # the dead holder is dropped, not kept as former owner
        assert (owner.pid, owner.reason) == (os.getpid(), "taken over") and owner.pid != dead
    assert not os.path.exists(stake(path))


def test_the_admin_tool_releases_a_killed_python_holders_lock(tmp_path, holders):
    path = tmp_path / "plan.dat"
    python_holder = holders.py()
    assert python_holder.rc(f"get {path}") == 0
    python_holder.kill()
    status, out = admin("release", str(tmp_path))
    assert status == 0, out
    assert not os.path.exists(stake(path))
