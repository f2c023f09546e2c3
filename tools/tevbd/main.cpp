// tevbd, the Boolean Daemon: answers whether a process of this host still lives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon_log.h"
#include "daemon_parts.h"
#include "options.h"
#include "platform/platform.h"
#include "server.h"
#include "tev/tev.h"

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;

int fail(const std::string& why, int status) {
  std::fprintf(stderr, "tevbd: %s\n", why.c_str());
  return status;
}

void redirectStandardStreams() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

// Detaches once the port is open, so that a taken port is still reported to the one who started
// the daemon. The parent leaves only when the child says it is ready (its pid file written):
// whoever waits for "tevbd -daemon" to return finds the port open and the pid file in place.
// Returns in the child, with the descriptor to announce readiness on (or -1); the parent exits.
int detach(asio::io_context& io) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  io.notify_fork(asio::io_context::fork_prepare);
  pid_t child = ::fork();
  if (child < 0) {
    io.notify_fork(asio::io_context::fork_parent);
    ::close(ready[0]);
    ::close(ready[1]);
    return -1;
  }
  if (child > 0) {
    ::close(ready[1]);
    char byte = 0;
    ssize_t n;
    do n = ::read(ready[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    ::_exit(n == 1 ? kExitStopped : kExitCannotStart);
  }
  ::close(ready[0]);
  ::setsid();
  io.notify_fork(asio::io_context::fork_child);
  // Every path the daemon uses is absolute by now; staying in the start directory would keep
  // its file system busy.
  if (::chdir("/") != 0) std::perror("tevbd: chdir /");
  redirectStandardStreams();
  return ready[1];
}

void announceReady(int fd) {
  if (fd < 0) return;
  char byte = 1;
  ssize_t n = ::write(fd, &byte, 1);
  (void)n;
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  tevbd::Options options;
  std::string error;
  if (!tevbd::parseOptions(argc, argv, &options, &error)) {
    return fail(error + "\nTry 'tevbd --help'.", kExitUsage);
  }
  if (options.help) {
    std::fputs(tevbd::usage().c_str(), stdout);
    return kExitStopped;
  }
  if (options.version) {
    std::printf("tevbd (tev) %s\n", tevVersion());
    return kExitStopped;
  }
  auto port = static_cast<uint16_t>(options.port);
  // A peer that closes while a reply is on its way must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  tevbd::DaemonLog log(options.logDir, !options.detach);
  log.setDebug(options.debug);
  if (!options.logFile.empty() && !log.openFile(options.logFile, &error)) {
    return fail(error, kExitCannotStart);
  }
  std::string pidFile = tevbd::absolutePath(options.pidFile);
  tevbd::Server server(log, std::chrono::seconds(options.timeoutSeconds));
  // Under socket activation the service manager holds the port from boot, so that no other
  // program can take it while the daemon is not running; otherwise the daemon binds it itself.
  std::vector<tev::platform::InheritedListener> handed;
  if (tev::platform::takeListeningSockets(&handed) != 0) {
    return fail("the descriptors handed over in LISTEN_FDS are not listening TCP sockets",
                kExitCannotStart);
  }
  bool portTaken = false;
  if (!handed.empty()) {
    if (!server.adopt(handed, &error)) return fail(error, kExitCannotStart);
    port = server.port();
  } else if (!server.listen(port, &error, &portTaken)) {
    return fail(error, kExitCannotStart);
  }

  int readyFd = options.detach ? detach(server.context()) : -1;
  if (!pidFile.empty() && !daemons::writePidFile(pidFile, &error)) return fail(error, kExitCannotStart);
  announceReady(readyFd);
  log.note("listening on port " + std::to_string(port));
  if (!options.detach) {
    std::printf("tevbd: listening on port %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  }
  server.run();
  log.note("stopped");
  if (!pidFile.empty()) ::unlink(pidFile.c_str());
  return kExitStopped;
}
