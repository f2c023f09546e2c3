// SPDX-License-Identifier: MIT
// startup_helper [--stderr FILE] [--wait-go] [--chdir DIR] LIBRARY CALL: loads LIBRARY (a libtev.so, perhaps a copy placed in a test
// installation) and runs one start-up call from it: init, start, launch or install. Before the
// call it makes the conditions a careless launch would pass on: a descriptor without
// close-on-exec, SIGTERM ignored, SIGUSR1 blocked. Prints its own process id ("caller N"), the
// result code, the slot, and whether the call left a child process behind. --stderr sends its
// standard error stream to FILE; --wait-go prints "ready" and waits for a byte on standard input
// before the call; --chdir DIR changes the current directory once the library is loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using SlotCall = int (*)(char**);
using InitCall = int (*)(const char*, int, char**);
using VoidCall = void (*)();
using FreeCall = void (*)(void*);

void printSlot(char* slot, char* before, FreeCall release) {
  if (slot == before) {
    std::printf("slot unchanged\n");
    return;
  }
  std::printf("slot <<%s>>\n", slot);
  release(slot);
}

int runCall(void* lib, const std::string& call) {
  char sentinel[] = "untouched";
  char* slot = sentinel;
  auto release = reinterpret_cast<FreeCall>(dlsym(lib, "tevFree"));
  int rc = 0;
  if (call == "init") {
    rc = reinterpret_cast<InitCall>(dlsym(lib, "tevInit"))("startup-test", 0, &slot);
  } else if (call == "start" || call == "launch") {
    const char* name = call == "start" ? "tevStartDaemonService" : "tevLaunchDaemon";
    rc = reinterpret_cast<SlotCall>(dlsym(lib, name))(&slot);
  } else if (call == "install") {
    reinterpret_cast<VoidCall>(dlsym(lib, "tevInstallDaemonService"))();
  } else {
    std::fprintf(stderr, "unknown call %s\n", call.c_str());
    return 2;
  }
  std::printf("rc %d\n", rc);
  printSlot(slot, sentinel, release);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const char* errFile = nullptr;
  bool waitGo = false;
  const char* chdirTo = nullptr;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    if (std::strcmp(argv[arg], "--stderr") == 0 && arg + 1 < argc) errFile = argv[++arg];
    else if (std::strcmp(argv[arg], "--wait-go") == 0) waitGo = true;
    else if (std::strcmp(argv[arg], "--chdir") == 0 && arg + 1 < argc) chdirTo = argv[++arg];
  }
  if (argc - arg != 2) {
    std::fprintf(stderr,
                 "usage: startup_helper [--stderr FILE] [--wait-go] [--chdir DIR] LIBRARY "
                 "init|start|launch|install\n");
    return 2;
  }
  int inheritable = ::open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  std::signal(SIGTERM, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, nullptr);

  void* lib = dlopen(argv[arg], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  if (errFile != nullptr) {
    int fd = ::open(errFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  if (chdirTo != nullptr && ::chdir(chdirTo) != 0) return 2;
  if (waitGo) {
    std::printf("ready\n");
    std::fflush(stdout);
    char go;
    if (::read(0, &go, 1) != 1) return 2;
  }
  std::printf("caller %d\n", static_cast<int>(::getpid()));
  int status = runCall(lib, argv[arg + 1]);
  std::fflush(stdout);
  errno = 0;
  bool noChild = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
  std::printf("%s\n", noChild ? "no child left" : "a child is left");
  ::close(inheritable);
  return status;
}
