// SPDX-License-Identifier: MIT
// The log files are opened by CreateFileA itself: a reparse point (a symbolic link or a junction)
// put in a name's place is opened as it is and then refused, never followed, and the type is read
// from the open handle. The handle becomes a C run-time descriptor for the log to write on.
#include "log_files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <system_error>

namespace tevbd {
namespace {

std::string systemText(DWORD failure) {
  return std::system_category().message(static_cast<int>(failure));
}

HANDLE openAppending(const std::string& path, DWORD flags) {
  return CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE |
                     FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | flags,
                     nullptr);
}

int descriptorOf(HANDLE file) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
  if (fd < 0) CloseHandle(file);
  return fd;
}

// Besides '/', a backslash separates directories on Windows and a colon names a drive or a
// stream of a file. (A device name such as NUL opens a device, which the type check refuses.)
bool hasWindowsSeparator(const std::string& name) {
  return name.find_first_of("\\:") != std::string::npos;
}

}  // namespace

int openAdministratorsLog(const std::string& path, std::string* error) {
  HANDLE file = openAppending(path, 0);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot open log file " + path + ": " + systemText(GetLastError());
    return -1;
  }
  int fd = descriptorOf(file);
  if (fd < 0) *error = "cannot open log file " + path + ": out of descriptors";
  return fd;
}

int openRegularInDirectory(const std::string& dir, const std::string& name, std::string* why) {
  if (hasWindowsSeparator(name)) {
    *why = "only a file name without a directory part is accepted";
    return -1;
  }
  if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    *why = "log directory " + dir + ": " + systemText(GetLastError());
    return -1;
  }
  DWORD attributes = GetFileAttributesA(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *why = "log directory " + dir + ": it is no directory";
    return -1;
  }
  HANDLE file = openAppending(dir + "\\" + name, FILE_FLAG_OPEN_REPARSE_POINT);
  if (file == INVALID_HANDLE_VALUE) {
    *why = systemText(GetLastError());
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(file, &info) || GetFileType(file) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    *why = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? "it is a symbolic link"
                                                                  : "it is not a regular file";
    CloseHandle(file);
    return -1;
  }
  int fd = descriptorOf(file);
  if (fd < 0) *why = "out of descriptors";
  return fd;
}

// A service has no standard error, and a log file is on a disk: every write is a plain one.
bool isSocket(int) { return false; }

bool isJournalStream(int) { return false; }

bool writeLineWithoutWaiting(int fd, bool, const std::string& line) {
  return ::_write(fd, line.data(), static_cast<unsigned>(line.size())) ==
         static_cast<int>(line.size());
}

const char kSystemLogName[] = "event log";

namespace {
HANDLE eventSource = nullptr;
}  // namespace

void openSystemLog(const std::string& program) {
  if (eventSource == nullptr) eventSource = RegisterEventSourceA(nullptr, program.c_str());
}

void writeSystemLog(const std::string& message) {
  if (eventSource == nullptr) return;
  const char* strings[] = {message.c_str()};
  ReportEventA(eventSource, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
}

void closeSystemLog() {
  if (eventSource != nullptr) DeregisterEventSource(eventSource);
  eventSource = nullptr;
}

std::string absolutePath(const std::string& path) {
  if (path.empty()) return path;
  char buffer[MAX_PATH * 4];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
  return n == 0 || n >= sizeof buffer ? path : std::string(buffer, n);
}

}  // namespace tevbd
