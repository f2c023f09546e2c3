// SPDX-License-Identifier: MIT
// Stands in for tevbd in launch tests: copied into an installation or a search-path directory as
// "tevbd", it writes what it was started with to the file named by TEV_FAKE_DAEMON_REPORT, then
// detaches as the real daemon does (fork, first process exits) and reports its new parent. With
// TEV_FAKE_DAEMON_STAY set it does not detach: it reports "daemon <pid>" and "done" and then
// stays for at most 60 seconds, as a program that never forks would.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string linkTarget(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n < 0 ? std::string("?") : std::string(buffer, static_cast<size_t>(n));
}

std::string openDescriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  int own = ::dirfd(dir);
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    out += std::string(out.empty() ? "" : " ") + e->d_name;
  }
  ::closedir(dir);
  return out;
}

bool signalMaskEmpty() {
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) return false;
  }
  return true;
}

bool sigtermDefault() {
  struct sigaction sa;
  sigaction(SIGTERM, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything about the start is read before the report file is opened, so that the report's
  // own descriptor is not counted among the inherited ones.
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  std::string start = "program " + linkTarget("/proc/self/exe") + "\nargs " + args + "\n";
  start += "session_leader " + std::to_string(::getsid(0) == ::getpid() ? 1 : 0) + "\n";
  start += "fds " + openDescriptors() + "\n";
  for (int fd = 0; fd <= 2; ++fd) {
    start += "fd" + std::to_string(fd) + " " + linkTarget("/proc/self/fd/" + std::to_string(fd)) +
             "\n";
  }
  start += "mask_empty " + std::to_string(signalMaskEmpty() ? 1 : 0) + "\n";
  start += "sigterm_default " + std::to_string(sigtermDefault() ? 1 : 0) + "\n";
  start += "launcher " + std::to_string(::getppid()) + "\n";

  const char* reportPath = std::getenv("TEV_FAKE_DAEMON_REPORT");
  if (reportPath == nullptr) return 3;
  FILE* report = std::fopen(reportPath, "ae");
  if (report == nullptr) return 3;
  std::fputs(start.c_str(), report);
  std::fflush(report);
  pid_t first = ::getpid();
  if (std::getenv("TEV_FAKE_DAEMON_STAY") != nullptr) {
    std::fprintf(report, "daemon %d\nparent %d\ndone\n", static_cast<int>(first),
                 static_cast<int>(::getppid()));
    std::fclose(report);
    ::sleep(60);
    return 0;
  }
  if (::fork() != 0) return 0;
  // Wait (bounded) until the first process has gone and this one has a new parent.
  for (int i = 0; i < 2000 && ::getppid() == first; ++i) ::usleep(1000);
  std::fprintf(report, "daemon %d\nparent %d\ndone\n", static_cast<int>(::getpid()),
               static_cast<int>(::getppid()));
  std::fclose(report);
  return 0;
}
