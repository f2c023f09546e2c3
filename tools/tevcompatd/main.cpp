// SPDX-License-Identifier: MIT
// tevcompatd, the Compatibility Daemon: holds the older daemon's locks on paths for the processes
// of this host.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "compat_options.h"
#include "daemon/admin_peer.h"
#include "compat_server.h"
#include "daemon_log.h"
#include "daemon_parts.h"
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
  // Opened before the first connection, in the network namespace the daemon serves.
  tev::daemon::AdminPeerCheck adminPeers;
  if (adminPeers.openError() != 0) {
    log.note("the users of peers cannot be looked up, so Die, StartLog, StopLog and Debug will "
             "be refused: " + tev::platform::errorText(adminPeers.openError()));
  }
  const std::chrono::milliseconds timeout = daemons::chooseTimeout(options);
  tevcompatd::Server server(
      log, [&adminPeers](int fd, std::string* why) { return adminPeers.trusts(fd, why); },
      timeout);
  auto port = static_cast<uint16_t>(options.port);
  if (!server.listen(port, &error)) return fail(error, kExitCannotStart);
  std::string pidFile = tevbd::absolutePath(options.pidFile);
  if (!pidFile.empty() && !daemons::writePidFile(pidFile, &error)) {
    return fail(error, kExitCannotStart);
  }
  log.note("listening on 127.0.0.1 port " + std::to_string(port));
  log.note("a request or a reply, once begun, has " + daemons::secondsText(timeout) +
           " to complete");
  std::printf("tevcompatd: listening on port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  server.run();
  log.note("stopped");
  if (!pidFile.empty()) ::unlink(pidFile.c_str());
  return kExitStopped;
}
