// How fast the hierarchy walk lists every lock of a large tree, against the floor an
// administrator would reach by hand: `find DIR -name '*.orvlck'` plus reading each file found.
//
// The tree is built once, in a temporary directory that is removed at the end: 1,000
// directories of 100 files each, 10 of them Lock-Stake files, so 100,000 files and 10,000 locks.
// Both sides run warm, in the same process and the same run; the closing lines give each side's
// best time and their ratio.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "editlock/hierarchy.h"
#include "frame/init.h"
#include "support/bench_support.h"
#include "tev/tev.h"

namespace {

constexpr int kDirectories = 1000;
constexpr int kFilesPerDirectory = 100;
constexpr int kLocksPerDirectory = 10;
constexpr int kLocks = kDirectories * kLocksPerDirectory;

std::string treeRoot;
double bestWalkSeconds = std::numeric_limits<double>::max();
double bestFindSeconds = std::numeric_limits<double>::max();

std::string stakeText(const tevProcessId& owner, int n) {
  auto line = [](const char* key, const std::string& value) {
    char head[64];
    std::snprintf(head, sizeof head, "%-30s ", key);
    return head + value + "\r\n";
  };
  return "#\r\n# Edit Lock-Stake file. CAUTION: Please do not change.\r\n#\r\n"
         "# Information about current Edit Lock Owner.\r\n#\r\n" +
         line("LockStakeVersion", "1.1") + line("LoginName", "bench") +
         line("HostName", owner.hostName) + line("ProcessIdentifier", std::to_string(owner.pid)) +
         line("ProcessCreationTime_UTC", std::to_string(owner.creationTime)) +
         line("ProcessCreationTime_Readable", "some time") + line("AppIdentifier", "bench") +
         line("OSType", "linux") + line("ReasonForPlacingEditLock", "lock " + std::to_string(n)) +
         line("FilePathUsedToEditLock", "file" + std::to_string(n)) +
         line("TimeEditLocked", "lock time");
}

bool buildTree() {
  char pattern[] = "/tmp/tev-hier-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  treeRoot = pattern;
  char* text = nullptr;
  if (tevInit("bench", 0, &text) != TEV_OK) return false;
  const tevProcessId& self = *tev::selfOwner().process;
  for (int d = 0; d < kDirectories; ++d) {
    std::string dir = treeRoot + "/d" + std::to_string(d);
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      bool lock = f < kLocksPerDirectory;
      std::string name = dir + "/file" + std::to_string(f) + (lock ? ".orvlck" : ".dat");
      std::ofstream out(name, std::ios::binary);
      out << (lock ? stakeText(self, f) : std::string("data\n"));
      if (!out) return false;
    }
  }
  return true;
}

// Counts what the walk finds, printing nothing, as find's output is only read.
class CountingReport : public tev::editlock::WalkReport {
 public:
  void lockFound(const std::string&, const tevLockStake&) override { ++locks; }
  void malformedStake(const std::string&) override { ++problems; }
  void readFailed(const std::string&, const char*) override { ++problems; }
  void releaseFailed(const std::string&, const char*) override { ++problems; }
  void directoryFailed(const std::string&, const char*) override { ++problems; }
  int locks = 0;
  int problems = 0;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_WalkListsEveryLock(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    CountingReport report;
    char* text = nullptr;
    int rc = tev::editlock::walkDirHier(treeRoot.c_str(), 0, nullptr, report, nullptr, &text);
    bestWalkSeconds = std::min(bestWalkSeconds, secondsSince(start));
    if (rc != TEV_OK || report.locks != kLocks || report.problems != 0) {
      state.SkipWithError("the walk did not list every lock");
      break;
    }
  }
  state.counters["locks"] = kLocks;
}

void BM_FindAndReadEveryLock(benchmark::State& state) {
  const std::string command = "find '" + treeRoot + "' -name '*.orvlck'";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    FILE* found = ::popen(command.c_str(), "r");
    if (found == nullptr) {
      state.SkipWithError("find could not be run");
      break;
    }
    char line[4096];
    int files = 0;
    char buffer[4096];
    while (std::fgets(line, sizeof line, found) != nullptr) {
      line[std::strcspn(line, "\n")] = '\0';
      FILE* f = std::fopen(line, "r");
      if (f == nullptr) continue;
      while (std::fread(buffer, 1, sizeof buffer, f) > 0) {
      }
      std::fclose(f);
      ++files;
    }
    ::pclose(found);
    bestFindSeconds = std::min(bestFindSeconds, secondsSince(start));
    if (files != kLocks) {
      state.SkipWithError("find did not find every lock");
      break;
    }
  }
  state.counters["locks"] = kLocks;
}

BENCHMARK(BM_FindAndReadEveryLock)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WalkListsEveryLock)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tevbench::keepDaemonLaunchAway();
  if (!buildTree()) {
    std::fprintf(stderr, "could not build the tree under %s\n", treeRoot.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (bestWalkSeconds < std::numeric_limits<double>::max() &&
      bestFindSeconds < std::numeric_limits<double>::max()) {
    std::printf("\n%d files in %d directories, %d Lock-Stake files, best of 5:\n",
                kDirectories * kFilesPerDirectory, kDirectories, kLocks);
    std::printf("  find + read:  %8.1f ms\n", bestFindSeconds * 1e3);
    std::printf("  walk listing: %8.1f ms\n", bestWalkSeconds * 1e3);
    std::printf("  ratio walk / (find + read): %.2f\n", bestWalkSeconds / bestFindSeconds);
  }
  std::error_code ec;
  std::filesystem::remove_all(treeRoot, ec);
  return 0;
}
