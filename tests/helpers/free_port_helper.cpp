// SPDX-License-Identifier: MIT
// free_port_helper [--hold]: prints a loopback TCP port below the ephemeral range that nothing
// listened on a moment ago and that no other test process holds, for scripts. Without --hold the
// reservation ends with the helper, so the port is only likely to stay free. With --hold it lasts
// until standard input ends or the helper's parent does: a script that runs it as a coprocess
// keeps the port for as long as it runs.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/test_support.h"

int main(int argc, char** argv) {
  bool hold = argc == 2 && std::strcmp(argv[1], "--hold") == 0;
  if (argc > 2 || (argc == 2 && !hold)) {
    std::fprintf(stderr, "usage: free_port_helper [--hold]\n");
    return 2;
  }
  pid_t parent = ::getppid();
  if (hold) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A parent that ended before the line above would never send the signal.
  if (hold && ::getppid() != parent) return 1;
  std::printf("%d\n", tevtest::freePort());
  std::fflush(stdout);
  if (!hold) return 0;
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
