# SPDX-License-Identifier: MIT
"""A process that holds Edit Locks through the tev package for the tests, one command a line:

    get PATH [REASON]   EditLock(PATH, REASON).acquire()   -> "rc 0", or "rc CODE TEXT"
    release PATH        release of that lock                -> "rc 0", or "rc CODE TEXT"
    pid                                                    -> "pid N"

It says "ready" first. At the end of its input it exits normally.
"""
import os
import sys

import tev


def main():
    tev.init(sys.argv[1] if len(sys.argv) > 1 else "python holder")
    locks = {}
    print("ready", flush=True)
    for line in sys.stdin:
        command, _, rest = line.rstrip("\n").partition(" ")
        try:
            if command == "get":
                path, _, reason = rest.partition(" ")
                lock = locks.setdefault(path, tev.EditLock(path, reason or None))
                lock.acquire()
                print("rc 0", flush=True)
            elif command == "release":
                locks.pop(rest).release()
                print("rc 0", flush=True)
            elif command == "pid":
                print(f"pid {os.getpid()}", flush=True)
            else:
                print(f"unknown {command}", flush=True)
        except tev.Error as e:
            print(f"rc {e.code} {e}", flush=True)


if __name__ == "__main__":
    main()
