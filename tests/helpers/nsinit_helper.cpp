// SPDX-License-Identifier: MIT
// nsinit_helper NAME: the first process of a test host made of namespaces. It gives the host its
// name (in its own UTS namespace), then reaps every process that ends in its PID namespace, as an
// init must, until SIGTERM or SIGINT ends it. Ending it ends every process of the host.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

void noteChild(int) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nsinit_helper HOSTNAME\n");
    return 2;
  }
  if (::sethostname(argv[1], std::strlen(argv[1])) != 0) {
    std::perror("sethostname");
    return 1;
  }
  // The first process of a PID namespace gets no signal it has not asked for.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = requestStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Orphans of the host are handed to this process at any time, also while it has no child: it
  // sleeps with SIGCHLD blocked except inside sigsuspend, so that no ending is missed (with the
  // default disposition SIGCHLD would not even wake it).
  sa.sa_handler = noteChild;
  sigaction(SIGCHLD, &sa, nullptr);
  sigset_t childSignal, waiting;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childSignal, &waiting);
  sigdelset(&waiting, SIGCHLD);
  while (!stopRequested) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    sigsuspend(&waiting);
  }
  return 0;
}
