// tevAdminTool daemon: check a host's Boolean Daemon, stop it, steer its log, switch it to debug.
#include <chrono>
#include <cstdio>
#include <thread>

#include "commands.h"
#include "exit_status.h"
#include "library/for_tools.h"
#include "tev/tev.h"
#include "this_host.h"

namespace admin {
namespace {

// How long a stopped daemon may go on answering before the stop counts as failed.
constexpr int kStopPolls = 30;
constexpr auto kStopPollInterval = std::chrono::milliseconds(100);

const char* verbOf(DaemonAction action) {
  switch (action) {
    case DaemonAction::kStop: return "stop";
    case DaemonAction::kStartLog: return "log start";
    case DaemonAction::kStopLog: return "log stop";
    case DaemonAction::kDebug: return "debug";
    default: return nullptr;  // asked of any host
  }
}

// The daemon obeys these only from a peer on its own host, and answers none of them, so a
// request from elsewhere would look like a success and do nothing.
int refuseForOtherHost(const DaemonOptions& options, const char* verb) {
  printError("the Boolean Daemon obeys \"" + std::string(verb) +
             "\" only from its own host, and " + options.host +
             " is another host; run this command on " + options.host + ".");
  return kExitRefused;
}

// A log named by the daemon's clients is made only inside the daemon's own log directory.
bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool answers(const std::string& target) {
  char* text = nullptr;
  int rc = tevDaemonCheck(target.c_str(), &text);
  tev::tools::dropText(&text);
  return rc == TEV_OK;
}

std::string contextOf(const std::string& shown) { return "tevbd on " + shown + ": "; }

int stopDaemon(const std::string& target, const std::string& shown) {
  char* text = nullptr;
  int rc = tevDaemonTerminate(target.c_str(), &text);
  if (rc != TEV_OK) return reportFailure(rc, &text, contextOf(shown));
  // The daemon does not answer "Die"; whether it ended shows only in its no longer answering.
  for (int i = 0; i < kStopPolls; ++i) {
    if (!answers(target)) {
      std::printf("tevbd on %s has stopped.\n", shown.c_str());
      return kExitOk;
    }
    std::this_thread::sleep_for(kStopPollInterval);
  }
  printError("tevbd on " + shown + " was asked to stop but still answers.");
  return kExitFailure;
}

int reportLog(const std::string& target, const std::string& shown) {
  char* text = nullptr;
  char* log = nullptr;
  int rc = tevDaemonReportLog(target.c_str(), &log, &text);
  if (rc != TEV_OK) return reportFailure(rc, &text, contextOf(shown));
  // The daemon's text follows its keyword after one blank.
  std::printf("%s\n", log[0] == ' ' ? log + 1 : log);
  tevFree(log);
  return kExitOk;
}

// Says what was asked of the daemon, or why it could not be asked.
int ask(int rc, char** text, const std::string& shown, const std::string& what) {
  if (rc != TEV_OK) return reportFailure(rc, text, contextOf(shown));
  std::printf("%s\n", what.c_str());
  return kExitOk;
}

}  // namespace

int daemonCommand(const DaemonOptions& options) {
  tevBdInit();
  if (!options.port.empty()) tevBdProcessPortNum(options.port.c_str());
  const bool local = options.host.empty() || isThisHost(options.host);
  const std::string shown = options.host.empty() ? thisHostName() : options.host;
  const char* verb = verbOf(options.action);
  if (verb != nullptr && !local) return refuseForOtherHost(options, verb);
  if (options.action == DaemonAction::kStartLog && !isPlainFileName(options.logFile)) {
    printError("the Boolean Daemon writes its log only inside its own log directory: give a "
               "file name without a directory.");
    return kExitUsage;
  }
  // This host's daemon is reached on loopback, the only peer it takes orders from.
  const std::string target = local ? "127.0.0.1" : options.host;
  const std::string asked = "Asked tevbd on " + shown + " to ";
  char* text = nullptr;
  switch (options.action) {
    case DaemonAction::kCheck: {
      int rc = tevDaemonCheck(target.c_str(), &text);
      return ask(rc, &text, shown, "tevbd on " + shown + " is running.");
    }
    case DaemonAction::kStop:
      return stopDaemon(target, shown);
    case DaemonAction::kStartLog: {
      int rc = tevDaemonStartLog(target.c_str(), options.logFile.c_str(), &text);
      return ask(rc, &text, shown, asked + "start its log in " + options.logFile + ".");
    }
    case DaemonAction::kStopLog:
      return ask(tevDaemonStopLog(target.c_str(), &text), &text, shown, asked + "stop its log.");
    case DaemonAction::kReportLog:
      return reportLog(target, shown);
    case DaemonAction::kDebug:
      return ask(tevDaemonSetDebugMode(target.c_str(), &text), &text, shown,
                 asked + "switch to debug mode.");
  }
  return kExitFailure;
}

}  // namespace admin
