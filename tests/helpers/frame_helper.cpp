// SPDX-License-Identifier: MIT
// A process whose first calls into tev the test chooses, so that what initialisation records, and
// what happens when memory runs out for real, can be seen from outside. Each mode prints
// "key=value" lines on standard output; the exit status is 0 unless the mode could not be run.
//
//   identity [APP]      tevInit(APP) (no tevInit when APP is absent, a lock call initialises
//                       instead), then the recorded owner and the process's start instant
//   hold [APP]          as identity, then "state=holding", then waits for a line on standard
//                       input before exiting
//   late APP            a lock call first, then tevInit(APP), then the identifier recorded
//   fork APP            tevInit(APP), then, with a second thread of its own running, a fork
//                       at once; the child initialises again and reports its pid and host as
//                       childPid and childHost (childState=hung when it gave no answer in a
//                       minute: it is then killed)
//   bad-handle-first    refused lock calls before any initialisation, then tevInit("named")
//   settings            tevInit, then the settings read from the environment
//   alloc-slot          the slot routines and a failing lock call while every allocation fails
//   alloc-init-sweep    tevInit("swept") with the k-th allocation failing, k = 0, 1, ... until
//                       it completes
//   alloc-init-appid    tevInit("first") failing for lack of memory, then tevInit(null) and
//                       tevInit("late")
//
// The alloc modes need libfailalloc_shim.so preloaded; without it they exit with status 2.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "frame/creation_time.h"
#include "frame/errors.h"
#include "frame/init.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "tev/tev.h"

namespace {

using FailAfter = void (*)(long);
using StopFailing = void (*)();
FailAfter failAfter = nullptr;
StopFailing stopFailing = nullptr;

bool findShim() {
  failAfter = reinterpret_cast<FailAfter>(::dlsym(RTLD_DEFAULT, "failAllocationsAfter"));
  stopFailing = reinterpret_cast<StopFailing>(::dlsym(RTLD_DEFAULT, "stopFailingAllocations"));
  return failAfter != nullptr && stopFailing != nullptr;
}

void print(const char* key, const std::string& value) {
  std::printf("%s=%s\n", key, value.c_str());
  std::fflush(stdout);
}

void print(const char* key, long long value) { print(key, std::to_string(value)); }

// What a slot holds after a call: nothing new, the shared text, or a text of its own.
std::string describeSlot(char* slot, char* before) {
  if (slot == before) return "unchanged";
  if (slot == outOfMemMsg) return "shared";
  std::string text = std::string("copy:") + slot;
  tevFree(slot);
  return text;
}

// Any lock call initialises the library with no identifier; releasing the unlocked file of this
// very program is harmless.
int initialiseThroughALockCall() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  int rc = tevReleaseReadLock_fd(fd, nullptr);
  ::close(fd);
  return rc;
}

int identity(int argc, char** argv, bool hold) {
  int rc = argc > 2 ? tevInit(argv[2], 0, nullptr) : initialiseThroughALockCall();
  print("rc", rc);
  if (rc != TEV_OK) return 1;
  const tevOwnerInfo& self = tev::selfOwner();
  tev::CreationTimes times = tevGetProcessCreationTimes(tev::platform::currentProcessId());
  print("pid", self.process->pid);
  print("startInstant", times.local);
  print("creationTime", self.process->creationTime);
  print("readable", self.creationTimeReadable);
  print("host", self.process->hostName);
  print("login", self.loginName);
  print("app", self.appIdentifier);
  print("os", self.osType);
  print("stakeVersion", self.stakeVersion);
  if (hold) {
    print("state", "holding");
    std::string line;
    std::getline(std::cin, line);
  }
  return 0;
}

int late(int argc, char** argv) {
  print("callRc", initialiseThroughALockCall());
  print("initRc", tevInit(argc > 2 ? argv[2] : nullptr, 0, nullptr));
  print("app", tev::selfOwner().appIdentifier);
  return 0;
}

// The child's answer: "PID HOST" on its one line.
std::string childAnswer(int fd) {
  std::string got;
  char buffer[512];
  struct pollfd ready = {fd, POLLIN, 0};
  // A child that hangs is reported, not waited for without end.
  while (::poll(&ready, 1, 60000) > 0) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

int forkAfterInit(int argc, char** argv) {
  int rc = tevInit(argc > 2 ? argv[2] : nullptr, 0, nullptr);
  print("rc", rc);
  if (rc != TEV_OK) return 1;
  // The process is multi-threaded at the fork, as most callers are: a thread of its own waits
  // for the end of the pipe it watches. The fork waits until it does: a thread still starting
  // up may hold a lock of the allocator (AddressSanitizer's is not made safe across fork).
  int stay[2];
  int ready[2];
  int report[2];
  if (::pipe(stay) != 0 || ::pipe(ready) != 0 || ::pipe(report) != 0) return 1;
  std::thread waiter([in = stay[0], out = ready[1]] {
    char byte = 'r';
    if (::write(out, &byte, 1) != 1) return;
    while (::read(in, &byte, 1) > 0) {
    }
  });
  char started;
  if (::read(ready[0], &started, 1) != 1) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(stay[1]);
    ::close(report[0]);
    int childRc = tevInit("child", 0, nullptr);
    std::string line = std::to_string(childRc == TEV_OK ? tev::selfOwner().process->pid : 0) +
                       " " + tev::selfOwner().process->hostName;
    ssize_t n = ::write(report[1], line.data(), line.size());
    ::_exit(childRc == TEV_OK && n == static_cast<ssize_t>(line.size()) ? 0 : 1);
  }
  ::close(stay[1]);
  waiter.join();
  if (pid < 0) return 1;
  ::close(report[1]);
  std::string got = childAnswer(report[0]);
  ::close(report[0]);
  int status = 0;
  if (got.empty() && ::waitpid(pid, &status, WNOHANG) == 0) {
    print("childState", "hung");
    ::kill(pid, SIGKILL);
  }
  ::waitpid(pid, &status, 0);
  print("host", tev::selfOwner().process->hostName);
  size_t space = got.find(' ');
  print("childPid", got.substr(0, space));
  print("childHost", space == std::string::npos ? "" : got.substr(space + 1));
  print("childStatus", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}

int badHandleFirst() {
  char* err = nullptr;
  int rc = tevGetReadLock_fd(-1, &err);
  print("rc", rc);
  print("slot", describeSlot(err, nullptr));
  err = nullptr;
  print("streamRc", tevGetWriteLock_FILE(nullptr, &err));
  print("streamSlot", describeSlot(err, nullptr));
  err = nullptr;
  print("initRc", tevInit("named", 0, &err));
  print("app", tev::selfOwner().appIdentifier);
  return 0;
}

int settings() {
  char* err = nullptr;
  if (tevInit(nullptr, 0, &err) != TEV_OK) return 1;
  const tev::Settings& s = tev::settings();
  print("lockHardLinks", s.lockHardLinks ? 1 : 0);
  print("peerTimeoutMs", static_cast<long long>(tev::peerTimeout().count()));
  if (!s.dontQueryHosts) {
    print("hosts", "null");
    return 0;
  }
  std::string names;
  for (const std::string& name : *s.dontQueryHosts) names += "[" + name + "]";
  print("hostCount", static_cast<long long>(s.dontQueryHosts->size()));
  print("hosts", names);
  return 0;
}

int allocSlot() {
  char sentinel[] = "earlier";
  char* slot = sentinel;
  failAfter(0);
  int rc = tevSetErrMsg(TEV_ALREADY_LOCKED, "File is already locked by some other process.", &slot);
  stopFailing();
  print("setErrMsgRc", rc);
  print("setErrMsgSlot", describeSlot(slot, sentinel));

  slot = sentinel;
  failAfter(0);
  errno = ENOENT;
  rc = tevSetErrnoMsg(TEV_FAILURE, &slot);
  stopFailing();
  print("setErrnoMsgRc", rc);
  print("setErrnoMsgSlot", describeSlot(slot, sentinel));

  slot = sentinel;
  failAfter(0);
  rc = tevSetSystemErrMsg(ENOENT, &slot);
  stopFailing();
  print("setSystemErrMsgRc", rc);
  print("setSystemErrMsgSlot", describeSlot(slot, sentinel));

  // A real call whose text cannot be copied: the descriptor is not open.
  if (tevInit("alloc", 0, nullptr) != TEV_OK) return 1;
  int closedFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(closedFd);
  slot = sentinel;
  failAfter(0);
  rc = tevGetWriteLock_fd(closedFd, &slot);
  int nullSlotRc = tevGetWriteLock_fd(closedFd, nullptr);
  errno = ENOENT;
  char buffer[256];
  NTGetLastErrorText(buffer, sizeof buffer);
  stopFailing();
  print("lockRc", rc);
  print("lockSlot", describeSlot(slot, sentinel));
  print("lockNullSlotRc", nullSlotRc);
  print("lastErrorText", buffer);
  return 0;
}

int allocInitSweep() {
  // glibc 2.36 dereferences a null pointer when the very first allocation of its name-service
  // set-up fails (nss_database_check_reload_and_get). That is the C library's fault, not the
  // one looked for here, so the set-up is done once before allocations start to fail.
  std::string host;
  tev::platform::hostName(&host);
  tev::platform::loginName();
  tev::platform::canonicalHostName(host, static_cast<int>(tev::peerTimeout().count()));
  for (long k = 0; k < 100000; ++k) {
    char* slot = nullptr;
    failAfter(k);
    int rc = tevInit("swept", 0, &slot);
    stopFailing();
    if (rc == TEV_OK) {
      print("failures", k);
      print("app", tev::selfOwner().appIdentifier);
      return 0;
    }
    // Only out-of-memory failures are expected; anything else is shown for the test to report.
    if (rc != TEV_NO_MEMORY || slot != outOfMemMsg) {
      print("unexpected", "k=" + std::to_string(k) + " rc=" + std::to_string(rc) +
                              " slot=" + describeSlot(slot, nullptr));
    }
  }
  return 1;
}

int allocInitAppId() {
  char* slot = nullptr;
  failAfter(0);
  int rc = tevInit("first", 0, &slot);
  stopFailing();
  print("firstRc", rc);
  print("firstSlot", describeSlot(slot, nullptr));
  slot = nullptr;
  print("secondRc", tevInit(nullptr, 1, &slot));
  print("thirdRc", tevInit("late", 0, &slot));
  print("app", tev::selfOwner().appIdentifier);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "identity") return identity(argc, argv, false);
  if (mode == "hold") return identity(argc, argv, true);
  if (mode == "late") return late(argc, argv);
  if (mode == "fork") return forkAfterInit(argc, argv);
  if (mode == "bad-handle-first") return badHandleFirst();
  if (mode == "settings") return settings();
  if (mode.rfind("alloc-", 0) == 0) {
    if (!findShim()) {
      std::fprintf(stderr, "frame_helper: libfailalloc_shim.so is not preloaded\n");
      return 2;
    }
    if (mode == "alloc-slot") return allocSlot();
    if (mode == "alloc-init-sweep") return allocInitSweep();
    if (mode == "alloc-init-appid") return allocInitAppId();
  }
  std::fprintf(stderr, "usage: frame_helper identity|hold|late|fork|bad-handle-first|settings|alloc-...\n");
  return 2;
}
