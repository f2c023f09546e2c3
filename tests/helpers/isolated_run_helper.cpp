// SPDX-License-Identifier: MIT
// isolated_run_helper COMMAND [ARG...]: runs COMMAND with TEV_PORTNUM (and TEV_COMPAT_PORTNUM)
// naming a loopback port held by a placeholder listener for the command's whole life, so that nothing it starts uses the
// default daemon port and the library's start-up launches no daemon of its own. It is the child
// subreaper of everything the command starts, and reaps what it is given. Daemons of the command
// that end up on that port anyway are ended by process id afterwards; other processes' daemons
// on it are reported and left alone. Exits with the command's status.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/daemon_support.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: isolated_run_helper COMMAND [ARG...]\n");
    return 2;
  }
  if (!tevtest::becomeChildSubreaper()) {
    std::fprintf(stderr, "isolated_run_helper: cannot become a child subreaper: %s\n",
                 std::strerror(errno));
  }
  tevtest::PortHolder holder;
  ::setenv("TEV_PORTNUM", std::to_string(holder.port()).c_str(), 1);
  tevtest::PortHolder compatHolder;
  ::setenv("TEV_COMPAT_PORTNUM", std::to_string(compatHolder.port()).c_str(), 1);
  pid_t child = ::fork();
  if (child == 0) {
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "isolated_run_helper: %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  // Orphans handed over while the command runs are reaped at once, so that a script that waits
  // for one of them to end (kill -0) sees it go.
  int status = 0;
  for (;;) {
    int st = 0;
    pid_t reaped = ::waitpid(-1, &st, 0);
    if (reaped == child) {
      status = st;
      break;
    }
    if (reaped < 0 && errno != EINTR) break;
  }
  std::vector<pid_t> foreign = tevtest::foreignDaemonPidsOnPort(holder.port());
  if (!foreign.empty()) {
    std::fprintf(stderr, "isolated_run_helper: note: %s not started here name port %d; left alone\n",
                 tevtest::describePids(foreign).c_str(), holder.port());
  }
  int ended = tevtest::stopDaemonsOnPort(holder.port());
  if (ended > 0) {
    std::fprintf(stderr, "isolated_run_helper: ended %d daemon(s) left on port %d\n", ended,
                 holder.port());
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
