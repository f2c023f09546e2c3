// SPDX-License-Identifier: MIT
// The command that tevAdminTool run holds a lock for: started as a child of the tool and ended
// with the tool. What differs between systems lives in command_process_posix.cpp and
// command_process_win32.cpp.
//
// POSIX. The command starts with the signal state it would have had without the tool. The tool
// passes the interrupt, termination, hang-up and quit signals it receives on to the
// command and outlives it, so that it can release the lock. The command is also given
// PR_SET_PDEATHSIG (SIGTERM): a tool killed with SIGKILL leaves its lock to a dead owner, and the
// command must not go on working unlocked. What that covers: the command itself, the tool's
// direct child, and nothing it starts in turn; it does not survive the exec of a set-user-ID or
// set-group-ID program (or one with file capabilities), which the kernel clears it for; and a
// command that ignores or catches SIGTERM may still go on.
//
// Windows. The command and every process it starts run in a job object that ends them all when
// its last handle, the tool's, closes: when the tool ends in any way, TerminateProcess included.
// Ctrl+C and Ctrl+Break reach the command through the console they share, while the tool
// ignores them, so that it outlives the command and can release the lock.
#ifndef TEV_TOOLS_ADMIN_COMMAND_PROCESS_H
#define TEV_TOOLS_ADMIN_COMMAND_PROCESS_H

#include <memory>
#include <string>
#include <vector>

namespace admin {

// The statuses of a command that never ran, as a shell gives them.
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

// The words that run a shell command line: /bin/sh -c TEXT, or cmd.exe /d /s /c TEXT on Windows.
std::vector<std::string> shellWords(const std::string& text);

// While it lives, the interrupt, termination, hang-up and quit signals (on Windows Ctrl+C and
// Ctrl+Break) reach the command it runs instead of ending the tool, so that the tool outlives the
// command and can release the lock after it; a signal that comes once the command has ended is
// dropped. Signals the tool was started with ignored stay ignored, for the command too. Not
// thread-safe: one per process, since it installs signal handlers.
class CommandSession {
 public:
  CommandSession();
  ~CommandSession();
  CommandSession(const CommandSession&) = delete;
  CommandSession& operator=(const CommandSession&) = delete;

  // Runs argv (looked up along PATH) to its end and gives its exit status, or 128+N when signal N
  // ended it. A command that cannot be started is named on standard error, with kNotFound or
  // kCannotRun.
  int run(const std::vector<std::string>& argv);
  // Runs the shell command line text (shellWords) the same way.
  int runShell(const std::string& text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_COMMAND_PROCESS_H
