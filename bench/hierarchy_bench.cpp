// SPDX-License-Identifier: MIT
// How fast the hierarchy walk lists every lock of a large tree, against the floor of the same
// work by hand: a walk by directory descriptors (openat + fdopendir, never through a path) that
// opens each Lock-Stake file it meets, takes its shared lock, reads it and closes it.
//
// One tree per size, each built once in a temporary directory that is removed at the end:
// directories of 100 files each, 10 of them Lock-Stake files, so a tenth of the files are locks.
// The other files are empty, so that the largest tree costs inodes rather than blocks (a million
// files: about 400 MB, the Lock-Stake files' blocks). Both sides run warm, in the same process and
// the same run; the closing lines give each side's best time, its time per file (which must stay
// flat as the tree grows: the walk is linear) and their ratio.
//
//   hierarchy_bench [--files 10000,100000,1000000] [benchmark options]
//
// The default is 10,000 and 100,000 files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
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
#include <vector>

#include "editlock/hierarchy.h"
#include "frame/init.h"
#include "support/bench_support.h"
#include "tev/tev.h"

namespace {

constexpr int kFilesPerDirectory = 100;
constexpr int kLocksPerDirectory = 10;

struct Tree {
  int files = 0;
  std::string root;
  int directories() const { return files / kFilesPerDirectory; }
  int locks() const { return directories() * kLocksPerDirectory; }
  double bestWalkSeconds = std::numeric_limits<double>::max();
  double bestFloorSeconds = std::numeric_limits<double>::max();
};

std::string topDirectory;
std::vector<Tree> trees;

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

bool buildTree(Tree& tree) {
  tree.root = topDirectory + "/" + std::to_string(tree.files);
  if (::mkdir(tree.root.c_str(), 0755) != 0) return false;
  const tevProcessId& self = *tev::selfOwner().process;
  for (int d = 0; d < tree.directories(); ++d) {
    std::string dir = tree.root + "/d" + std::to_string(d);
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      bool lock = f < kLocksPerDirectory;
      std::string name = dir + "/file" + std::to_string(f) + (lock ? ".orvlck" : ".dat");
      std::ofstream out(name, std::ios::binary);
      if (lock) out << stakeText(self, f);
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

void BM_WalkListsEveryLock(benchmark::State& state, Tree* tree) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    CountingReport report;
    char* text = nullptr;
    int rc = tev::editlock::walkDirHier(tree->root.c_str(), 0, nullptr, report, nullptr, &text);
    tree->bestWalkSeconds = std::min(tree->bestWalkSeconds, secondsSince(start));
    if (rc != TEV_OK || report.locks != tree->locks() || report.problems != 0) {
      state.SkipWithError("the walk did not list every lock");
      break;
    }
  }
  state.counters["files"] = tree->files;
  state.counters["locks"] = tree->locks();
}

bool endsWithStakeSuffix(const char* name) {
  size_t n = std::strlen(name);
  return n >= 7 && std::strcmp(name + n - 7, ".orvlck") == 0;
}

// The floor: every directory opened through its parent's descriptor, every Lock-Stake file
// opened, read under its shared lock and closed (the close gives the lock up). Gives the count.
int lockingWalk(int dirFd, std::vector<char>& buffer) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return -1;
  }
  int found = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (endsWithStakeSuffix(name)) {
      int fd = ::openat(::dirfd(dir), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      if (tevbench::ofdLock(fd, F_RDLCK) && ::pread(fd, buffer.data(), buffer.size(), 0) > 0) {
        ++found;
      }
      ::close(fd);
    } else if (entry->d_type == DT_DIR) {
      int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int more = sub >= 0 ? lockingWalk(sub, buffer) : -1;
      if (more > 0) found += more;
    }
  }
  ::closedir(dir);
  return found;
}

void BM_LockingWalkFloor(benchmark::State& state, Tree* tree) {
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int top = ::open(tree->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int files = top >= 0 ? lockingWalk(top, buffer) : -1;
    tree->bestFloorSeconds = std::min(tree->bestFloorSeconds, secondsSince(start));
    if (files != tree->locks()) {
      state.SkipWithError("the locking walk did not read every lock");
      break;
    }
  }
  state.counters["files"] = tree->files;
  state.counters["locks"] = tree->locks();
}

// "--files 10000,100000": each a multiple of 100, at least 100, at most ten million.
bool parseSizes(int argc, char** argv) {
  std::string list = "10000,100000";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      list = argv[++i];
    } else if (arg.rfind("--files=", 0) == 0) {
      list = arg.substr(8);
    } else {
      return false;
    }
  }
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    char* end = nullptr;
    std::string word = list.substr(at, comma - at);
    long files = std::strtol(word.c_str(), &end, 10);
    if (word.empty() || *end != '\0' || files < 100 || files > 10000000 ||
        files % kFilesPerDirectory != 0) {
      return false;
    }
    Tree tree;
    tree.files = static_cast<int>(files);
    trees.push_back(tree);
    at = comma + 1;
  }
  return !trees.empty();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!parseSizes(argc, argv)) {
    std::fprintf(stderr,
                 "usage: hierarchy_bench [--files N,N,... (multiples of 100, default "
                 "10000,100000)] [benchmark options]\n");
    return 2;
  }
  tevbench::keepDaemonLaunchAway();
  const char* base = std::getenv("TMPDIR");
  topDirectory = std::string(base != nullptr ? base : "/tmp") + "/tev-hier-bench-XXXXXX";
  char* text = nullptr;
  if (::mkdtemp(&topDirectory[0]) == nullptr || tevInit("bench", 0, &text) != TEV_OK) {
    std::fprintf(stderr, "hierarchy_bench: cannot make %s or initialise\n", topDirectory.c_str());
    return 1;
  }
  bool built = true;
  for (Tree& tree : trees) {
    built = built && buildTree(tree);
    // The larger the tree, the fewer runs: each is already long.
    int iterations = tree.files > 100000 ? 2 : 5;
    std::string suffix = "/files:" + std::to_string(tree.files);
    benchmark::RegisterBenchmark(("BM_LockingWalkFloor" + suffix).c_str(), BM_LockingWalkFloor,
                                 &tree)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
    benchmark::RegisterBenchmark(("BM_WalkListsEveryLock" + suffix).c_str(),
                                 BM_WalkListsEveryLock, &tree)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
  }
  if (built) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    std::fprintf(stderr, "hierarchy_bench: could not build the trees under %s\n",
                 topDirectory.c_str());
  }
  benchmark::Shutdown();
  for (const Tree& tree : trees) {
    if (tree.bestWalkSeconds == std::numeric_limits<double>::max() ||
        tree.bestFloorSeconds == std::numeric_limits<double>::max()) {
      continue;
    }
    std::printf("\n%d files in %d directories, %d Lock-Stake files, best run:\n", tree.files,
                tree.directories(), tree.locks());
    std::printf("  locking walk by hand: %8.1f ms (%.2f us per file)\n",
                tree.bestFloorSeconds * 1e3, tree.bestFloorSeconds * 1e6 / tree.files);
    std::printf("  walk listing:         %8.1f ms (%.2f us per file)\n",
                tree.bestWalkSeconds * 1e3, tree.bestWalkSeconds * 1e6 / tree.files);
    std::printf("  ratio walk / locking walk by hand: %.2f\n",
                tree.bestWalkSeconds / tree.bestFloorSeconds);
  }
  std::error_code ec;
  std::filesystem::remove_all(topDirectory, ec);
  return built ? 0 : 1;
}
