// SPDX-License-Identifier: MIT
// What the benchmarks share: a reporter that prints the usual table and then the ratio of a tev
// call to the bare system calls it stands on, the bare lock call, and keeping initialisation from
// launching a daemon that would outlive the run.
#ifndef TEV_BENCH_SUPPORT_BENCH_SUPPORT_H
#define TEV_BENCH_SUPPORT_BENCH_SUPPORT_H

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tevbench {

// Keeps each benchmark's time per iteration (real time, nanoseconds): the median when the run has
// repetitions, else its one single-threaded run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter();
  void ReportRuns(const std::vector<Run>& runs) override;
  // The time kept for a benchmark function, or 0 when it did not run or failed.
  double nanoseconds(const std::string& function) const;
  // Prints "label: RATIO (N ns against M ns)" when both ran.
  void printRatio(const char* label, const std::string& measured, const std::string& floor) const;

 private:
  std::map<std::string, double> nanoseconds_;
};

// A whole-file open-file-description lock of the given type (F_RDLCK, F_WRLCK, F_UNLCK), never
// waiting: the call the library's own locks stand on.
bool ofdLock(int fd, short type);

// Initialising the library launches a Boolean Daemon unless something answers on the daemon
// port. The bench opts out of that step (TEV_NO_DAEMON), so that it leaves no daemon behind and
// no process it starts waits for a probe; a listener of its own on a port of its own (TEV_PORTNUM
// points at it) keeps any question from reaching a real daemon. It stays open until the process
// ends.
void keepDaemonLaunchAway();

}  // namespace tevbench

#endif  // TEV_BENCH_SUPPORT_BENCH_SUPPORT_H
