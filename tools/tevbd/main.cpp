// tevbd, the Boolean Daemon: answers whether a process of this host still lives.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon_host.h"
#include "daemon_log.h"
#include "options.h"
#include "platform/platform.h"
#include "server.h"
#include "tev/tev.h"

namespace {

using tevbd::announceReady;
using tevbd::detach;
using tevbd::writePidFile;

constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = tevbd::kExitCannotStartDaemon;
constexpr int kExitUsage = 2;

int fail(const std::string& why, int status) {
  std::fprintf(stderr, "tevbd: %s\n", why.c_str());
  return status;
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
  tevbd::ignoreBrokenPipes();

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
  if (!pidFile.empty() && !writePidFile(pidFile, &error)) return fail(error, kExitCannotStart);
  announceReady(readyFd);
  log.note("listening on port " + std::to_string(port));
  if (!options.detach) {
    std::printf("tevbd: listening on port %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  }
  server.run();
  log.note("stopped");
  if (!pidFile.empty()) tevbd::removePidFile(pidFile);
  return kExitStopped;
}
