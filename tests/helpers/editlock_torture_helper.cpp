// SPDX-License-Identifier: MIT
// One process of the torture test, until it is killed:
//
//   editlock_torture_helper holder ID SEED MAXREASON PATH...
//       takes the Edit Lock on a random path with GET_LOCK, logs "E ID PATHINDEX TIME" when it
//       has it and "L ID PATHINDEX TIME" just before it releases it (TIME: CLOCK_MONOTONIC in
//       nanoseconds, taken after the lock was granted and before the release began), each line
//       one write on descriptor 3, which is atomic on a pipe.
//   editlock_torture_helper admin ID SEED PATH...
//       runs RELEASE_IF_DEAD on the paths over and over.
//
// Anything that must never happen is logged as "X ID PATHINDEX CODE CALL: TEXT" (a malformed
// Lock-Stake file among it), CALL naming the request that failed. A process that outlives its parent stops by itself after
// TEV_TORTURE_SELF_LIMIT seconds.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "editlock/retry.h"
#include "editlock/engine.h"
#include "tev/tev.h"

namespace {

constexpr int kLogFd = 3;

int64_t monotonicNanos() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void log(const std::string& line) {
  std::string out = line + "\n";
  if (::write(kLogFd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::_Exit(9);
}

void logUnexpected(const std::string& id, size_t index, const char* call, int rc, char* err) {
  log("X " + id + " " + std::to_string(index) + " " + std::to_string(rc) + " " + call + ": " +
      (err != nullptr ? err : ""));
}

void dropText(char** err) {
  if (*err != nullptr && *err != tevGetOutOfMemMsg()) tevFree(*err);
  *err = nullptr;
}

// Sometimes a pause, to let the others in and to vary where a kill lands.
void pauseSome(std::mt19937_64& random, int maxMicros) {
  int micros = static_cast<int>(random() % static_cast<uint64_t>(maxMicros + 1));
  if (micros > maxMicros / 2) ::usleep(static_cast<useconds_t>(micros));
}

bool expectedRefusal(int rc) { return rc == TEV_ALREADY_LOCKED; }

void holder(const std::string& id, std::mt19937_64& random, size_t maxReason,
            const std::vector<std::string>& paths) {
  const char* backoff = std::getenv("TEV_TORTURE_BACKOFF_US");
  const int backoffMicros = backoff != nullptr ? std::atoi(backoff) : 1000;
  std::string reason;
  for (;;) {
    size_t index = random() % paths.size();
    const char* path = paths[index].c_str();
    // A long reason now and then makes the write long enough for a kill to land inside it.
    reason.assign(random() % 4 == 0 ? random() % (maxReason + 1) : random() % 64, 'r');
    char* err = nullptr;
    int rc = tevGetEditLock(path, reason.c_str(), &err);
    if (rc == TEV_OK) {
      log("E " + id + " " + std::to_string(index) + " " + std::to_string(monotonicNanos()));
      pauseSome(random, 200);
      log("L " + id + " " + std::to_string(index) + " " + std::to_string(monotonicNanos()));
      rc = tevReleaseEditLock(path, &err);
      // A release can meet readers for longer than it waits; the lock then stays this
      // process's until a later release or its death, which is no fault.
      if (rc != TEV_OK && !expectedRefusal(rc)) logUnexpected(id, index, "release", rc, err);
    } else if (!expectedRefusal(rc)) {
      logUnexpected(id, index, "get", rc, err);
    }
    dropText(&err);
    // A refused caller comes back after a while, as callers of a lock that never waits do;
    // retrying at once, a dozen of them always hold a shared lock between them, and no
    // exclusive lock (a take-over, a removal) can ever be had.
    pauseSome(random, rc == TEV_OK ? 100 : backoffMicros);
  }
}

void admin(const std::string& id, std::mt19937_64& random, const std::vector<std::string>& paths) {
  for (;;) {
    for (size_t index = 0; index < paths.size(); ++index) {
      char* err = nullptr;
      int rc = tev::editlock::runWithRetry(paths[index].c_str(), nullptr, TEV_RELEASE_IF_DEAD, 0,
                                           nullptr, nullptr, &err);
      if (rc != TEV_OK && !expectedRefusal(rc)) {
        logUnexpected(id, index, "release if dead", rc, err);
      }
      dropText(&err);
    }
    pauseSome(random, 500);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s holder ID SEED MAXREASON PATH... | admin ID SEED PATH...\n",
                 argv[0]);
    return 2;
  }
  const char* limit = std::getenv("TEV_TORTURE_SELF_LIMIT");
  ::alarm(limit != nullptr ? static_cast<unsigned>(std::atoi(limit)) : 600);
  std::string role = argv[1], id = argv[2];
  std::mt19937_64 random(std::strtoull(argv[3], nullptr, 10));
  if (tevInit(("torture " + role + " " + id).c_str(), 0, nullptr) != TEV_OK) return 3;
  if (role == "holder") {
    holder(id, random, std::strtoull(argv[4], nullptr, 10),
           std::vector<std::string>(argv + 5, argv + argc));
  } else {
    admin(id, random, std::vector<std::string>(argv + 4, argv + argc));
  }
  return 0;
}
