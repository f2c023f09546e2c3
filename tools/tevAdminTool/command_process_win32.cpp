// SPDX-License-Identifier: MIT
#include "command_process.h"

#include <windows.h>

#include <system_error>

#include "exit_status.h"

namespace admin {
namespace {

// The console's Ctrl+C and Ctrl+Break go to every process attached to it, the command included:
// the tool itself only waits for the command to end.
BOOL WINAPI ignoreInterrupt(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// One argument as the C run time's command-line parser reads it back: quoted when it holds a
// blank or a quote or is empty; backslashes doubled only before a quote.
void appendQuoted(const std::string& word, std::string* line) {
  if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
    *line += word;
    return;
  }
  *line += '"';
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') *line += std::string(2 * backslashes + 1, '\\');
    else *line += std::string(backslashes, '\\');
    backslashes = 0;
    *line += c;
  }
  *line += std::string(2 * backslashes, '\\');
  *line += '"';
}

std::string systemText(DWORD failure) {
  return std::system_category().message(static_cast<int>(failure));
}

}  // namespace

struct CommandSession::State {
  HANDLE job = nullptr;
  // Starts the command line, whose program is named, in the job, and waits for it.
  int runLine(const std::string& program, const std::string& line);
};

std::vector<std::string> shellWords(const std::string& text) {
  return {"cmd.exe", "/d", "/s", "/c", text};
}

CommandSession::CommandSession() : state_(std::make_unique<State>()) {
  SetConsoleCtrlHandler(ignoreInterrupt, TRUE);
  state_->job = CreateJobObjectA(nullptr, nullptr);
  if (state_->job == nullptr) return;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(state_->job, JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    CloseHandle(state_->job);
    state_->job = nullptr;
  }
}

// Closing the job ends whatever the command left running: it would go on without the lock.
CommandSession::~CommandSession() {
  if (state_->job != nullptr) CloseHandle(state_->job);
  SetConsoleCtrlHandler(ignoreInterrupt, FALSE);
}

int CommandSession::State::runLine(const std::string& program, const std::string& line) {
  // A command that could outlive the tool must not start at all.
  if (job == nullptr) {
    printError(program + ": cannot make the job object that ends the command with the tool");
    return kCannotRun;
  }
  std::string writable = line;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // Started suspended, so that it runs no instruction outside the job.
  if (!CreateProcessA(nullptr, &writable[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &process)) {
    DWORD failure = GetLastError();
    printError(program + ": " + systemText(failure));
    return failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND ? kNotFound
                                                                              : kCannotRun;
  }
  if (!AssignProcessToJobObject(job, process.hProcess)) {
    DWORD failure = GetLastError();
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    printError(program + ": cannot put it in the job that ends it with the tool: " +
               systemText(failure));
    return kCannotRun;
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = kExitFailure;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

int CommandSession::run(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& word : argv) {
    if (!line.empty()) line += ' ';
    appendQuoted(word, &line);
  }
  return state_->runLine(argv[0], line);
}

// cmd.exe reads its command line itself, not by the C run time's rules: with /s it takes what
// follows /c between the first and the last quote exactly as it stands.
int CommandSession::runShell(const std::string& text) {
  return state_->runLine("cmd.exe", "cmd.exe /d /s /c \"" + text + "\"");
}

}  // namespace admin
