// SPDX-License-Identifier: MIT
#include "support/bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tevbench {

// Colours and tabs only on a terminal, so that a log of the run stays plain text.
RatioReporter::RatioReporter()
    : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) continue;
    const std::string& name = run.run_name.function_name;
    bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    // Without repetitions this takes the first single-threaded run. With them, the first
    // repetition is stored and the median, reported after the repetitions, overwrites it.
    bool single = run.run_type == Run::RT_Iteration && run.threads == 1 &&
                  nanoseconds_.count(name) == 0;
    // The adjusted time comes in the benchmark's own unit, so it is nanoseconds only for
    // benchmarks left at the default unit.
    if (median || single) nanoseconds_[name] = run.GetAdjustedRealTime();
  }
}

double RatioReporter::nanoseconds(const std::string& function) const {
  auto found = nanoseconds_.find(function);
  return found == nanoseconds_.end() ? 0 : found->second;
}

void RatioReporter::printRatio(const char* label, const std::string& measured,
                               const std::string& floor) const {
  double tev = nanoseconds(measured);
  double bare = nanoseconds(floor);
  // A zero means no time was kept, so nothing is printed and nothing is divided by zero. With 600
  // and 400 the ratio printed is 1.50.
  if (tev <= 0 || bare <= 0) return;
  std::printf("%s: %.2f (%.0f ns against %.0f ns)\n", label, tev / bare, tev, bare);
}

bool ofdLock(int fd, short type) {
  struct flock fl;
  // Zero start and length cover the whole file, however far it grows, and F_OFD_SETLK requires
  // l_pid to be 0.
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void keepDaemonLaunchAway() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  ::setenv("TEV_PORTNUM", std::to_string(ntohs(a.sin_port)).c_str(), 1);
  // The listener never accepts: once its backlog is full, every initialisation's probe of the
  // port would wait its whole time-out (a second) and then launch a daemon after all, so that
  // contenders started late would lose most of a timed run. Initialisation is told to leave
  // the daemon alone instead; the listener only keeps questions from a real daemon.
  ::setenv("TEV_NO_DAEMON", "1", 1);
}

}  // namespace tevbench
