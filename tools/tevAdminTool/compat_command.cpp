// SPDX-License-Identifier: MIT
// tevAdminTool compat: check this host's Compatibility Daemon, stop it, steer its log, switch it
// to debug mode.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "commands.h"
#include "environment.h"
#include "library/for_tools.h"
#include "exit_status.h"
#include "daemon_outcome.h"
#include "lock_json.h"
#include "shown_text.h"
#include "tev/tev.h"

namespace admin {
namespace {

// How long a stopped daemon may go on listening before the stop counts as failed.
constexpr int kStopPolls = 30;
// Thirty polls at this pause give the daemon about three seconds, plus the time the asking itself
// takes.
constexpr auto kStopPollInterval = std::chrono::milliseconds(100);

// Ends in a blank because reportFailure joins it straight to the library's text.
constexpr char kContext[] = "tevcompatd: ";

constexpr char kDebugMark[] = " (debug on)";

bool debugOn(const std::string& state, const std::string& = "") {
  return state.size() >= sizeof kDebugMark - 1 &&
         state.compare(state.size() - (sizeof kDebugMark - 1), sizeof kDebugMark - 1,
                       kDebugMark) == 0;
}

// The log state as fields: the log file or "off", and whether debug mode is on.
void putLogState(const std::string& state, DaemonOutcome* out) {
  const bool debug = debugOn(state);
  out->facts["log"] = debug ? state.substr(0, state.size() - (sizeof kDebugMark - 1)) : state;
  out->facts["debug"] = debug;
}

// A log named by the daemon's clients is made only inside the daemon's own log directory.
bool isPlainFileName(const std::string& name) {
  // "x.log" passes; "", ".", "..", "logs/x.log" and "/x.log" do not.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// What the daemon says of its log: the log file or "off", and " (debug on)" in debug mode.
int logState(std::string* state) {
  char* text = nullptr;
  char* info = nullptr;
  int rc = tevCompatDReportLog(&info, &text);
  if (rc != TEV_OK) return reportFailure(rc, &text, kContext);
  // The daemon's text follows its keyword after one blank.
  *state = shown(info[0] == ' ' ? info + 1 : info);
  tevFree(info);
  return kExitOk;
}

// Asks for the log report merely as a sign of life and throws it away. Unlike logState it prints
// nothing, since stopDaemon expects the asking to fail once the daemon is gone. Any result other
// than TEV_OK counts as no answer.
bool answers() {
  char* text = nullptr;
  char* info = nullptr;
  int rc = tevCompatDReportLog(&info, &text);
  tev::tools::dropText(&text);
  tevFree(info);
  return rc == TEV_OK;
}

int stopDaemon(DaemonOutcome* out) {
  char* text = nullptr;
  int rc = tevCompatDTerminate(&text);
  if (rc != TEV_OK) return reportFailure(rc, &text, kContext);
  // The daemon does not answer "Die"; whether it ended shows only in its no longer answering.
  for (int i = 0; i < kStopPolls; ++i) {
    if (!answers()) {
      out->message = "tevcompatd has stopped.";
      out->facts["stopped"] = true;
      return kExitOk;
    }
    std::this_thread::sleep_for(kStopPollInterval);
  }
  out->facts["stopped"] = false;
  printError("tevcompatd was asked to stop but still answers (it obeys only root or its own "
             "user).");
  return kExitRefused;
}

// Sends a request without a reply, then reads the log state back to see whether it was obeyed.
int steer(int rc, char** text, const std::string& done, bool (*obeyed)(const std::string&,
                                                                          const std::string&),
          const std::string& wanted, DaemonOutcome* out) {
  if (rc != TEV_OK) return reportFailure(rc, text, kContext);
  std::string state;
  int status = logState(&state);
  if (status != kExitOk) return status;
  putLogState(state, out);
  out->facts["done"] = obeyed(state, wanted);
  if (!obeyed(state, wanted)) {
    printError("tevcompatd did not " + done + " (it obeys only root or its own user; its log "
               "says why). Its log: " + state);
    return kExitRefused;
  }
  out->message = "tevcompatd: " + state;
  return kExitOk;
}

// The slash makes the name match from its first character: for "x.log", a state of "/var/max.log"
// does not count.
bool logIn(const std::string& state, const std::string& file) {
  return state.rfind("/" + file) != std::string::npos;
}

// Searching backwards from position 0 tests the beginning alone, so "off (debug on)" also counts
// as stopped.
bool logOff(const std::string& state, const std::string&) { return state.rfind("off", 0) == 0; }

int act(const CompatOptions& options, DaemonOutcome* out) {
  char* text = nullptr;
  std::string state;
  switch (options.action) {
    case CompatAction::kCheck: {
      int status = logState(&state);
      if (status != kExitOk) return status;
      out->message = "tevcompatd is running (log: " + state + ").";
      out->facts["running"] = true;
      putLogState(state, out);
      return status;
    }
    case CompatAction::kStop:
      return stopDaemon(out);
    case CompatAction::kDebug:
      return steer(tevCompatDSetDebugMode(&text), &text, "switch to debug mode", debugOn, "", out);
    case CompatAction::kStartLog:
      return steer(tevCompatDStartLog(options.logFile.c_str(), &text), &text,
                   "start its log in " + options.logFile, logIn, options.logFile, out);
    case CompatAction::kStopLog:
      return steer(tevCompatDStopLog(&text), &text, "stop its log", logOff, "", out);
    case CompatAction::kReportLog: {
      int status = logState(&state);
      if (status != kExitOk) return status;
      out->message = state;
      putLogState(state, out);
      return status;
    }
  }
  return kExitFailure;
}

}  // namespace

int compatCommand(const CompatOptions& options) {
  if (!options.port.empty()) setEnvironment("TEV_COMPAT_PORTNUM", options.port.c_str());
  if (options.action == CompatAction::kStartLog && !isPlainFileName(options.logFile)) {
    printError("tevcompatd writes its log only inside its own log directory: give a file name "
               "without a directory.");
    return kExitUsage;
  }
  DaemonOutcome out;
  int status = act(options, &out);
  printOutcome(out, options.json, options.command, nlohmann::ordered_json::object());
  return status;
}

}  // namespace admin
