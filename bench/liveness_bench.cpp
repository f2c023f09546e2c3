// SPDX-License-Identifier: MIT
// What a local liveness question costs: tevGetProcessStatus on a live process of this host (a
// child of the bench that only waits) against the floor of the same question by hand, kill(pid, 0)
// and one read of /proc/PID/stat, in the same run; and the question as the daemon answers it about
// a process it keeps. After the usual table it prints the ratio (of
// the medians with --benchmark_repetitions=N).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "frame/creation_time.h"
#include "liveness/process_status_cache.h"
#include "support/bench_support.h"
#include "tev/tev.h"

namespace {

pid_t child = -1;
int64_t childCreationTime = 0;

void BM_TevGetProcessStatus(benchmark::State& state) {
  const auto pid = static_cast<uint32_t>(child);
  for (auto _ : state) {
    if (tevGetProcessStatus(pid, childCreationTime) != TEV_PROCESS_ALIVE) {
      state.SkipWithError("the child was not found alive");
      break;
    }
  }
}
BENCHMARK(BM_TevGetProcessStatus);

// The same question as tevbd answers it about a process it has seen before: from the process it
// keeps (a pidfd and the start time read once).
void BM_DaemonKeptProcess(benchmark::State& state) {
  const auto pid = static_cast<uint32_t>(child);
  tev::liveness::ProcessStatusCache kept(64);
  for (auto _ : state) {
    if (kept.status(pid, childCreationTime) != TEV_PROCESS_ALIVE) {
      state.SkipWithError("the child was not found alive");
      break;
    }
  }
}
BENCHMARK(BM_DaemonKeptProcess);

void BM_KillAndOneRead(benchmark::State& state) {
  const std::string statPath = "/proc/" + std::to_string(child) + "/stat";
  char buffer[1024];
  for (auto _ : state) {
    bool ok = ::kill(child, 0) == 0;
    int fd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
    ok = ok && fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0;
    if (fd >= 0) ::close(fd);
    benchmark::DoNotOptimize(buffer);
    if (!ok) {
      state.SkipWithError("kill or the read of /proc failed");
      break;
    }
  }
}
BENCHMARK(BM_KillAndOneRead);

// The child waits until the bench closes the pipe's other end, or ends.
int startChild() {
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return -1;
  child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(gate[1]);
    char byte;
    while (::read(gate[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(gate[0]);
  return gate[1];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tevbench::keepDaemonLaunchAway();
  int gate = startChild();
  tev::CreationTimes times = gate >= 0 ? tevGetProcessCreationTimes(static_cast<uint32_t>(child))
                                       : tev::CreationTimes{};
  if (gate < 0 || !times.ok || tevInit("liveness bench", 0, nullptr) != TEV_OK) {
    std::fprintf(stderr, "liveness_bench: cannot start a child or initialise\n");
    return 1;
  }
  childCreationTime = times.utcField;
  tevbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("tevGetProcessStatus / kill + one read of /proc/PID/stat",
                      "BM_TevGetProcessStatus", "BM_KillAndOneRead");
  reporter.printRatio("the daemon's kept process / kill + one read of /proc/PID/stat",
                      "BM_DaemonKeptProcess", "BM_KillAndOneRead");
  ::close(gate);
  ::waitpid(child, nullptr, 0);
  benchmark::Shutdown();
  return 0;
}
