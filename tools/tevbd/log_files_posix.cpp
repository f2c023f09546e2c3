// SPDX-License-Identifier: MIT
#include "log_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "regular_file.h"

namespace tevbd {
namespace {

int openDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && ::mkdir(dir.c_str(), 0750) == 0) {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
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
  int fd = daemons::openRegularForAppending(dirFd, name, 0640, why);
  ::close(dirFd);
  return fd;
}

bool isSocket(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool isJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  char end = 0;
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) {
    return false;
  }
  struct stat st;
  return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

// A pipe that polls writable has a page of room at least, and a line fits in it whole.
bool writeLineWithoutWaiting(int fd, bool socket, const std::string& line) {
  struct pollfd p = {fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  ssize_t n = socket ? ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                     : ::write(fd, line.data(), line.size());
  return n == static_cast<ssize_t>(line.size());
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
