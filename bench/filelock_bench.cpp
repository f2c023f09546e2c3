// What the library adds to a whole-file lock: tevGetWriteLock_fd + tevReleaseWriteLock_fd
// against the bare open-file-description lock and unlock they stand on, on the same file in the
// same run. After the usual table it prints the ratio of the two times per pair.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tev/tev.h"

namespace {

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

bool ofd(int fd, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void BM_BareOfdLockUnlock(benchmark::State& state) {
  int fd = scratch->fd();
  for (auto _ : state) {
    if (!ofd(fd, F_WRLCK) || !ofd(fd, F_UNLCK)) {
      state.SkipWithError("fcntl failed");
      break;
    }
  }
}
BENCHMARK(BM_BareOfdLockUnlock);

// Prints the usual table and keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        nanoseconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  void printRatio() const {
    auto tev = nanoseconds_.find("BM_TevWriteLockRelease");
    auto bare = nanoseconds_.find("BM_BareOfdLockUnlock");
    if (tev == nanoseconds_.end() || bare == nanoseconds_.end() || bare->second <= 0) return;
    std::printf("tev lock+release / bare F_OFD_SETLK lock+unlock: %.2f (%.0f ns against %.0f ns)\n",
                tev->second / bare->second, tev->second, bare->second);
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ScratchFile file;
  scratch = &file;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio();
  benchmark::Shutdown();
  return 0;
}
