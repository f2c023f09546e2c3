// SPDX-License-Identifier: MIT
// What an uncontended Edit Lock costs: tevGetEditLock + tevReleaseEditLock on a free path,
// against two floors measured in the same run on the same directory:
//  - the hand-made floor: the system calls a lock file needs at the least, made by hand (create
//    exclusively, lock, write the same bytes, check the path, close, remove);
//  - the same-calls floor: by hand, exactly the calls the library makes, in its order, so that
//    the ratio to it is what the library's own code costs.
// After the usual table it prints the ratios (of the medians with --benchmark_repetitions=N).
//
// It also measures the refusal path: a get on a path another live process holds (a child of the
// bench), which reads the holder from the Lock-Stake file without a lock and finds the holder's
// liveness lock on it, against the same by hand (open, read, one F_OFD_GETLK on the liveness
// range, close). Before the liveness range the refusal asked the process table instead
// (kill(pid, 0) and one read of /proc/PID/stat).
//
// Each floor is measured right after the tev call it is the floor of, in every repetition
// (scripts/bench.sh runs one repetition per process, in turn), so that both meet the same load.
//
// Where the time goes (perf, ext4): about 80% in the kernel, most of the rest in the system call
// wrappers, a few percent in the library's own code. The hand-made floor lacks what the library
// must do besides: a directory opened once per call (so that no call is split across two
// directories), the look at the locked file, the look for a Lock-Stake file before making one, a
// new file that nobody sees half-written (unnamed, linked into place), the holder's liveness
// lock, and under the exclusive lock before the removal the identity check and the read again.
// A get keeps its file open, so the release opens nothing but the directory. Timed one by one
// on ext4, those calls alone cost about 1.45 times the hand-made floor's in the kernel (the
// link of the unnamed file is the largest part, a few microseconds), so the same-calls floor
// is the bound the library's own code can come down to.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/bench_support.h"
#include "tev/tev.h"

namespace {

using tevbench::ofdLock;

// The ranges the library locks on a Lock-Stake file (src/editlock/stake_ranges.h).
constexpr off_t kLivenessStart = off_t{1} << 62;

bool stakeLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_len = kLivenessStart;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool livenessLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLivenessStart;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Whether another open file holds exactly the liveness range.
bool livenessHeld(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLivenessStart;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK &&
         fl.l_start == kLivenessStart && fl.l_len == 1;
}

std::string directory;
std::string lockedPath;
std::string stakePath;
std::string stakeText;  // the bytes the library writes for this process
std::string heldPath;   // held by the child below for the whole run
std::string heldStakePath;
pid_t holder = -1;
int holderGate = -1;

bool samePath(int fd) {
  struct stat onPath, written;
  return ::stat(stakePath.c_str(), &onPath) == 0 && ::fstat(fd, &written) == 0 &&
         onPath.st_dev == written.st_dev && onPath.st_ino == written.st_ino;
}

void BM_TevEditLockCycle(benchmark::State& state) {
  for (auto _ : state) {
    if (tevGetEditLock(lockedPath.c_str(), "bench", nullptr) != TEV_OK ||
        tevReleaseEditLock(lockedPath.c_str(), nullptr) != TEV_OK) {
      state.SkipWithError("an Edit Lock call failed");
      break;
    }
  }
}
BENCHMARK(BM_TevEditLockCycle);

void BM_HandMadeFloor(benchmark::State& state) {
  for (auto _ : state) {
    int fd = ::open(stakePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && ofdLock(fd, F_WRLCK) &&
              ::write(fd, stakeText.data(), stakeText.size()) ==
                  static_cast<ssize_t>(stakeText.size()) &&
              samePath(fd);
    if (fd >= 0) ::close(fd);
    if (!ok || ::unlink(stakePath.c_str()) != 0) {
      state.SkipWithError("a system call failed");
      break;
    }
  }
}
BENCHMARK(BM_HandMadeFloor);

// The library's calls, by hand: the directory opened, the look at the locked file, the failed
// open, an unnamed file with the liveness range locked shared (nobody can open it yet: no stake
// lock), written, the look at the Lock-Stake name right before the link, linked, kept open and
// moved to a descriptor at 1024 or above; then the release: the directory and the look again,
// the kept file's exclusive lock (beside its liveness lock), the identity check (the name; the
// kept file's identity is known), the read again, the removal.
void BM_SameCallsFloor(benchmark::State& state) {
  std::vector<char> buffer(stakeText.size() + 1);
  const std::string name = lockedPath.substr(directory.size() + 1);
  const std::string stakeName = name + ".orvlck";
  for (auto _ : state) {
    struct stat st, onPath, kept;
    int dir = ::open(directory.c_str(), O_RDONLY | O_CLOEXEC | O_PATH | O_DIRECTORY);
    ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    ::openat(dir, stakeName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    int fd = ::openat(dir, ".", O_RDWR | O_CLOEXEC | O_TMPFILE, 0666);
    bool ok = fd >= 0 && livenessLock(fd, F_RDLCK) &&
              ::write(fd, stakeText.data(), stakeText.size()) ==
                  static_cast<ssize_t>(stakeText.size()) &&
              ::fstatat(dir, stakeName.c_str(), &onPath, AT_SYMLINK_NOFOLLOW) != 0 &&
              ::linkat(fd, "", dir, stakeName.c_str(), AT_EMPTY_PATH) == 0 &&
              ::fstat(fd, &kept) == 0;
    struct rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 1024);
    if (high >= 0) {
      ::close(fd);
      fd = high;
    }
    ::close(dir);
    dir = ::open(directory.c_str(), O_RDONLY | O_CLOEXEC | O_PATH | O_DIRECTORY);
    ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    ok = ok && stakeLock(fd, F_WRLCK) &&
         ::fstatat(dir, stakeName.c_str(), &onPath, AT_SYMLINK_NOFOLLOW) == 0 &&
         onPath.st_ino == kept.st_ino &&
         ::pread(fd, buffer.data(), buffer.size(), 0) > 0 &&
         ::unlinkat(dir, stakeName.c_str(), 0) == 0;
    if (fd >= 0) ::close(fd);
    ::close(dir);
    if (!ok) {
      state.SkipWithError("a system call failed");
      break;
    }
  }
}
BENCHMARK(BM_SameCallsFloor);

void BM_TevGetHeldLock(benchmark::State& state) {
  for (auto _ : state) {
    if (tevGetEditLock(heldPath.c_str(), "bench", nullptr) != TEV_ALREADY_LOCKED) {
      state.SkipWithError("the held lock was not refused");
      break;
    }
  }
}
BENCHMARK(BM_TevGetHeldLock);

// The refusal by hand: read the holder's stake without a lock, then find the holder's lock on
// the liveness range.
void BM_HeldLockFloor(benchmark::State& state) {
  std::vector<char> buffer(stakeText.size() + 8192);
  for (auto _ : state) {
    int fd = ::open(heldStakePath.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    bool ok = fd >= 0 && ::pread(fd, buffer.data(), buffer.size(), 0) > 0 && livenessHeld(fd);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("a system call failed");
      break;
    }
  }
}
BENCHMARK(BM_HeldLockFloor);

// A child that takes the lock on heldPath and keeps it until the bench closes its end of the
// pipe; started before this process initialises the library.
bool startHolder() {
  int ready[2], gate[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(gate, O_CLOEXEC) != 0) return false;
  holder = ::fork();
  if (holder < 0) return false;
  if (holder == 0) {
    ::close(ready[0]);
    ::close(gate[1]);
    char ok = tevInit("editlock bench holder", 0, nullptr) == TEV_OK &&
                      tevGetEditLock(heldPath.c_str(), "held for the bench", nullptr) == TEV_OK
                  ? 'y'
                  : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    char byte;
    while (::read(gate[0], &byte, 1) > 0) {
    }
    tevReleaseEditLock(heldPath.c_str(), nullptr);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(gate[0]);
  char ok = 'n';
  bool got = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
  ::close(ready[0]);
  holderGate = gate[1];
  return got;
}

void stopHolder() {
  if (holder <= 0) return;
  ::close(holderGate);
  int status = 0;
  ::waitpid(holder, &status, 0);
  holder = -1;
}

// The bytes the library writes for this process, read from a lock taken once.
bool prepare() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/tev-editlock-bench-XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) return false;
  directory = pattern;
  lockedPath = directory + "/plan.dat";
  stakePath = lockedPath + ".orvlck";
  heldPath = directory + "/held.dat";
  heldStakePath = heldPath + ".orvlck";
  if (!startHolder()) return false;
  if (tevInit("editlock bench", 0, nullptr) != TEV_OK ||
      tevGetEditLock(lockedPath.c_str(), "bench", nullptr) != TEV_OK) {
    return false;
  }
  FILE* f = std::fopen(stakePath.c_str(), "rb");
  if (f == nullptr) return false;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) stakeText.append(chunk, n);
  std::fclose(f);
  return tevReleaseEditLock(lockedPath.c_str(), nullptr) == TEV_OK;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tevbench::keepDaemonLaunchAway();
  if (!prepare()) {
    std::fprintf(stderr, "editlock_bench: cannot take a first lock in %s\n", directory.c_str());
    stopHolder();
    return 1;
  }
  tevbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio(
      "Edit Lock get+release / hand-made floor (create, lock, write, check, remove)",
      "BM_TevEditLockCycle", "BM_HandMadeFloor");
  reporter.printRatio("Edit Lock get+release / the same system calls made by hand",
                      "BM_TevEditLockCycle", "BM_SameCallsFloor");
  reporter.printRatio("get refused on a held lock / read the stake and probe the holder by hand",
                      "BM_TevGetHeldLock", "BM_HeldLockFloor");
  stopHolder();
  ::unlink(stakePath.c_str());
  ::unlink(heldStakePath.c_str());
  ::rmdir(directory.c_str());
  benchmark::Shutdown();
  return 0;
}
