# SPDX-License-Identifier: MIT
"""Takes a whole-file lock the way Python programs do, never waiting.

    python_lock.py FAMILY MODE PATH [hold]

FAMILY is flock (fcntl.flock: the flock(2) family) or lockf (fcntl.lockf: POSIX record locks,
the fcntl family); MODE is sh or ex. PATH must exist. Exits 0 when the lock was had and 1 when
another open file holds a conflicting one. With hold, it prints "held" once it has the lock and
keeps it until a line arrives on its standard input (or the input ends).
"""
import errno
import fcntl
import sys


def main():
    family, mode, path = sys.argv[1:4]
    hold = sys.argv[4:] == ["hold"]
    call = {"flock": fcntl.flock, "lockf": fcntl.lockf}[family]
    operation = {"sh": fcntl.LOCK_SH, "ex": fcntl.LOCK_EX}[mode]
    with open(path, "r+b") as f:
        try:
            call(f, operation | fcntl.LOCK_NB)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EACCES):
                return 1
            raise
        if hold:
            print("held", flush=True)
            sys.stdin.readline()
    return 0


if __name__ == "__main__":
    sys.exit(main())
