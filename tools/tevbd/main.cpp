// SPDX-License-Identifier: MIT
// tevbd, the Boolean Daemon: answers whether a process of this host still lives.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon_host.h"
#include "daemon_log.h"
#include "daemon_parts.h"
#include "frame/boot_anchor.h"
#include "frame/creation_time.h"
#include "options.h"
#include "platform/platform.h"
#include "server.h"
#include "service_manager.h"
#include "tev/tev.h"

namespace {

using tevbd::announceReady;
using tevbd::detach;
using tevbd::raiseDescriptorLimit;

constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = tevbd::kExitCannotStartDaemon;
constexpr int kExitUsage = 2;

int fail(const std::string& why, int status) {
  std::fprintf(stderr, "tevbd: %s\n", why.c_str());
  return status;
}

// A start that fails is said on standard error and, when one is open, in the log file.
int cannotStart(tevbd::DaemonLog& log, const std::string& why) {
  log.noteInFile("cannot start: " + why);
  return fail(why, kExitCannotStart);
}

// Room is kept for the descriptors that are no connections: those of the process (standard
// streams, listeners, the log, the system log, the peer check), and per event loop its own
// (epoll, its wake-up, its timer) and those a request may open while it is served (a liveness
// look-up reads two files of /proc and opens a handle on the process, a StartLog opens a log
// beside the old one). An accepting thread holds a connection it has not yet counted: one more
// per listener. The processes kept between questions hold one descriptor each.
constexpr size_t kProcessDescriptors = 24;
constexpr size_t kDescriptorsPerLoop = 8;
constexpr size_t kMostKeptProcesses = 64;
// More loops than this gain nothing: the clients' side, not the daemon, is then the limit.
constexpr unsigned kMostLoops = 16;

tevbd::ServerLimits serverLimits(const tevbd::Options& options) {
  tevbd::ServerLimits limits;
  limits.sessionTimeout = daemons::chooseTimeout(options);
  limits.perSource = static_cast<size_t>(options.maxPerSource);
  size_t descriptors = raiseDescriptorLimit();
  // Loops take at most a quarter of the descriptors: a daemon kept to a few serves everything
  // on one loop.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  size_t loops = std::min<size_t>(std::min(cores, kMostLoops),
                                  std::max<size_t>(1, descriptors / 4 / kDescriptorsPerLoop));
  limits.loops = loops;
  // A daemon kept to a few descriptors keeps few processes: a sixteenth of them at most.
  limits.keptProcesses = std::min(kMostKeptProcesses, descriptors / 16);
  size_t reserved = kProcessDescriptors + loops * kDescriptorsPerLoop + limits.keptProcesses;
  size_t room = descriptors > 2 * reserved ? descriptors - reserved : descriptors / 2;
  limits.overall = options.maxConnections > 0
                       ? std::min(room, static_cast<size_t>(options.maxConnections))
                       : room;
  return limits;
}

// -boot-record: the anchor this boot's creation times are formed on, and whether it is the one
// every process of the host reads.
int reportBootRecord() {
  tev::BootAnchor anchor;
  int err = tev::bootAnchor(&anchor);
  if (err != 0) {
    return fail("this system keeps no boot record: " + tev::platform::errorText(err), 1);
  }
  std::printf("boot instant %lld, zone standard offset %d s east: %s\n",
              static_cast<long long>(anchor.bootInstant), anchor.standardOffsetEast,
              anchor.shared ? "the boot's record, shared by every process of the host"
                            : "this process's own; no record could be read or made (run as root)");
  return anchor.shared ? kExitStopped : 1;
}

// The daemon itself, run by main directly or, on Windows, as the service's main routine.
int serve(int argc, char** argv) {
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
  if (options.bootRecord) return reportBootRecord();
  // The boot's creation-time anchor (on Windows, the zone's offset for this boot) is settled
  // before anything is asked: a daemon started early in the boot then makes the record that
  // every later process reads.
  tevGetProcessCreationTimes(tev::platform::currentProcessId());
  auto port = static_cast<uint16_t>(options.port);
  tevbd::ignoreBrokenPipes();

  tevbd::DaemonLog log(options.logDir, !options.detach);
  log.setDebug(options.debug);
  if (!options.logFile.empty() && !log.openFile(options.logFile, &error)) {
    return fail(error, kExitCannotStart);
  }
  if (!options.portWarning.empty()) log.note(options.portWarning);
  std::string pidFile = tevbd::absolutePath(options.pidFile);
  const tevbd::ServerLimits limits = serverLimits(options);
  std::unique_ptr<tevbd::Server> made;
  try {
    made = std::make_unique<tevbd::Server>(log, limits);
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the event loops: ") + e.what(), kExitCannotStart);
  }
  tevbd::Server& server = *made;
  tevbd::whenAskedToStop([&server] { server.stop(); });
  server.onHangUp([&log] { log.reopenOnHangUp(); });
  // Under socket activation the service manager holds the port from boot, so that no other
  // program can take it while the daemon is not running; otherwise the daemon binds it itself.
  std::vector<daemons::HandedListener> handed;
  if (daemons::takeHandedListeners(&handed) != 0) {
    return fail("the descriptors handed over in LISTEN_FDS are not listening TCP sockets",
                kExitCannotStart);
  }
  bool portTaken = false;
  if (!handed.empty()) {
    if (!server.adopt(handed, &error)) return cannotStart(log, error);
    port = server.port();
  } else if (!server.listen(port, &error, &portTaken)) {
    return cannotStart(log, error);
  }

  int readyFd = options.detach ? detach(server.context()) : -1;
  // In the background, standard error goes nowhere: without a log file the lines go to the
  // system log (on Windows the event log), never nowhere.
  if (options.detach && options.logFile.empty()) log.useSyslog();
  if (!pidFile.empty() && !daemons::writePidFile(pidFile, &error)) {
    return cannotStart(log, error);
  }
  announceReady(readyFd);
  log.note("listening on port " + std::to_string(port));
  log.note("a peer has " + daemons::secondsText(limits.sessionTimeout) +
           " to send its request");
  if (!options.detach) {
    std::printf("tevbd: listening on port %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  }
  daemons::notifyReady("listening on port " + std::to_string(port));
  server.run();
  daemons::notifyStopping();
  tevbd::whenAskedToStop(nullptr);
  log.note("stopped");
  if (!pidFile.empty()) tevbd::removePidFile(pidFile);
  return kExitStopped;
}

}  // namespace

int main(int argc, char** argv) { return tevbd::runDaemonProgram(argc, argv, serve); }
