// SPDX-License-Identifier: MIT
#include "daemon_parts.h"

#include <windows.h>

#include <cerrno>
#include <system_error>

namespace daemons {

// The file is opened by CreateFileA itself so that a reparse point (a symbolic link or a
// junction) put in its place is opened as it is and refused, never followed; only a file on a
// disk is written, as for the log files.
bool writePidFile(const std::string& path, std::string* error) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD failure = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  BY_HANDLE_FILE_INFORMATION info;
  if (failure == ERROR_SUCCESS) {
    if (!GetFileInformationByHandle(file, &info)) failure = GetLastError();
    else if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
      failure = ERROR_CANT_ACCESS_FILE;
    // A pipe or a device opened by its name, as the log files refuse them.
    else if (GetFileType(file) != FILE_TYPE_DISK)
      failure = ERROR_CANT_ACCESS_FILE;
  }
  std::string text = std::to_string(GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  if (failure == ERROR_SUCCESS &&
      (!SetEndOfFile(file) ||
       !WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
       written != text.size())) {
    failure = GetLastError();
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (failure == ERROR_SUCCESS) return true;
  *error = "cannot write pid file " + path + ": " +
           (failure == ERROR_CANT_ACCESS_FILE ? std::string("it is no regular file")
                                               : std::system_category().message(
                                                     static_cast<int>(failure)));
  return false;
}

int processUsers(uint32_t, uint32_t*, uint32_t*) { return ENOSYS; }

}  // namespace daemons
