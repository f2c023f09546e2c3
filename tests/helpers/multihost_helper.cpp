// SPDX-License-Identifier: MIT
// multihost_helper COMMAND ...: the library calls the multi-host suite makes on each test host.
//   whoami            the host name this process records as an Edit Lock owner
//   hold PATH         takes the Edit Lock on PATH, says "held PID" (or "refused RC TEXT"), then
//                     keeps it until the process is ended
//   try PATH          takes the Edit Lock on PATH once: "rc RC" and the text on failure, and on
//                     success the new owner; the lock is released when the helper exits
//   owner PATH        the current owner recorded for PATH: "owner HOST PID"
//   check HOST        tevDaemonCheck of HOST's daemon: "rc RC"
//   count PATH COUNTER SECONDS
//                     for SECONDS, takes the Edit Lock on PATH whenever it can and, while it holds
//                     it, adds one to the number in file COUNTER (read, a pause, written back);
//                     then says "increments N", and "unexpected RC TEXT" for a failure other than
//                     a refusal
// Results go to standard output, one line each; the exit status is 0 unless the command line
// is wrong, so that the suite judges every result itself.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "frame/init.h"
#include "tev/tev.h"

namespace {

void printFailure(int rc, char* text) {
  std::printf("rc %d\n", rc);
  if (text != nullptr) {
    std::string oneLine(text);
    for (char& c : oneLine) {
      if (c == '\n') c = ' ';
    }
    std::printf("text %s\n", oneLine.c_str());
    tevFree(text);
  }
}

int owner(const char* path) {
  char* err = nullptr;
  tevLockStake* chain = nullptr;
  int rc = tevGetEditLockDetails(path, &chain, &err);
  if (rc != TEV_OK) {
    printFailure(rc, err);
    return 0;
  }
  std::printf("owner %s %u\n", chain->owner->process->hostName, chain->owner->process->pid);
  tevFreeLockStake(chain);
  return 0;
}

int hold(const char* path) {
  char* err = nullptr;
  int rc = tevGetEditLock(path, "held for the multi-host suite", &err);
  if (rc != TEV_OK) {
    std::printf("refused ");
    printFailure(rc, err);
    return 0;
  }
  std::printf("held %u\n", static_cast<unsigned>(::getpid()));
  std::fflush(stdout);
  for (;;) ::pause();
}

int tryOnce(const char* path) {
  char* err = nullptr;
  int rc = tevGetEditLock(path, "taken by the multi-host suite", &err);
  if (rc != TEV_OK) {
    printFailure(rc, err);
    return 0;
  }
  std::printf("rc 0\n");
  return owner(path);
}

// The number in file COUNTER plus one, written back over it; false when the file cannot be read
// or written.
bool increment(const char* counter, std::mt19937& random) {
  int fd = ::open(counter, O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32] = {};
  ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  // A pause between the read and the write, so that a second writer inside the section would
  // lose an update.
  ::usleep(static_cast<useconds_t>(random() % 2000));
  std::string next = std::to_string(std::strtoull(text, nullptr, 10) + 1) + "\n";
  bool done = got >= 0 && ::pwrite(fd, next.data(), next.size(), 0) ==
                              static_cast<ssize_t>(next.size());
  return ::close(fd) == 0 && done;
}

int count(const char* path, const char* counter, const char* seconds) {
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  const time_t end = ::time(nullptr) + std::atoi(seconds);
  unsigned long increments = 0;
  while (::time(nullptr) < end) {
    char* err = nullptr;
    int rc = tevGetEditLock(path, "counting", &err);
    if (rc == TEV_OK) {
      if (increment(counter, random)) {
        ++increments;
      } else {
        std::printf("unexpected counter %s\n", std::strerror(errno));
      }
      rc = tevReleaseEditLock(path, &err);
    }
    if (rc != TEV_OK && rc != TEV_ALREADY_LOCKED) {
      std::printf("unexpected ");
      printFailure(rc, err);
      err = nullptr;
    }
    tevFree(err);
    // A refused caller comes back after a while instead of spinning.
    ::usleep(static_cast<useconds_t>(5000 + random() % 20000));
  }
  std::printf("increments %lu\n", increments);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string command = argc > 1 ? argv[1] : "";
  char* err = nullptr;
  if (command == "whoami" && argc == 2) {
    if (tevInit("multihost", 0, &err) != TEV_OK) return 1;
    std::printf("%s\n", tev::selfOwner().process->hostName);
    return 0;
  }
  if (command == "count" && argc == 5) {
    if (tevInit("multihost", 0, &err) != TEV_OK) {
      printFailure(TEV_FAILURE, err);
      return 0;
    }
    return count(argv[2], argv[3], argv[4]);
  }
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: multihost_helper whoami | hold|try|owner PATH | check HOST |"
                 " count PATH COUNTER SECONDS\n");
    return 2;
  }
  if (command == "check") {
    // The call first: an argument list would not have to read err after it.
    int rc = tevDaemonCheck(argv[2], &err);
    printFailure(rc, err);
    return 0;
  }
  if (tevInit("multihost", 0, &err) != TEV_OK) {
    printFailure(TEV_FAILURE, err);
    return 0;
  }
  if (command == "hold") return hold(argv[2]);
  if (command == "try") return tryOnce(argv[2]);
  if (command == "owner") return owner(argv[2]);
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
