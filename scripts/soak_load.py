#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Load for tevbd in scripts/soak.sh: concurrent ProcAlive questions with garbage peers mixed in.

Usage: soak_load.py --port PORT --seconds S [--clients N] [--max-questions Q] [--max-garbage G]

N client threads (default 8) ask until S seconds have passed or Q questions (default 200000) have
been asked. About one connection in ten is a garbage peer instead, G of them at most (default
2000), of five kinds: an oversized frame, a silent peer (at most four at a time, each for at most
3 s), random bytes, half a frame, a well-formed frame of nonsense. Every socket waits 10 s at
most. Asks about its own process (must be "Alive") and about processes that have ended (must be
"NotAlive", unless the id has been taken again meanwhile), both with the creation time 17, which
the daemon does not compare.

Prints one line of counts. Exit status 0 when every answer was right and at least one question
was answered; 1 otherwise.
"""
import argparse
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

TIMEOUT = 10.0
GARBAGE_KINDS = ("oversized", "silent", "random", "half", "nonsense")


def frame(text):
    data = text.encode()
    return struct.pack(">I", len(data)) + data


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    head = recv_exactly(sock, 4)
    if head is None:
        return None
    (length,) = struct.unpack(">I", head)
    if length > 65536:
        raise ValueError("a frame of %d bytes from the daemon" % length)
    body = recv_exactly(sock, length)
    return None if body is None else body.decode(errors="replace")


def wait_for_close(sock, limit):
    """Reads until the daemon closes or the limit passes; True when it closed."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        sock.settimeout(max(0.05, end - time.monotonic()))
        try:
            if not sock.recv(4096):
                return True
        except socket.timeout:
            return False
        except OSError:
            return True
    return False


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    sock.settimeout(TIMEOUT)
    return sock


def ended_pids(count):
    """Process ids of processes that have ended (and been reaped)."""
    pids = []
    for _ in range(count):
        child = subprocess.Popen(["true"])
        child.wait()
        pids.append(child.pid)
    return pids


class Load:
    def __init__(self, args):
        self.args = args
        self.deadline = time.monotonic() + args.seconds
        self.lock = threading.Lock()
        self.silent = threading.BoundedSemaphore(4)
        self.dead = ended_pids(16)
        self.counts = {"asked": 0, "alive": 0, "not_alive": 0, "unanswered": 0, "wrong": 0,
                       "reused_pid": 0}
        for kind in GARBAGE_KINDS:
            self.counts[kind] = 0
        self.closed_by_daemon = 0
        self.garbage = 0
        self.wrong = []

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] += n

    def take_question(self):
        with self.lock:
            if self.counts["asked"] >= self.args.max_questions:
                return False
            self.counts["asked"] += 1
            return True

    def take_garbage(self):
        with self.lock:
            if self.garbage >= self.args.max_garbage:
                return False
            self.garbage += 1
            return True

    def question(self, rng):
        ask_self = rng.random() < 0.5
        pid = os.getpid() if ask_self else rng.choice(self.dead)
        try:
            with connect(self.args.port) as sock:
                if read_frame(sock) != "TevBoolVersion 1":
                    self.add("unanswered")
                    return
                sock.sendall(frame("ProcAlive %d 17" % pid))
                reply = read_frame(sock)
        except (OSError, ValueError):
            self.add("unanswered")
            return
        if reply is None:
            self.add("unanswered")
        elif reply == "Alive" and not ask_self and self.exists(pid):
            self.add("reused_pid")
        elif reply == ("Alive" if ask_self else "NotAlive"):
            self.add("alive" if ask_self else "not_alive")
        else:
            self.add("wrong")
            with self.lock:
                self.wrong.append("pid %d: %r" % (pid, reply))

    @staticmethod
    def exists(pid):
        try:
            os.kill(pid, 0)
            return True
        except ProcessLookupError:
            return False
        except PermissionError:
            return True

    def garbage_peer(self, rng):
        kind = rng.choice(GARBAGE_KINDS)
        if kind == "silent" and not self.silent.acquire(blocking=False):
            kind = "random"
        try:
            with connect(self.args.port) as sock:
                if kind == "silent":
                    closed = wait_for_close(sock, rng.uniform(0.1, 3.0))
                elif kind == "oversized":
                    sock.sendall(struct.pack(">I", rng.choice((4097, 1 << 20, 0xFFFFFFFF))) +
                                 b"x" * rng.randint(0, 512))
                    closed = wait_for_close(sock, TIMEOUT)
                elif kind == "random":
                    sock.sendall(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 300))))
                    closed = wait_for_close(sock, rng.uniform(0.0, 1.0))
                elif kind == "half":
                    sock.sendall(struct.pack(">I", 40) + b"ProcAlive 1")
                    closed = wait_for_close(sock, rng.uniform(0.0, 1.0))
                else:
                    # '#' first: no request keyword, so that no junk ever stops the daemon.
                    junk = "".join(chr(rng.randint(32, 126)) for _ in range(rng.randint(0, 80)))
                    sock.sendall(frame("#" + junk))
                    closed = wait_for_close(sock, TIMEOUT)
            self.add(kind)
            if closed:
                with self.lock:
                    self.closed_by_daemon += 1
        except OSError:
            self.add(kind)
        finally:
            if kind == "silent":
                self.silent.release()

    def client(self, seed):
        rng = random.Random(seed)
        while time.monotonic() < self.deadline:
            if rng.random() < 0.1 and self.take_garbage():
                self.garbage_peer(rng)
            elif self.take_question():
                self.question(rng)
            else:
                return

    def run(self):
        threads = [threading.Thread(target=self.client, args=(self.args.seed + i,))
                   for i in range(self.args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        c = self.counts
        print("load: %d questions: %d Alive (own process), %d NotAlive (ended), %d unanswered, "
              "%d wrong, %d ids taken again; garbage peers: %s (%d closed by the daemon)"
              % (c["asked"], c["alive"], c["not_alive"], c["unanswered"], c["wrong"],
                 c["reused_pid"], ", ".join("%d %s" % (c[k], k) for k in GARBAGE_KINDS),
                 self.closed_by_daemon))
        for line in self.wrong[:10]:
            print("load: wrong answer: " + line)
        return 0 if c["wrong"] == 0 and c["alive"] + c["not_alive"] > 0 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--max-questions", type=int, default=200000)
    parser.add_argument("--max-garbage", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    if not 0 < args.seconds <= 86400 or not 1 <= args.clients <= 64:
        parser.error("--seconds must be 0 to 86400 and --clients 1 to 64")
    print("load: seed %d, %d clients, %.0f s" % (args.seed, args.clients, args.seconds))
    sys.stdout.flush()
    sys.exit(Load(args).run())


if __name__ == "__main__":
    main()
