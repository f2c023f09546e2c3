// SPDX-License-Identifier: MIT
// Edit Locks under contention: 1, 4 and 16 processes each take and release a lock as fast as they
// can, for a fixed time, on paths of their own and all on one path. For each case it prints the
// cycles (get + release) per second of all processes together, the mean and the longest release,
// the releases that failed (the lock stayed), and the gets that were refused (on one path, every
// get that finds the lock held by another live process is refused at once and tried again).
//
// A release must never fail here: a process releases only what it holds, and the others only
// read. The uncontended row (1 process, own path) is the figure editlock_bench compares with its
// floors.
//
// The cases on one path also run the same protocol by hand, with the bare system calls: a get
// opens the Lock-Stake file and reads it without a lock, and is refused when the process it
// names exists (kill and one read of /proc/PID/stat); on a free path it writes an unnamed file
// and links it into place; the release takes the kept file's exclusive lock, checks that the
// name still names it and that its bytes are unchanged, and removes it. tev and the protocol by
// hand alternate, repetition by repetition, so that both meet the same load.
//
//   contention_bench [--seconds S] [--max-cycles N] [--processes 1,4,16] [--repetitions R]
//                    [--only tev|by-hand] [--json FILE]
//
// --only runs one side alone on one path (and tev's own paths only with tev), for a profiler.
// With --json, the same figures are also written to FILE, one object per case and repetition.
//
// Every case is bounded by time (S seconds, 2 unless told) and every process by a count of
// cycles (N, one million unless told); a process that outlives its time by more than five seconds
// is killed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/bench_support.h"
#include "tev/tev.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 2.0;
  long maxCycles = 1000000;
  std::vector<int> processes{1, 4, 16};
  int repetitions = 3;
  std::string json;
  // Which sides run on one path: both alternating, or one alone (to profile it).
  bool tev = true;
  bool byHand = true;
};

enum class Protocol { kTev, kByHand };

// What one process counted, sent to the parent as one fixed-size record. A release's own time
// is its wall time less the time its thread waited to run (the scheduler's run delay): on a
// machine with more runnable processes than processors a contender's release may be preempted
// for a whole time slice, which the protocol cannot help; what remains is its system calls,
// its waits for the lock and its pauses, and the time it slept in the kernel (a directory's
// lock held by a process that was preempted in turn). Its CPU time is its system calls alone.
struct Tally {
  long cycles = 0;
  long failedReleases = 0;
  long refusedGets = 0;
  long otherFailures = 0;
  double releaseNanoseconds = 0;
  double longestReleaseNanoseconds = 0;
  double ownReleaseNanoseconds = 0;
  double longestOwnReleaseNanoseconds = 0;
  double longestCpuReleaseNanoseconds = 0;
  double takeNanoseconds = 0;  // the gets that took the lock
};

// One timed call: its wall time, its own time and its CPU time, in nanoseconds.
struct Timing {
  double wall = 0;
  double own = 0;
  double cpu = 0;
};

// Wall time, the calling thread's CPU time and its run delay, read before and after a call. The
// run delay is the second figure of /proc/thread-self/schedstat, in nanoseconds; where the file
// cannot be read the own time is the wall time.
class Stopwatch {
 public:
  Stopwatch() : schedstat_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~Stopwatch() {
    if (schedstat_ >= 0) ::close(schedstat_);
  }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

  void start() {
    startDelay_ = runDelay();
    startCpu_ = cpuNanoseconds();
    start_ = Clock::now();
  }
  Timing stop() const {
    Timing t;
    t.wall = std::chrono::duration<double, std::nano>(Clock::now() - start_).count();
    t.cpu = cpuNanoseconds() - startCpu_;
    double waited = static_cast<double>(runDelay() - startDelay_);
    t.own = std::max(0.0, t.wall - waited);
    return t;
  }

 private:
  long long runDelay() const {
    char text[96];
    ssize_t n = schedstat_ >= 0 ? ::pread(schedstat_, text, sizeof text - 1, 0) : -1;
    if (n <= 0) return 0;
    text[n] = '\0';
    long long running = 0, waiting = 0;
    return std::sscanf(text, "%lld %lld", &running, &waiting) == 2 ? waiting : 0;
  }

  static double cpuNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
  }

  const int schedstat_;
  long long startDelay_ = 0;
  double startCpu_ = 0;
  Clock::time_point start_;
};

// Adds one taking get and its release to the tally.
void countCycle(Tally* tally, double takeNs, const Timing& release, bool released) {
  tally->takeNanoseconds += takeNs;
  tally->releaseNanoseconds += release.wall;
  tally->longestReleaseNanoseconds = std::max(tally->longestReleaseNanoseconds, release.wall);
  tally->ownReleaseNanoseconds += release.own;
  tally->longestOwnReleaseNanoseconds =
      std::max(tally->longestOwnReleaseNanoseconds, release.own);
  tally->longestCpuReleaseNanoseconds =
      std::max(tally->longestCpuReleaseNanoseconds, release.cpu);
  ++tally->cycles;
  if (!released) ++tally->failedReleases;
}

bool writeAllTo(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAllFrom(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One contender: waits for the start (the parent closes the pipe), then loops until its time or
// its count runs out.
Tally contend(const std::string& path, Clock::time_point deadline, long maxCycles) {
  Tally tally;
  if (tevInit("contention bench", 0, nullptr) != TEV_OK) {
    tally.otherFailures = 1;
    return tally;
  }
  Stopwatch watch;
  while (tally.cycles < maxCycles && Clock::now() < deadline) {
    auto start = Clock::now();
    int rc = tevGetEditLock(path.c_str(), "contention", nullptr);
    if (rc == TEV_ALREADY_LOCKED) {
      ++tally.refusedGets;
      continue;
    }
    if (rc != TEV_OK) {
      ++tally.otherFailures;
      continue;
    }
    double take = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    watch.start();
    rc = tevReleaseEditLock(path.c_str(), nullptr);
    countCycle(&tally, take, watch.stop(), rc == TEV_OK);
  }
  tevReleaseAllMyEditLocks(nullptr);
  return tally;
}

// The protocol by hand, on the bare system calls (see the top of this file).
class ByHand {
 public:
  explicit ByHand(const std::string& path) {
    size_t slash = path.rfind('/');
    dir_ = ::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    name_ = path.substr(slash + 1) + ".orvlck";
    text_ = "#\r\n# Edit Lock-Stake file. CAUTION: Please do not change.\r\n"
            "LockStakeVersion 1.1\r\nProcessIdentifier " + std::to_string(::getpid()) + "\r\n";
    buffer_.resize(65536);
  }
  ~ByHand() {
    if (kept_ >= 0) release();
    if (dir_ >= 0) ::close(dir_);
  }
  // 0 when taken, 1 when refused, -1 on a failure.
  int get() {
    int fd = ::openat(dir_, name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n = ::pread(fd, &buffer_[0], buffer_.size(), 0);
      ::close(fd);
      return n > 0 && holderLives(static_cast<size_t>(n)) ? 1 : -1;
    }
    if (errno != ENOENT) return -1;
    fd = ::openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, text_.data(), text_.size()) != static_cast<ssize_t>(text_.size())) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    if (::linkat(fd, "", dir_, name_.c_str(), AT_EMPTY_PATH) != 0) {
      ::close(fd);
      return errno == EEXIST ? 1 : -1;
    }
    kept_ = fd;
    return 0;
  }
  // true when released.
  bool release() {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(kept_, F_OFD_SETLK, &lock) != 0) {
      if (errno != EAGAIN) return false;
    }
    struct stat onPath, file;
    bool ok = ::fstatat(dir_, name_.c_str(), &onPath, AT_SYMLINK_NOFOLLOW) == 0 &&
              ::fstat(kept_, &file) == 0 && onPath.st_ino == file.st_ino &&
              ::pread(kept_, &buffer_[0], buffer_.size(), 0) ==
                  static_cast<ssize_t>(text_.size()) &&
              ::unlinkat(dir_, name_.c_str(), 0) == 0;
    ::close(kept_);
    kept_ = -1;
    return ok;
  }

 private:
  bool holderLives(size_t size) const {
    std::string text(buffer_.data(), size);
    size_t at = text.find("ProcessIdentifier ");
    if (at == std::string::npos) return false;
    long pid = std::strtol(text.c_str() + at + 18, nullptr, 10);
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    char stat[512];
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    bool read = fd >= 0 && ::read(fd, stat, sizeof stat) > 0;
    if (fd >= 0) ::close(fd);
    return read;
  }

  int dir_ = -1;
  int kept_ = -1;
  std::string name_;
  std::string text_;
  std::vector<char> buffer_;
};

Tally contendByHand(const std::string& path, Clock::time_point deadline, long maxCycles) {
  Tally tally;
  ByHand hand(path);
  Stopwatch watch;
  while (tally.cycles < maxCycles && Clock::now() < deadline) {
    auto start = Clock::now();
    int got = hand.get();
    if (got == 1) {
      ++tally.refusedGets;
      continue;
    }
    if (got != 0) {
      ++tally.otherFailures;
      continue;
    }
    double take = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    watch.start();
    bool released = hand.release();
    countCycle(&tally, take, watch.stop(), released);
  }
  return tally;
}

struct Worker {
  pid_t pid = -1;
  int results = -1;
};

Worker startWorker(Protocol protocol, const std::string& path, const int startGate[2],
                   double seconds, long maxCycles) {
  int results[2];
  Worker worker;
  if (::pipe(results) != 0) return worker;
  worker.pid = ::fork();
  if (worker.pid == 0) {
    ::close(results[0]);
    ::close(startGate[1]);
    char byte;
    while (::read(startGate[0], &byte, 1) > 0) {
    }
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds));
    Tally tally = protocol == Protocol::kTev ? contend(path, deadline, maxCycles)
                                             : contendByHand(path, deadline, maxCycles);
    ::_exit(writeAllTo(results[1], &tally, sizeof tally) ? 0 : 1);
  }
  ::close(results[1]);
  worker.results = results[0];
  return worker;
}

// Collects a worker's tally; one that has not answered five seconds after its time is killed.
bool collect(const Worker& worker, double seconds, Tally* out) {
  auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds + 5));
  bool got = false;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(worker.pid, &status, WNOHANG);
    if (done == worker.pid) break;
    if (Clock::now() > limit) {
      ::kill(worker.pid, SIGKILL);
      ::waitpid(worker.pid, &status, 0);
      break;
    }
    ::usleep(10000);
  }
  got = readAllFrom(worker.results, out, sizeof *out);
  ::close(worker.results);
  return got;
}

// Adds one process's tally to the case's.
void addTally(const Tally& one, Tally* total) {
  total->cycles += one.cycles;
  total->failedReleases += one.failedReleases;
  total->refusedGets += one.refusedGets;
  total->otherFailures += one.otherFailures;
  total->releaseNanoseconds += one.releaseNanoseconds;
  total->longestReleaseNanoseconds =
      std::max(total->longestReleaseNanoseconds, one.longestReleaseNanoseconds);
  total->ownReleaseNanoseconds += one.ownReleaseNanoseconds;
  total->longestOwnReleaseNanoseconds =
      std::max(total->longestOwnReleaseNanoseconds, one.longestOwnReleaseNanoseconds);
  total->longestCpuReleaseNanoseconds =
      std::max(total->longestCpuReleaseNanoseconds, one.longestCpuReleaseNanoseconds);
  total->takeNanoseconds += one.takeNanoseconds;
}

// What a case prints and writes: its tallies added up over the time it took.
struct CaseFigures {
  Protocol protocol;
  int processes;
  bool onePath;
  double cyclesPerSecond;
  Tally total;
  bool allAnswered;
  // Means per cycle, in microseconds.
  double micros(double nanoseconds) const {
    return total.cycles > 0 ? nanoseconds / static_cast<double>(total.cycles) / 1000 : 0;
  }
};

const char* protocolName(Protocol protocol) {
  return protocol == Protocol::kTev ? "tev" : "by hand";
}

void printCase(const CaseFigures& c) {
  const Tally& t = c.total;
  std::printf("%-8s %9d  %-10s %12.0f %10.1f %12.1f %12.1f %12.1f %10.1f %8ld %12ld %8ld%s\n",
              protocolName(c.protocol), c.processes, c.onePath ? "one path" : "own paths",
              c.cyclesPerSecond, c.micros(t.releaseNanoseconds),
              t.longestReleaseNanoseconds / 1000, t.longestOwnReleaseNanoseconds / 1000,
              t.longestCpuReleaseNanoseconds / 1000,
              c.micros(t.takeNanoseconds), t.failedReleases, t.refusedGets, t.otherFailures,
              c.allAnswered ? "" : "  (a process did not answer)");
}

// Appends one case to the JSON array being written (first: no comma before it).
void writeJsonCase(FILE* out, bool first, const CaseFigures& c) {
  const Tally& t = c.total;
  std::fprintf(out,
               "%s\n  {\"protocol\": \"%s\", \"processes\": %d, \"paths\": \"%s\", "
               "\"cycles_per_second\": %.1f, \"mean_release_us\": %.2f, "
               "\"longest_release_us\": %.2f, \"mean_release_own_us\": %.2f, "
               "\"longest_release_own_us\": %.2f, \"longest_release_cpu_us\": %.2f, "
               "\"mean_take_us\": %.2f, "
               "\"failed_releases\": %ld, \"refused_gets\": %ld, \"errors\": %ld, "
               "\"all_answered\": %s}",
               first ? "" : ",", protocolName(c.protocol), c.processes,
               c.onePath ? "one" : "own", c.cyclesPerSecond, c.micros(t.releaseNanoseconds),
               t.longestReleaseNanoseconds / 1000, c.micros(t.ownReleaseNanoseconds),
               t.longestOwnReleaseNanoseconds / 1000, t.longestCpuReleaseNanoseconds / 1000,
               c.micros(t.takeNanoseconds),
               t.failedReleases, t.refusedGets, t.otherFailures,
               c.allAnswered ? "true" : "false");
}

// Runs one case and prints its line; false when it could not start.
bool runCase(const std::string& directory, Protocol protocol, int processes, bool onePath,
             const Options& options, FILE* json, bool firstInJson) {
  int gate[2];
  if (::pipe(gate) != 0) return false;
  std::vector<Worker> workers;
  for (int i = 0; i < processes; ++i) {
    std::string path = directory + "/" + (onePath ? std::string("shared.dat")
                                                  : "own" + std::to_string(i) + ".dat");
    workers.push_back(startWorker(protocol, path, gate, options.seconds, options.maxCycles));
  }
  ::close(gate[0]);
  auto start = Clock::now();
  ::close(gate[1]);
  CaseFigures figures{protocol, processes, onePath, 0, Tally(), true};
  int answered = 0;
  for (const Worker& worker : workers) {
    Tally one;
    if (worker.pid <= 0 || !collect(worker, options.seconds, &one)) continue;
    ++answered;
    addTally(one, &figures.total);
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  figures.cyclesPerSecond = static_cast<double>(figures.total.cycles) / elapsed;
  figures.allAnswered = answered == processes;
  printCase(figures);
  if (json != nullptr) writeJsonCase(json, firstInJson, figures);
  return true;
}

// The bench's directory holds only the files it made: Lock-Stake files and the temporary files a
// writer may leave.
bool removeDirectory(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") ::unlink((directory + "/" + name).c_str());
  }
  ::closedir(dir);
  return ::rmdir(directory.c_str()) == 0;
}

bool parseProcesses(const char* text, std::vector<int>* out) {
  out->clear();
  for (const char* at = text; *at != '\0';) {
    char* end = nullptr;
    long n = std::strtol(at, &end, 10);
    if (end == at || n < 1 || n > 256) return false;
    out->push_back(static_cast<int>(n));
    at = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return false;
  }
  return !out->empty();
}

bool parseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--seconds" && value != nullptr) {
      options->seconds = std::atof(value);
      if (options->seconds <= 0 || options->seconds > 600) return false;
    } else if (arg == "--max-cycles" && value != nullptr) {
      options->maxCycles = std::atol(value);
      if (options->maxCycles < 1) return false;
    } else if (arg == "--processes" && value != nullptr) {
      if (!parseProcesses(value, &options->processes)) return false;
    } else if (arg == "--repetitions" && value != nullptr) {
      options->repetitions = std::atoi(value);
      if (options->repetitions < 1 || options->repetitions > 99) return false;
    } else if (arg == "--only" && value != nullptr) {
      options->tev = std::strcmp(value, "tev") == 0;
      options->byHand = std::strcmp(value, "by-hand") == 0;
      if (!options->tev && !options->byHand) return false;
    } else if (arg == "--json" && value != nullptr) {
      options->json = value;
    } else {
      return false;
    }
    ++i;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: contention_bench [--seconds S (0..600, default 2)] [--max-cycles N "
                 "(default 1000000)] [--processes LIST (default 1,4,16; each 1..256)] "
                 "[--repetitions R (1..99, default 3)] [--only tev|by-hand] [--json FILE]\n");
    return 2;
  }
  tevbench::keepDaemonLaunchAway();
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr ? base : "/tmp") + "/tev-contention-bench-XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    std::perror("contention_bench: mkdtemp");
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("%-8s %9s  %-10s %12s %10s %12s %12s %12s %10s %8s %12s %8s\n", "protocol",
              "processes", "paths", "cycles/s", "release us", "longest us", "longest own",
              "longest cpu", "take us", "failed", "refused gets", "errors");
  FILE* json = nullptr;
  if (!options.json.empty() && (json = std::fopen(options.json.c_str(), "w")) == nullptr) {
    std::perror(options.json.c_str());
    removeDirectory(pattern);
    return 1;
  }
  if (json != nullptr) std::fputs("[", json);
  bool first = true;
  for (int processes : options.processes) {
    if (options.tev && runCase(pattern, Protocol::kTev, processes, false, options, json, first)) {
      first = false;
    }
    for (int r = 0; r < options.repetitions; ++r) {
      for (Protocol protocol : {Protocol::kTev, Protocol::kByHand}) {
        if (!(protocol == Protocol::kTev ? options.tev : options.byHand)) continue;
        if (runCase(pattern, protocol, processes, true, options, json, first)) first = false;
      }
    }
  }
  if (json != nullptr) {
    std::fputs("\n]\n", json);
    std::fclose(json);
  }
  if (!removeDirectory(pattern)) std::fprintf(stderr, "left %s\n", pattern.c_str());
  return 0;
}
