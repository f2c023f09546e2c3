// SPDX-License-Identifier: MIT
// isolated_run_helper COMMAND [ARG...]: runs COMMAND with TEV_PORTNUM (and TEV_COMPAT_PORTNUM)
// naming a loopback port held by a placeholder listener for the command's whole life, so that nothing it starts uses the
// default daemon port and the library's start-up launches no daemon of its own. Daemons that end
// up on that port anyway are ended by process id afterwards. Exits with the command's status.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/daemon_support.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: isolated_run_helper COMMAND [ARG...]\n");
    return 2;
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
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int ended = tevtest::stopDaemonsOnPort(holder.port());
  if (ended > 0) {
    std::fprintf(stderr, "isolated_run_helper: ended %d daemon(s) left on port %d\n", ended,
                 holder.port());
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
