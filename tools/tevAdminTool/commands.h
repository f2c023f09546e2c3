// SPDX-License-Identifier: MIT
// The subcommands of tevAdminTool: one options record and one function each. Every function
// prints its own report and messages and returns the tool's exit status (exit_status.h).
#ifndef TEV_TOOLS_ADMIN_COMMANDS_H
#define TEV_TOOLS_ADMIN_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "lock_selection.h"
#include "lock_table.h"

namespace admin {

// Which locks a listing or a release is about: every lock, or those of a host, of one process
// id on it, or of one process id with its creation time.
struct ProcessSelection {
  std::string host;  // empty: this host, when pid is given
  uint32_t pid = 0;
  int64_t creationTime = 0;
  bool hostGiven = false;
};

struct ListOptions {
  std::string dir;
  ProcessSelection who;
  LockSelection selection;
  bool json = false;
  bool linesOnly = false;
  bool nulSeparated = false;  // only the locked paths, each ended by a NUL byte
  std::vector<Column> columns;
  bool raw = false;  // the table unaligned, every value escaped to one word
  bool noHeadings = false;  // the rows alone: no header row, no SUMMARY line
};

struct ReleaseOptions {
  std::string dir;
  ProcessSelection who;
  LockSelection selection;
  bool force = false;  // otherwise only the locks whose owner is dead
  bool dryRun = false;  // say what would be released, change nothing
  bool json = false;
};

struct ReleaseOneOptions {
  std::string path;
  bool force = false;
  bool json = false;
};

struct ChainOptions {
  std::string path;
  bool json = false;
};

enum class DaemonAction { kCheck, kStop, kStartLog, kStopLog, kReportLog, kDebug };

struct DaemonOptions {
  DaemonAction action = DaemonAction::kCheck;
  std::string command;  // as typed: "daemon log start"
  bool json = false;
  std::string host;  // empty: this host
  std::string port;  // empty: TEV_PORTNUM or the default
  std::string logFile;
};

enum class CompatAction { kCheck, kStop, kStartLog, kStopLog, kReportLog, kDebug };

struct CompatOptions {
  CompatAction action = CompatAction::kCheck;
  std::string command;  // as typed: "compat log start"
  bool json = false;
  std::string port;  // empty: TEV_COMPAT_PORTNUM or the default
  std::string logFile;
};

struct RunOptions {
  std::string path;
  std::string reason;
  bool reasonGiven = false;
  std::vector<std::string> command;  // the command and its arguments, or
  std::string shellCommand;          // a command line for sh -c
  bool shellCommandGiven = false;
  double waitSeconds = 0;  // how long to try again while another holds the lock; 0: not at all
  int conflictExitCode = 1;  // the status when the lock stays held by another
};

int listCommand(const ListOptions& options);
int releaseCommand(const ReleaseOptions& options);
int releaseOneCommand(const ReleaseOneOptions& options);
int chainCommand(const ChainOptions& options);
int daemonCommand(const DaemonOptions& options);
int runCommand(const RunOptions& options);
int compatCommand(const CompatOptions& options);

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_COMMANDS_H
