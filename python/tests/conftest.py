# SPDX-License-Identifier: MIT
"""What the package's suites share: the build under test, and holder processes of the C
library and of this package that a test starts, talks to over pipes and ends by process id.

The suites run through run_pytest.sh, which ctest starts under isolated_run_helper: TEV_PORTNUM
names a placeholder listener of the run's own, so no daemon is launched and the default port
is never used; TEV_LIBRARY names the library the build just made.
"""
import atexit
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

BIN = os.environ.get("TEV_TEST_BIN_DIR", "")
BUILD = os.environ.get("TEV_TEST_BUILD_DIR", "")
SOURCE = os.environ.get("TEV_TEST_SOURCE_DIR", "")
PYTHON_SOURCE = os.path.join(SOURCE, "python")
HERE = os.path.dirname(os.path.abspath(__file__))


def python_env(**extra):
    """The environment of a Python process that imports this package from the source tree."""
    env = dict(os.environ)
    env["PYTHONPATH"] = PYTHON_SOURCE
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


class Holder:
    """A process that answers one line per command line: the C editlock_helper, or
    python_holder.py over this package. Ended by its process id."""

    def __init__(self, argv, env=None):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=env)
        self.pid = self.process.pid
        assert self.read() == "ready"

    def read(self):
        line = self.process.stdout.readline()
        assert line, f"holder {self.pid} ended (status {self.process.poll()})"
        return line.rstrip("\n")

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.read()

    def rc(self, command):
        """The result code of a command answered "rc N [TEXT]"."""
        answer = self.ask(command)
        assert answer.startswith("rc "), answer
        return int(answer.split()[1])

    def kill(self):
        """Ends it at once, as a crash would: its locks are left to a dead owner."""
        if self.process.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
        self.process.wait()

    def close(self):
        """Ends it normally: the library releases its locks at exit."""
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait()


@pytest.fixture
def holders():
    """Starts holders: holders.c(app) for the C library, holders.py(app) for this package.
    Every one still running at the end of the test is killed."""
    started = []

    class Start:
        @staticmethod
        def c(app="c-holder"):
            holder = Holder([os.path.join(BIN, "editlock_helper")])
            assert holder.rc(f"init {app}") == 0
            started.append(holder)
            return holder

        @staticmethod
        def py(app="py-holder"):
            holder = Holder([sys.executable, os.path.join(HERE, "python_holder.py"), app],
                            env=python_env())
            started.append(holder)
            return holder

    yield Start
    for holder in started:
        holder.kill()
        holder.process.stdin.close()
        holder.process.stdout.close()


@pytest.fixture
def open_tmp():
    """A fresh directory that every user may enter and read but only root may write, for
    tests whose subject runs as nobody (pytest's own directories are root's alone)."""
    path = tempfile.mkdtemp(prefix="tev-python-test-")
    os.chmod(path, 0o755)
    yield pathlib.Path(path)
    shutil.rmtree(path)


_any_user_copy = None


def _for_any_user():
    """The package and the library under test, copied once into a directory every user may
    read: the source and build trees may lie below one that only root may enter."""
    global _any_user_copy
    if _any_user_copy is None:
        root = tempfile.mkdtemp(prefix="tev-python-any-user-")
        atexit.register(shutil.rmtree, root, True)
        shutil.copytree(os.path.join(PYTHON_SOURCE, "tev"), os.path.join(root, "tev"))
        library = os.environ.get("TEV_LIBRARY", "")
        copied = os.path.join(root, os.path.basename(library)) if library else ""
        if library:
            shutil.copy2(library, copied)
        for directory, _, files in os.walk(root):
            os.chmod(directory, 0o755)
            for name in files:
                os.chmod(os.path.join(directory, name), 0o644)
        _any_user_copy = (root, copied)
    return _any_user_copy


def as_nobody(script, *args):
    """Runs a Python script as the unprivileged user nobody, with the package and library
    copied where nobody may read them; its completed process."""
    root, library = _for_any_user()
    env = python_env(PYTHONPATH=root)
    if library:
        env["TEV_LIBRARY"] = library
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           sys.executable, "-c", script, *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=120)


def stake(path):
    return os.fspath(path) + ".orvlck"


def wait_child(pid, seconds=120):
    """The child's exit status, waited for through a pidfd so that the wait is bounded."""
    fd = os.pidfd_open(pid)
    try:
        ready, _, _ = select.select([fd], [], [], seconds)
    finally:
        os.close(fd)
    if not ready:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail(f"child {pid} did not end within {seconds} s")
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
