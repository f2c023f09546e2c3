// SPDX-License-Identifier: MIT
// A second process for the Windows suites, started with CreateProcessA. It does one thing, says
// so on its standard output as key=value lines, and, where it holds something, keeps it until a
// line arrives on its standard input (or the input closes).
//
//   win32_helper filelock PATH shared|exclusive [readonly]
//                                                 whole-file lock on a new handle of PATH, opened
//                                                 for reading and writing or for reading only
//   win32_helper editlock PATH [--wait-go]        tevGetEditLock(PATH), after a line on its
//                                                 standard input when asked to wait; then, on
//                                                 a line "release", tevConfirmEditLock and
//                                                 tevReleaseEditLock, saying both results
//   win32_helper creation                         this process's recorded creation time
//   win32_helper status PID TIME                  tevGetProcessStatus of PID recorded at TIME
//   win32_helper exit CODE                        ends at once with CODE
//   win32_helper whoami                           the host name this process records as an
//                                                 Edit Lock owner
//   win32_helper mark PATH ARGUMENT...            writes its arguments to PATH, one a line
//   win32_helper start-service                    the daemon start-up's service step, run from
//                                                 wherever this program's copy lies
//   win32_helper ctrl-c PID                       a Ctrl+C on the console of process PID
//   win32_helper init [--wait-go]                 tevInit, after a line on its standard input
//                                                 when asked to wait; says its result code and
//                                                 whether the slot was written
//   win32_helper race PATH MARK MS                for MS milliseconds gets PATH, holds it 3 to 6
//                                                 ms and releases it, as often as it can; each
//                                                 hold makes the directory MARK, and a hold that
//                                                 finds MARK made already overlaps another. Says
//                                                 holds=, overlaps=, unexpected= (results other
//                                                 than success or a refusal) and the first
//                                                 unexpected result's text
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "daemon/startup.h"
#include "frame/creation_time.h"
#include "frame/init.h"
#include "platform/platform.h"
#include "tev/tev.h"

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;
}

void waitForLine() {
  std::string line;
  std::getline(std::cin, line);
}

int holdFileLock(const char* path, const std::string& mode, bool readOnly) {
  int fd = ::_open(path, (readOnly ? _O_RDONLY : _O_RDWR) | _O_BINARY);
  if (fd < 0) {
    say("error=open");
    return 1;
  }
  char* err = nullptr;
  int rc = mode == "shared" ? tevGetReadLock_fd(fd, &err) : tevGetWriteLock_fd(fd, &err);
  say("rc=" + std::to_string(rc));
  waitForLine();
  ::_close(fd);
  return 0;
}

int holdEditLock(const char* path, bool waitGo) {
  if (waitGo) {
    say("ready");
    waitForLine();
  }
  char* err = nullptr;
  int rc = tevGetEditLock(path, "helper", &err);
  say("pid=" + std::to_string(tev::platform::currentProcessId()));
  say("rc=" + std::to_string(rc));
  if (err != nullptr) say(std::string("error=") + err);
  tevFree(err);
  std::string line;
  std::getline(std::cin, line);
  if (line != "release") return 0;
  err = nullptr;
  say("confirm=" + std::to_string(tevConfirmEditLock(path, &err)));
  tevFree(err);
  err = nullptr;
  say("release=" + std::to_string(tevReleaseEditLock(path, &err)));
  tevFree(err);
  return 0;
}

int reportHostName() {
  char* err = nullptr;
  if (tevInit("helper", 0, &err) != TEV_OK) {
    say(std::string("error=") + (err != nullptr ? err : ""));
    tevFree(err);
    return 1;
  }
  say(std::string("host=") + tev::selfOwner().process->hostName);
  return 0;
}

int reportCreation() {
  tev::CreationTimes times = tevGetProcessCreationTimes(tev::platform::currentProcessId());
  say("pid=" + std::to_string(tev::platform::currentProcessId()));
  say("ok=" + std::to_string(times.ok ? 1 : 0));
  say("utc=" + std::to_string(times.utcField));
  waitForLine();
  return 0;
}

// Written to a new name first and then renamed, so that a reader never sees part of it.
int markArguments(int argc, char** argv) {
  std::string text;
  for (int i = 3; i < argc; ++i) text += std::string(argv[i]) + "\n";
  std::string partial = std::string(argv[2]) + ".partial";
  FILE* out = std::fopen(partial.c_str(), "wb");
  if (out == nullptr) return 1;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  return std::rename(partial.c_str(), argv[2]) == 0 ? 0 : 1;
}

// Joins the console of pid and raises Ctrl+C there, for every process on it but this one.
int raiseCtrlC(DWORD pid) {
  FreeConsole();
  if (!AttachConsole(pid)) {
    say("error=attach " + std::to_string(GetLastError()));
    return 1;
  }
  SetConsoleCtrlHandler(nullptr, TRUE);
  BOOL raised = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  DWORD err = GetLastError();
  FreeConsole();
  say(raised ? std::string("raised=1") : "error=raise " + std::to_string(err));
  return raised ? 0 : 1;
}

int initialise(bool waitGo) {
  if (waitGo) {
    say("ready");
    waitForLine();
  }
  char untouched[] = "untouched";
  char* slot = untouched;
  int rc = tevInit("startup test", 0, &slot);
  say("rc=" + std::to_string(rc));
  say(slot == untouched ? std::string("slot=unchanged") : std::string("slot=") + slot);
  if (slot != untouched && slot != tevGetOutOfMemMsg()) tevFree(slot);
  return 0;
}

// A refusal is what a contender expects; a holder of the other build on this host cannot be
// judged and is refused as unknown.
bool isRefusal(int rc) { return rc == TEV_ALREADY_LOCKED || rc == TEV_OWNER_UNKNOWN; }

int race(const char* path, const char* mark, DWORD millis) {
  std::srand(GetCurrentProcessId());
  long holds = 0, overlaps = 0, unexpected = 0;
  std::string first;
  auto note = [&](const char* call, int rc, char* err) {
    if (++unexpected == 1) first = std::string(call) + " " + std::to_string(rc) + ": " + (err ? err : "");
  };
  const DWORD begin = GetTickCount();
  for (long tries = 0; tries < 1000000 && GetTickCount() - begin < millis; ++tries) {
    char* err = nullptr;
    int rc = tevGetEditLock(path, "race", &err);
    if (rc == TEV_OK) {
      ++holds;
      const bool alone = CreateDirectoryA(mark, nullptr) != FALSE;
      if (!alone) ++overlaps;
      Sleep(3 + std::rand() % 4);
      if (alone) RemoveDirectoryA(mark);
      rc = tevReleaseEditLock(path, &err);
      if (rc != TEV_OK) note("release", rc, err);
    } else if (!isRefusal(rc)) {
      note("get", rc, err);
    } else {
      Sleep(std::rand() % 2);
    }
    if (err != tevGetOutOfMemMsg()) tevFree(err);
  }
  say("holds=" + std::to_string(holds));
  say("overlaps=" + std::to_string(overlaps));
  say("unexpected=" + std::to_string(unexpected));
  say("first=" + first);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "filelock" && (argc == 4 || argc == 5)) {
    return holdFileLock(argv[2], argv[3], argc == 5 && std::string(argv[4]) == "readonly");
  }
  if (what == "editlock" && (argc == 3 || argc == 4)) {
    return holdEditLock(argv[2], argc == 4 && std::string(argv[3]) == "--wait-go");
  }
  if (what == "creation") return reportCreation();
  if (what == "status" && argc == 4) {
    say("status=" + std::to_string(tevGetProcessStatus(std::strtoul(argv[2], nullptr, 10),
                                                       std::strtoll(argv[3], nullptr, 10))));
    return 0;
  }
  if (what == "whoami") return reportHostName();
  if (what == "exit" && argc == 3) std::_Exit(std::atoi(argv[2]));
  if (what == "mark" && argc >= 3) return markArguments(argc, argv);
  if (what == "ctrl-c" && argc == 3) return raiseCtrlC(std::strtoul(argv[2], nullptr, 10));
  if (what == "init" && argc <= 3) {
    return initialise(argc == 3 && std::string(argv[2]) == "--wait-go");
  }
  if (what == "race" && argc == 5) return race(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
  if (what == "start-service") {
    char* err = nullptr;
    say("rc=" + std::to_string(tev::daemon::startDaemonService(&err)));
    if (err != nullptr) say(std::string("error=") + err);
    tevFree(err);
    return 0;
  }
  std::fprintf(stderr, "usage: win32_helper filelock|editlock|creation|status|exit|whoami ...\n");
  return 2;
}
