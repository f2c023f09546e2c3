// SPDX-License-Identifier: MIT
// The Windows body of the test support, for the suites that run under Wine: temporary
// directories, and helper processes started with CreateProcessA whose standard output and input
// are pipes. A process id stands where Linux has one; an exit status is the exit code itself.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tevtest {
namespace {

// The command line that CommandLineToArgvW and the C run time split back into argv.
std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    // An empty argument must be quoted as well, or it would vanish between two spaces and shift
    // those after it.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal unless a quote follows them. One backslash before a quote becomes
      // 1 * 2 + 1 = 3, two that read back as one and a third that escapes the quote; before any
      // other character the run is written as it is.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    // The closing quote comes next, so trailing backslashes are doubled, or the last would escape
    // it.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

// The caller's environment with extraEnv laid over it, as CreateProcessA takes it: NAME=value
// entries, each ended by a NUL, and one more NUL.
std::vector<char> environmentBlock(const std::vector<std::string>& extraEnv) {
  std::vector<std::string> entries;
  char* block = GetEnvironmentStringsA();
  for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) entries.emplace_back(p);
  FreeEnvironmentStringsA(block);
  for (const std::string& extra : extraEnv) {
    // The name keeps its '=', so that "PATH=" does not also match "PATHEXT=".
    std::string name = extra.substr(0, extra.find('=') + 1);
    for (auto it = entries.begin(); it != entries.end();) {
      // Windows ignores case in variable names, so an inherited "Path=" has to make way for
      // "PATH=". Erasing yields the next valid iterator.
      it = _strnicmp(it->c_str(), name.c_str(), name.size()) == 0 ? entries.erase(it) : it + 1;
    }
    entries.push_back(extra);
  }
  std::vector<char> out;
  for (const std::string& e : entries) {
    out.insert(out.end(), e.begin(), e.end());
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

// A HANDLE is kept in an int field. Windows handles have only 32 significant bits, and going
// through intptr_t extends the sign again on the way back.
HANDLE asHandle(int value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }
int asInt(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

}  // namespace

TempDir::TempDir() {
  char base[MAX_PATH];
  DWORD n = GetTempPathA(sizeof base, base);
  // When the buffer is too small, the call returns the size it needs instead of the length
  // written, hence the second test.
  if (n == 0 || n >= sizeof base) throw std::runtime_error("GetTempPathA failed");
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[MAX_PATH + 64];
    std::snprintf(name, sizeof name, "%stev-test-%lu-%lu-%d", base, GetCurrentProcessId(),
                  GetTickCount(), attempt);
    // Creation fails if the name exists, so success means the directory is new and this object may
    // delete it later. Otherwise the next attempt number gives another name.
    if (CreateDirectoryA(name, nullptr)) {
      path_ = name;
      return;
    }
  }
  throw std::runtime_error("CreateDirectoryA failed");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, for example when a file in the
  // directory is still open.
  std::filesystem::remove_all(path_, ec);
}

std::string binPath(const std::string& name) {
  std::string path = std::string(TEV_TEST_BIN_DIR) + "/" + name;
  // The length test comes first because size() - 4 would wrap around for shorter names. "tevbd"
  // becomes "tevbd.exe", while a name that already ends so is kept.
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".exe") == 0 ? path : path + ".exe";
}

std::string libPath(const std::string& name) { return std::string(TEV_TEST_LIB_DIR) + "/" + name; }

bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE outRead, outWrite, inRead, inWrite;
  if (!CreatePipe(&outRead, &outWrite, &inheritable, 0) ||
      !CreatePipe(&inRead, &inWrite, &inheritable, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // Only the child's ends are inherited.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  // A child holding its own copy of this end would never see its input end, even after the parent
  // closed it.
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::string line = commandLine(argv);
  // CreateProcessA takes a pointer to non-const characters, so the line goes into a buffer of its
  // own with its NUL.
  std::vector<char> writable(line.begin(), line.end());
  writable.push_back('\0');
  std::vector<char> env = environmentBlock(extraEnv);
  PROCESS_INFORMATION info = {};
  BOOL started = CreateProcessA(argv[0].c_str(), writable.data(), nullptr, nullptr, TRUE, 0,
                                env.data(), nullptr, &startup, &info);
  // The parent must drop its copies of the child's ends. While it held outWrite, the pipe would
  // never count as closed, and readAll would always run to its deadline.
  CloseHandle(outWrite);
  CloseHandle(inRead);
  if (!started) {
    // The destructor does not run when a constructor throws, so the remaining ends are closed by
    // hand.
    CloseHandle(outRead);
    CloseHandle(inWrite);
    throw std::runtime_error("CreateProcessA failed for " + argv[0]);
  }
  CloseHandle(info.hThread);
  pid_ = static_cast<pid_t>(info.dwProcessId);
  process_ = asInt(info.hProcess);
  out_ = asInt(outRead);
  in_ = asInt(inWrite);
}

Child::~Child() {
  // Only wait() sets reaped_, so a child that was merely killed is terminated and waited for here
  // too. The code 137 is 128 + 9, the same that kill(9) gives.
  if (!reaped_) {
    TerminateProcess(asHandle(process_), 137);
    WaitForSingleObject(asHandle(process_), INFINITE);
  }
  CloseHandle(asHandle(process_));
  CloseHandle(asHandle(out_));
  if (in_ != -1) CloseHandle(asHandle(in_));
}

namespace {

// Appends what the pipe holds now: 1 when something came, 0 when nothing is there yet, -1 once
// the child and every process that inherited the pipe's end have closed it.
int readAvailable(HANDLE pipe, std::string* into) {
  DWORD available = 0;
  // Peeking first keeps this from blocking, as ReadFile on an empty pipe would wait and the
  // callers could not keep their deadlines.
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return -1;
  if (available == 0) return 0;
  char buffer[4096];
  DWORD n = 0;
  if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr)) return -1;
  into->append(buffer, n);
  return 1;
}

}  // namespace

std::string Child::readLine(int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    // Lines left over from an earlier read are served before the pipe is touched, since one read
    // can bring several.
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    int got = readAvailable(asHandle(out_), &pending_);
    // Timeout and end of output both give "", just like an empty line. An unfinished line stays in
    // pending_, where a later readAll picks it up.
    if (got < 0 || (got == 0 && std::chrono::steady_clock::now() >= deadline)) return "";
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Child::readAll(int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // Starts with what readLine took from the pipe but did not return.
  std::string all = pending_;
  pending_.clear();
  for (;;) {
    int got = readAvailable(asHandle(out_), &all);
    // Unlike in readLine, the deadline also holds while data keeps coming, so a child that never
    // stops writing cannot keep the caller here.
    if (got < 0 || std::chrono::steady_clock::now() >= deadline) return all;
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::writeLine(const std::string& line) {
  std::string text = line + "\n";
  DWORD n = 0;
  WriteFile(asHandle(in_), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// Waits without a time limit. The process handle stays open until the destructor, so a second call
// returns the same code.
int Child::wait() {
  WaitForSingleObject(asHandle(process_), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(asHandle(process_), &code);
  reaped_ = true;
  return static_cast<int>(code);
}

// The code follows the shell's 128 + signal rule, so signal 15 gives 143. Termination is only
// started here; wait() tells when it is complete.
void Child::kill(int signal) { TerminateProcess(asHandle(process_), 128 + signal); }

int exitCode(int status) { return status; }

}  // namespace tevtest
