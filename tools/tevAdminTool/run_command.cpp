// SPDX-License-Identifier: MIT
// tevAdminTool run: hold the Edit Lock on a path for the life of a command, as flock(1) holds a
// whole-file lock. The lock names this process as its owner, so it stays valid while the tool
// waits for the command, and a contender that finds it refuses at once.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "command_process.h"
#include "commands.h"
#include "exit_status.h"
#include "library/for_tools.h"
#include "shown_text.h"
#include "tev/tev.h"

namespace admin {
namespace {

constexpr size_t kMaxDefaultReason = 200;
// The pauses of --wait start short, so that a lock released soon is taken soon, and double up to
// a second, so that a long wait costs the holder's host little.
constexpr std::chrono::milliseconds kFirstPause(20);
constexpr std::chrono::milliseconds kLongestPause(1000);

// A reason that can stand in a Lock-Stake file: a line end in it would break the file.
bool isOneLine(const std::string& text) {
  for (char c : text) {
    if (c == '\n' || c == '\r') return false;
  }
  return true;
}

std::string defaultReason(const std::vector<std::string>& command) {
  std::string reason = "tevAdminTool run:";
  for (const auto& word : command) reason += " " + word;
  for (char& c : reason) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (reason.size() > kMaxDefaultReason) reason.resize(kMaxDefaultReason);
  return reason;
}

std::string shownField(const char* text) { return shown(text != nullptr ? text : ""); }

// Names the holder of a lock that could not be taken, and what may be done about it.
void describeHolder(const RunOptions& options, int refusal) {
  const std::string path = shown(options.path);
  char* text = nullptr;
  tevLockStake* chain = nullptr;
  int rc = tevGetEditLockDetails(options.path.c_str(), &chain, &text);
  tev::tools::dropText(&text);
  std::string message = path + " is locked by another process.";
  if (rc == TEV_OK && chain != nullptr && chain->owner != nullptr &&
      chain->owner->process != nullptr) {
    const tevOwnerInfo& owner = *chain->owner;
    message = path + " is locked by " + shownField(owner.loginName) + " on " +
              shownField(owner.process->hostName) + ", process " +
              std::to_string(owner.process->pid) + " (" + shownField(owner.appIdentifier) +
              "), since " +
              shownField(chain->lockInfo != nullptr ? chain->lockInfo->timeLocked : nullptr) +
              ".";
  }
  tevFreeLockStake(chain);
  if (options.waitSeconds > 0) message += " It was still held when the wait ran out.";
  if (refusal == TEV_OWNER_UNKNOWN) {
    message += " Whether that process lives cannot be told (its host's tevbd does not "
               "answer); once it is known to have ended, 'tevAdminTool release-one --force " +
               path + "' clears the lock.";
  }
  printError(message);
}

bool isConflict(int rc) { return rc == TEV_ALREADY_LOCKED || rc == TEV_OWNER_UNKNOWN; }

// Tries for the lock once, or with --wait again after growing pauses until the time is up. The
// library itself never waits: each try is refused at once while another holds the lock, and
// only an owner on an unreachable host makes one try last (up to the daemon's time limits).
int takeLock(const RunOptions& options, const std::string& reason) {
  char* text = nullptr;
  int rc = tevInit("tevAdminTool", 0, &text);
  if (rc != TEV_OK) return reportFailure(rc, &text);
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(options.waitSeconds));
  auto pause = Clock::duration(kFirstPause);
  for (;;) {
    rc = tevGetEditLock(options.path.c_str(), reason.c_str(), &text);
    const auto now = Clock::now();
    if (!isConflict(rc) || now >= deadline) break;
    tev::tools::dropText(&text);
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min(pause * 2, Clock::duration(kLongestPause));
  }
  if (isConflict(rc)) {
    tev::tools::dropText(&text);
    describeHolder(options, rc);
    return options.conflictExitCode;
  }
  return rc == TEV_OK ? kExitOk : reportPathFailure(rc, &text, options.path);
}

void releaseLock(const std::string& path) {
  char* text = nullptr;
  int rc = tevReleaseEditLock(path.c_str(), &text);
  if (rc == TEV_OK) return;
  std::string why = text != nullptr ? text : "result code " + std::to_string(rc);
  tev::tools::dropText(&text);
  printError("the Edit Lock on " + shown(path) + " could not be released: " + why);
}

// The release runs while the signals are still caught: one that comes late is dropped rather
// than ending the tool before the lock is released.
int runLocked(const RunOptions& options, const std::vector<std::string>& argv) {
  CommandSession session;
  int status = options.shellCommandGiven ? session.runShell(options.shellCommand)
                                         : session.run(argv);
  releaseLock(options.path);
  return status;
}

}  // namespace

int runCommand(const RunOptions& options) {
  if (options.command.empty() && !options.shellCommandGiven) {
    printError("run: no command given: name one after PATH, or give -c STRING.");
    return kExitUsage;
  }
  if (!options.command.empty() && options.shellCommandGiven) {
    printError("run: give a command after PATH or -c STRING, not both.");
    return kExitUsage;
  }
  if (options.reasonGiven && !isOneLine(options.reason)) {
    printError("run: a reason must be one line.");
    return kExitUsage;
  }
  const std::vector<std::string> argv =
      options.shellCommandGiven
          ? shellWords(options.shellCommand)
          : options.command;
  std::string reason = options.reasonGiven ? options.reason : defaultReason(argv);
  int status = takeLock(options, reason);
  if (status != kExitOk) return status;
  return runLocked(options, argv);
}

}  // namespace admin
