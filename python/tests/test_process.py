# SPDX-License-Identifier: MIT
"""What the package does across fork, and that calls into the library leave the GIL free."""
import os
import select
import signal
import socket
import subprocess
import sys
import textwrap

import pytest

import tev
from conftest import BIN, python_env, stake, wait_child


def test_a_forked_child_holds_nothing(tmp_path):
    path = tmp_path / "plan.dat"
    lock = tev.EditLock(path)
    with lock, tev.EditLock(path):
        child = os.fork()
        if child == 0:
            status = 9
            try:
                status = 2 if lock.is_locked or tev.held_count(path) else 3
                tev.EditLock(path).acquire()
            except tev.AlreadyLocked as refused:
                status = 0 if refused.owner.pid == os.getppid() else 4
            finally:
                os._exit(status)
        assert wait_child(child) == 0
        assert tev.held_count(path) == 2
        lock.confirm()
    assert not os.path.exists(stake(path))


@pytest.mark.parametrize("leave", ["normally", "by an exception"])
def test_a_with_block_that_ends_in_the_child_does_not_raise(tmp_path, leave):
    """The block began in the parent; in the child it ends with nothing to release, and an
    exception of the child's own is what reaches the child. The parent's lock stays."""
    path = tmp_path / "plan.dat"
    lock = tev.EditLock(path)
    child = -1
    try:
        with lock:
            child = os.fork()
            if child > 0:
                assert wait_child(child) == 0
                lock.confirm()
            elif leave != "normally":
                raise KeyError("the child's own")
    except KeyError:
        if child == 0:
            os._exit(0 if not lock.is_locked else 5)
        raise
    except BaseException:
        if child == 0:
            os._exit(6)
        raise
    if child == 0:
        os._exit(0 if not lock.is_locked else 5)
    assert not os.path.exists(stake(path))


FORK_WITHOUT_DAEMON = textwrap.dedent("""
    import os, sys, tev
    held = tev.EditLock(sys.argv[1])
    held.acquire()                      # initialised while a daemon answers
    print("initialised", flush=True)
    sys.stdin.readline()                # comes once nothing answers on the daemon port
    child = os.fork()
    if child == 0:
        try:
            with tev.EditLock(sys.argv[2]):   # the child's first call initialises again
                pass
            os._exit(0)
        except BaseException as e:
            print("child:", repr(e), flush=True)
            os._exit(1)
    print("status", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]), flush=True)
""")


def test_a_forked_child_with_no_daemon_answering_returns_from_its_first_call(tmp_path):
    """The parent initialised while a daemon answered on its port; by the fork nothing does,
    so the child's initialisation launches a daemon, which the test then ends."""
    stand_in = socket.create_server(("127.0.0.1", 0))
    port = stand_in.getsockname()[1]
    run = subprocess.Popen([sys.executable, "-c", FORK_WITHOUT_DAEMON, str(tmp_path / "a"),
                            str(tmp_path / "b")], env=python_env(TEV_PORTNUM=str(port)),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                           start_new_session=True)
    try:
        assert run.stdout.readline().strip() == "initialised"
        stand_in.close()
        run.stdin.write("go\n")
        run.stdin.flush()
        out, _ = run.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        # The process group is the run's own: the hung child goes with its parent.
        os.killpg(run.pid, signal.SIGKILL)
        out, _ = run.communicate()
        pytest.fail(f"the forked child's first call did not return: {out}")
    finally:
        stand_in.close()
        stop_daemon_on(port)
    assert "status 0" in out, out


def stop_daemon_on(port):
    """Ends, by process id, the daemon the child launched on the test's own port, and waits
    (bounded) until it has gone."""
    listing = subprocess.run(["ss", "-Hltnp", f"sport = :{port}"], capture_output=True,
                             text=True).stdout
    for part in listing.split("pid=")[1:]:
        pid = int(part.split(",")[0])
        try:
            if os.readlink(f"/proc/{pid}/exe") != os.path.realpath(os.path.join(BIN, "tevbd")):
                continue
            fd = os.pidfd_open(pid)
        except OSError:  # it has ended meanwhile
            continue
        os.kill(pid, signal.SIGTERM)
        if not select.select([fd], [], [], 60)[0]:
            os.kill(pid, signal.SIGKILL)
        os.close(fd)


GIL_CHECK = textwrap.dedent("""
    import sys, threading, tev
    from ctypes import byref, c_void_p
    def ask():
        slot = c_void_p()
        tev._library.lib.tevDaemonCheck(b"127.0.0.1", byref(slot))
        tev._library.take_text(slot)
    asking = threading.Thread(target=ask)
    asking.start()
    sys.stdin.readline()                # comes once the daemon's stand-in has the connection
    print("free" if asking.is_alive() else "held", flush=True)
    asking.join()
""")


def test_a_call_that_waits_for_a_daemon_leaves_other_threads_running():
    """A thread waits in the library for a daemon's greeting that comes only when the main
    thread has answered a line: were the GIL held during the call, the main thread could
    answer only after the call had given up."""
    with socket.create_server(("127.0.0.1", 0)) as silent:
        port = silent.getsockname()[1]
        run = subprocess.Popen([sys.executable, "-c", GIL_CHECK],
                               env=python_env(TEV_PORTNUM=str(port), TEV_NO_DAEMON="1"),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            silent.settimeout(120)
            connection, _ = silent.accept()
            run.stdin.write("go\n")
            run.stdin.flush()
            answer = run.stdout.readline().strip()
            connection.close()
            run.wait(120)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
    assert answer == "free"


@pytest.mark.parametrize("named", ["/nonexistent/libtev.so.1", "/etc/hostname"])
def test_a_library_that_cannot_be_loaded_is_named_at_import(named):
    done = subprocess.run([sys.executable, "-c", "import tev"], capture_output=True, text=True,
                          env=python_env(TEV_LIBRARY=named), timeout=120)
    assert done.returncode != 0
    assert f"ImportError: tev: cannot load the library TEV_LIBRARY names ({named})" in done.stderr
