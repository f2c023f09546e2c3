// SPDX-License-Identifier: MIT
// tevcompatd, the Compatibility Daemon: holds the older daemon's locks on paths for the processes
// of this host.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "admin_peer.h"
#include "compat_options.h"
#include "compat_server.h"
#include "daemon_log.h"
#include "daemon_parts.h"
#include "service_manager.h"
#include "tev/tev.h"

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;

int fail(const std::string& why, int status) {
  std::fprintf(stderr, "tevcompatd: %s\n", why.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  tevcompatd::Options options;
  std::string error;
  if (!tevcompatd::parseOptions(argc, argv, &options, &error)) {
    return fail(error + "\nTry 'tevcompatd --help'.", kExitUsage);
  }
  if (options.help) {
    std::fputs(tevcompatd::usage().c_str(), stdout);
    return kExitStopped;
  }
  if (options.version) {
    std::printf("tevcompatd (tev) %s\n", tevVersion());
    return kExitStopped;
  }
  // A client that closes while a reply is on its way must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  tevbd::DaemonLog log(options.logDir, true, "tevcompatd");
  log.setDebug(options.debug);
  if (!options.logFile.empty() && !log.openFile(options.logFile, &error)) {
    return fail(error, kExitCannotStart);
  }
  if (!options.portWarning.empty()) log.note(options.portWarning);
  // Opened before the first connection, in the network namespace the daemon serves.
  tev::daemon::AdminPeerCheck peers;
  if (peers.openError() != 0) {
    log.note("the users of peers cannot be looked up, so every connection will be refused: " +
             tev::platform::errorText(peers.openError()));
  }
  const std::chrono::milliseconds timeout = daemons::chooseTimeout(options);
  tevcompatd::SessionTimeouts timeouts;
  timeouts.frame = timeout;
  timeouts.idle = options.idle;
  tevcompatd::Server server(log, peers, timeouts);
  // Under socket activation the service manager holds the port from boot, so that no other
  // program can take it while the daemon is not running; otherwise the daemon binds it itself.
  std::vector<daemons::HandedListener> handed;
  if (daemons::takeHandedListeners(&handed) != 0 || handed.size() > 1 ||
      (handed.size() == 1 && handed[0].ipv6)) {
    return fail("the descriptors handed over in LISTEN_FDS are not one listening IPv4 TCP socket",
                kExitCannotStart);
  }
  if (!handed.empty() ? !server.adopt(handed[0].fd, &error)
                      : !server.listen(static_cast<uint16_t>(options.port), &error)) {
    return fail(error, kExitCannotStart);
  }
  const uint16_t port = server.port();
  std::string pidFile = tevbd::absolutePath(options.pidFile);
  if (!pidFile.empty() && !daemons::writePidFile(pidFile, &error)) {
    return fail(error, kExitCannotStart);
  }
  log.note("listening on 127.0.0.1 port " + std::to_string(port));
  log.note("a request or a reply, once begun, has " + daemons::secondsText(timeout) +
           " to complete");
  std::printf("tevcompatd: listening on port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  daemons::notifyReady("listening on 127.0.0.1 port " + std::to_string(port));
  server.run();
  daemons::notifyStopping();
  log.note("stopped");
  if (!pidFile.empty()) ::unlink(pidFile.c_str());
  return kExitStopped;
}
