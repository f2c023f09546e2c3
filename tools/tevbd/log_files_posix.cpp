// SPDX-License-Identifier: MIT
#include "log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tevbd {
namespace {

int openDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && ::mkdir(dir.c_str(), 0750) == 0) {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  return fd;
}

// Opens name inside the directory dirFd for appending. O_NOFOLLOW refuses a symbolic link put in
// the name's place, O_NONBLOCK keeps a FIFO from holding the open, and the type is checked on the
// descriptor itself, so nothing can be swapped in between the check and the use.
int openRegularIn(int dirFd, const std::string& name, std::string* why) {
  int fd = ::openat(dirFd, name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0640);
  if (fd < 0) {
    *why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int openAdministratorsLog(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0640);
  if (fd < 0) *error = "cannot open log file " + path + ": " + std::strerror(errno);
  return fd;
}

int openRegularInDirectory(const std::string& dir, const std::string& name, std::string* why) {
  int dirFd = openDirectory(dir);
  if (dirFd < 0) {
    *why = "log directory " + dir + ": " + std::strerror(errno);
    return -1;
  }
  int fd = openRegularIn(dirFd, name, why);
  ::close(dirFd);
  return fd;
}

const char kSystemLogName[] = "syslog";

void openSystemLog(const std::string& program) {
  // openlog keeps the pointer, not the text: the name must outlive the log.
  static const std::string ident = program;
  ::openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

void writeSystemLog(const std::string& message) { ::syslog(LOG_INFO, "%s", message.c_str()); }

void closeSystemLog() { ::closelog(); }

std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return path;
  return std::string(buffer) + "/" + path;
}

}  // namespace tevbd
