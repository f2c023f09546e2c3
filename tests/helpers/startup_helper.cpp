// SPDX-License-Identifier: MIT
// startup_helper [--stderr FILE] [--wait-go] [--chdir DIR] LIBRARY CALL: loads LIBRARY (a libtev.so, perhaps a copy placed in a test
// installation) and runs one start-up call from it: init, start, launch, install or fork-init.
// fork-init initialises while a listener of its own answers on the port TEV_PORTNUM names, closes
// it, forks, and has the child initialise again: it prints "child rc N", or "child hung" when
// the child has not returned within 60 seconds (it is then killed). Before the
// call it makes the conditions a careless launch would pass on: a descriptor without
// close-on-exec, SIGTERM ignored, SIGUSR1 blocked. Prints its own process id ("caller N"), the
// result code, the slot, and whether the call left a child process behind. --stderr sends its
// standard error stream to FILE; --wait-go prints "ready" and waits for a byte on standard input
// before the call; --chdir DIR changes the current directory once the library is loaded.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// A listening socket on 127.0.0.1:port, or -1.
int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The parent initialises while a daemon seems to answer; its forked child finds none and starts
// one from inside its own initialisation.
int forkInit(InitCall init) {
  const char* port = std::getenv("TEV_PORTNUM");
  int listener = listenOn(port != nullptr ? std::atoi(port) : 0);
  if (listener < 0) return 2;
  char* slot = nullptr;
  std::printf("parent rc %d\n", init("startup-test", 0, &slot));
  ::close(listener);
  std::fflush(stdout);
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return 2;
  pid_t child = ::fork();
  if (child == 0) {
    int rc = init("startup-test", 0, &slot);
    ssize_t n = ::write(result[1], &rc, sizeof rc);
    ::_exit(n == sizeof rc ? 0 : 1);
  }
  ::close(result[1]);
  struct pollfd p = {result[0], POLLIN, 0};
  int rc = -1;
  if (::poll(&p, 1, 60000) == 1 && ::read(result[0], &rc, sizeof rc) == sizeof rc) {
    std::printf("child rc %d\n", rc);
  } else {
    std::printf("child hung\n");
    ::kill(child, SIGKILL);
  }
  ::waitpid(child, nullptr, 0);
  return 0;
}

int runCall(void* lib, const std::string& call) {
  if (call == "fork-init") return forkInit(reinterpret_cast<InitCall>(dlsym(lib, "tevInit")));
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
                 "init|start|launch|install|fork-init\n");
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
