// SPDX-License-Identifier: MIT
// What the library adds to a whole-file lock: tevGetWriteLock_fd + tevReleaseWriteLock_fd
// against the bare calls they stand on (flock(2) and the open-file-description lock, each taken
// and released), on the same file in the same run. After the usual table it prints the ratio of
// the two times per pair, and the ratio to the open-file-description lock alone.
#include <fcntl.h>
#include <sys/file.h>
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

// One scratch file for the whole run, removed at the end.
class ScratchFile {
 public:
  ScratchFile() {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base != nullptr ? base : "/tmp") + "/tev-bench-XXXXXX";
    fd_ = ::mkstemp(&path_[0]);
    if (fd_ < 0) {
      std::perror("mkstemp");
      std::exit(1);
    }
  }
  ~ScratchFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

ScratchFile* scratch = nullptr;

void BM_TevWriteLockRelease(benchmark::State& state) {
  int fd = scratch->fd();
  char* err = nullptr;
  if (tevInit("filelock bench", 0, &err) != TEV_OK) state.SkipWithError("tevInit failed");
  for (auto _ : state) {
    if (tevGetWriteLock_fd(fd, &err) != TEV_OK || tevReleaseWriteLock_fd(fd, &err) != TEV_OK) {
      state.SkipWithError("lock call failed");
      break;
    }
  }
}
BENCHMARK(BM_TevWriteLockRelease);

void BM_BareOfdLockUnlock(benchmark::State& state) {
  int fd = scratch->fd();
  for (auto _ : state) {
    if (!ofdLock(fd, F_WRLCK) || !ofdLock(fd, F_UNLCK)) {
      state.SkipWithError("fcntl failed");
      break;
    }
  }
}
BENCHMARK(BM_BareOfdLockUnlock);

void BM_BareFlockAndOfd(benchmark::State& state) {
  int fd = scratch->fd();
  for (auto _ : state) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !ofdLock(fd, F_WRLCK) || !ofdLock(fd, F_UNLCK) ||
        ::flock(fd, LOCK_UN) != 0) {
      state.SkipWithError("flock or fcntl failed");
      break;
    }
  }
}
BENCHMARK(BM_BareFlockAndOfd);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tevbench::keepDaemonLaunchAway();
  ScratchFile file;
  scratch = &file;
  tevbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("tev lock+release / bare flock + F_OFD_SETLK lock+unlock",
                      "BM_TevWriteLockRelease", "BM_BareFlockAndOfd");
  reporter.printRatio("tev lock+release / bare F_OFD_SETLK lock+unlock alone",
                      "BM_TevWriteLockRelease", "BM_BareOfdLockUnlock");
  benchmark::Shutdown();
  return 0;
}
