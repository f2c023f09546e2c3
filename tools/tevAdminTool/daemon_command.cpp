// SPDX-License-Identifier: MIT
// tevAdminTool daemon: check a host's Boolean Daemon, stop it, steer its log, switch it to debug.
//
// The daemon answers none of the orders (Die, StartLog, StopLog, Debug), and it may refuse one
// without a word to the sender: a log file it may not open, a sender it does not take orders
// from. So the outcome of each order is read back afterwards: the log orders and debug through
// ReportLog, the stop through the daemon no longer answering.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "commands.h"
#include "daemon/server_user.h"
#include "daemon_outcome.h"
#include "lock_json.h"
#include "exit_status.h"
#include "library/for_tools.h"
#include "platform/platform.h"
#include "quiet_stderr.h"
#include "shown_text.h"
#include "system_words.h"
#include "tev/tev.h"
#include "this_host.h"

namespace admin {
namespace {

// How long a stopped daemon may go on answering before the stop counts as failed.
constexpr int kStopPolls = 30;
constexpr auto kStopPollInterval = std::chrono::milliseconds(100);
// How long an order may take to show in the daemon's report. The library waits until the daemon
// closes the order's connection, which this daemon does once it has acted; a daemon that closes
// first may still take the question (a connection of its own) before the order.
constexpr int kConfirmPolls = 10;
constexpr auto kConfirmPollInterval = std::chrono::milliseconds(50);

// A daemon that is stopping resets the connections it has not served, and the library warns of
// each reset on standard error; when the tool has asked the daemon to stop, those resets are what
// it waits for: QuietStandardError keeps them off the screen.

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

std::string contextOf(const std::string& hostName) { return "tevbd on " + hostName + ": "; }

int stopDaemon(const std::string& target, const std::string& hostName, DaemonOutcome* out) {
  char* text = nullptr;
  int rc = TEV_OK;
  bool stopped = false;
  {
    QuietStandardError quiet;
    rc = tevDaemonTerminate(target.c_str(), &text);
    // Whether it ended shows only in its no longer answering.
    for (int i = 0; rc == TEV_OK && i < kStopPolls && !stopped; ++i) {
      stopped = !answers(target);
      if (!stopped) std::this_thread::sleep_for(kStopPollInterval);
    }
  }
  uint32_t user = 0;
  const auto port = static_cast<uint16_t>(tevBdGetServerPort(0));
  if (rc != TEV_OK && tev::daemon::greetingUser(tev::daemon::Family::kIPv4, port, &user) ==
                          ECONNREFUSED) {
    // Nothing listens: the daemon is stopped already, which is what was asked.
    tev::tools::dropText(&text);
    out->message = "tevbd on " + hostName + " is not running (nothing listens on port " +
                   std::to_string(port) + "): nothing to stop.";
    out->facts["stopped"] = true;
    out->facts["wasRunning"] = false;
    return kExitOk;
  }
  if (rc != TEV_OK) return reportFailure(rc, &text, contextOf(hostName));
  out->facts["stopped"] = stopped;
  out->facts["wasRunning"] = true;
  if (stopped) {
    out->message = "tevbd on " + hostName + " has stopped.";
    return kExitOk;
  }
  printError("tevbd on " + hostName + " was asked to stop but still answers. " + kWhoMayOrder +
             "; " + kServiceStopText + ".");
  return kExitRefused;
}

// The daemon's log information: its log file's path or "off", then " (debug on)" in debug mode.
struct LogState {
  std::string log;
  bool debug = false;
};

int readLogState(const std::string& target, const std::string& hostName, LogState* out,
                 std::string* report) {
  char* text = nullptr;
  char* log = nullptr;
  int rc = tevDaemonReportLog(target.c_str(), &log, &text);
  if (rc != TEV_OK) return reportFailure(rc, &text, contextOf(hostName));
  // The daemon's text follows its keyword after one blank.
  *report = shown(log[0] == ' ' ? log + 1 : log);
  tevFree(log);
  constexpr char kDebugMark[] = " (debug on)";
  const size_t mark = report->rfind(kDebugMark);
  out->debug = mark != std::string::npos && mark + sizeof kDebugMark - 1 == report->size();
  out->log = out->debug ? report->substr(0, mark) : *report;
  return kExitOk;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// An order whose outcome shows in the daemon's report.
struct Order {
  std::string done;  // "started its log in x.log"
  std::string notDone;  // "did not start its log in x.log"
  std::string mayRefuse;  // why the daemon may have refused it
  std::function<bool(const LogState&)> obeyed;
};

// After the order was sent (rc), reads the daemon's report until it shows the order obeyed, or
// the time is up: a refusal, which says what the daemon still does.
void putLogState(const LogState& state, DaemonOutcome* out) {
  out->facts["log"] = state.log;
  out->facts["debug"] = state.debug;
}

int confirm(int rc, char** text, const std::string& target, const std::string& hostName,
            const Order& order, DaemonOutcome* out) {
  if (rc != TEV_OK) return reportFailure(rc, text, contextOf(hostName));
  LogState state;
  std::string report;
  for (int i = 0; i < kConfirmPolls; ++i) {
    if (i > 0) std::this_thread::sleep_for(kConfirmPollInterval);
    int status = readLogState(target, hostName, &state, &report);
    if (status != kExitOk) return status;
    if (order.obeyed(state)) {
      out->message = "tevbd on " + hostName + " " + order.done + " (it reports: " + report + ").";
      putLogState(state, out);
      out->facts["done"] = true;
      return kExitOk;
    }
  }
  putLogState(state, out);
  out->facts["done"] = false;
  printError("tevbd on " + hostName + " " + order.notDone + "; it reports: " + report + ". " +
             order.mayRefuse + "; its own log (or standard error) says why.");
  return kExitRefused;
}

int reportLog(const std::string& target, const std::string& hostName, DaemonOutcome* out) {
  LogState state;
  std::string report;
  int status = readLogState(target, hostName, &state, &report);
  if (status != kExitOk) return status;
  out->message = report;
  putLogState(state, out);
  return status;
}

bool hasNoIPv6(int err) {
  return err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == ENETUNREACH;
}

// This host's daemon listens on IPv4 and, where the host has IPv6, on IPv6; the library asks over
// IPv4 only. A program of another user that holds the port on one family answers the clients of
// that family in the daemon's name, which the users behind the two greetings show. kExitOk when
// one user answers on both (or IPv6 has no listener or no IPv6 at all).
int checkBothFamilies(const std::string& hostName) {
  using tev::daemon::Family;
  const auto port = static_cast<uint16_t>(tevBdGetServerPort(0));
  uint32_t ipv4User = 0;
  uint32_t ipv6User = 0;
  int ipv4 = tev::daemon::greetingUser(Family::kIPv4, port, &ipv4User);
  int ipv6 = tev::daemon::greetingUser(Family::kIPv6, port, &ipv6User);
  if (ipv6 == ECONNREFUSED || hasNoIPv6(ipv6)) return kExitOk;
  const std::string where = contextOf(hostName) + "port " + std::to_string(port);
  if (ipv4 == 0 && ipv6 == 0 && ipv4User == ipv6User) return kExitOk;
  if (ipv4 == 0 && ipv6 == 0) {
    printError(where + " is held by user " + std::to_string(ipv4User) + " on IPv4 and by user " +
               std::to_string(ipv6User) +
               " on IPv6: one of them is another program, which answers that family's clients "
               "in tevbd's name. End it, then restart tevbd.");
    return kExitFailure;
  }
  if (ipv6 == EPROTO) {
    printError(where + " on IPv6 (::1) is held by a program that is not tevbd; it answers IPv6 "
               "clients in tevbd's name. End it, then restart tevbd.");
    return kExitFailure;
  }
  // The users cannot be told (no socket diagnostics here): the check stands on IPv4 alone.
  if (ipv4 != 0 || ipv6 != 0) {
    int err = ipv6 != 0 ? ipv6 : ipv4;
    std::fprintf(stderr, "tevAdminTool: warning: %scannot tell who answers on IPv6: %s\n",
                 contextOf(hostName).c_str(), tev::platform::errorText(err).c_str());
  }
  return kExitOk;
}

// Says that the daemon answers, or why it could not be asked.
int check(const std::string& target, const std::string& hostName, bool local, DaemonOutcome* out) {
  char* text = nullptr;
  int rc = tevDaemonCheck(target.c_str(), &text);
  if (rc != TEV_OK) return reportFailure(rc, &text, contextOf(hostName));
  if (local) {
    int status = checkBothFamilies(hostName);
    if (status != kExitOk) return status;
  }
  out->message = "tevbd on " + hostName + " is running.";
  out->facts["running"] = true;
  return kExitOk;
}

int startLog(const std::string& target, const std::string& hostName, const std::string& file,
             DaemonOutcome* out) {
  char* text = nullptr;
  int rc = tevDaemonStartLog(target.c_str(), file.c_str(), &text);
  Order order{"started its log in " + file, "did not start its log in " + file,
              std::string("It opens only a regular file of its log directory (tevbd -log-dir), "
                          "never through a symbolic link, and ") + kWhoMayOrder,
              [&file](const LogState& s) { return endsWith(s.log, "/" + file); }};
  return confirm(rc, &text, target, hostName, order, out);
}

int stopLog(const std::string& target, const std::string& hostName, DaemonOutcome* out) {
  char* text = nullptr;
  int rc = tevDaemonStopLog(target.c_str(), &text);
  // A daemon in the background without a log file falls back to the system log: the order is
  // carried out once the report no longer names a file.
  Order order{"stopped its log", "did not stop its log", std::string(kWhoMayOrder),
              [](const LogState& s) { return s.log == "off" || s.log == "syslog"; }};
  return confirm(rc, &text, target, hostName, order, out);
}

int debug(const std::string& target, const std::string& hostName, DaemonOutcome* out) {
  char* text = nullptr;
  int rc = tevDaemonSetDebugMode(target.c_str(), &text);
  Order order{"switched to debug mode", "did not switch to debug mode",
              std::string(kWhoMayOrder), [](const LogState& s) { return s.debug; }};
  return confirm(rc, &text, target, hostName, order, out);
}

int act(const DaemonOptions& options, const std::string& target, const std::string& hostName,
        bool local, DaemonOutcome* out) {
  switch (options.action) {
    case DaemonAction::kCheck: return check(target, hostName, local, out);
    case DaemonAction::kStop: return stopDaemon(target, hostName, out);
    case DaemonAction::kStartLog: return startLog(target, hostName, options.logFile, out);
    case DaemonAction::kStopLog: return stopLog(target, hostName, out);
    case DaemonAction::kReportLog: return reportLog(target, hostName, out);
    case DaemonAction::kDebug: return debug(target, hostName, out);
  }
  return kExitFailure;
}

}  // namespace

int daemonCommand(const DaemonOptions& options) {
  tevBdInit();
  if (!options.port.empty()) tevBdProcessPortNum(options.port.c_str());
  const bool local = options.host.empty() || isThisHost(options.host);
  const std::string hostName = options.host.empty() ? thisHostName() : options.host;
  const char* verb = verbOf(options.action);
  if (verb != nullptr && !local) return refuseForOtherHost(options, verb);
  if (options.action == DaemonAction::kStartLog && !isPlainFileName(options.logFile)) {
    printError("the Boolean Daemon writes its log only inside its own log directory: give a "
               "file name without a directory.");
    return kExitUsage;
  }
  // This host's daemon is reached on loopback, the only peer it takes orders from.
  const std::string target = local ? "127.0.0.1" : options.host;
  DaemonOutcome out;
  int status = act(options, target, hostName, local, &out);
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  putText(context, "host", hostName.c_str());
  context["port"] = tevBdGetServerPort(0);
  printOutcome(out, options.json, options.command, context);
  return status;
}

}  // namespace admin
