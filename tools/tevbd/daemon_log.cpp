#include "daemon_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "daemon_parts.h"

namespace tevbd {
namespace {

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  char buffer[64];
  if (::localtime_r(&now, &tm) == nullptr) return "?";
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

// A name a StartLog request may use: one component, no way up or out, nothing that would break a
// log line.
bool isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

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

std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return path;
  return std::string(buffer) + "/" + path;
}

DaemonLog::DaemonLog(std::string logDir, bool toStderr, std::string program)
    : logDir_(absolutePath(logDir)), toStderr_(toStderr), program_(std::move(program)) {}

DaemonLog::~DaemonLog() {
  if (fd_ >= 0) ::close(fd_);
  if (syslog_) ::closelog();
}

int DaemonLog::openAdministratorsFile(const std::string& full, std::string* error) {
  int fd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0640);
  if (fd < 0) *error = "cannot open log file " + full + ": " + std::strerror(errno);
  return fd;
}

int DaemonLog::openInLogDir(const std::string& name, std::string* why) const {
  int dirFd = openDirectory(logDir_);
  if (dirFd < 0) {
    *why = "log directory " + logDir_ + ": " + std::strerror(errno);
    return -1;
  }
  int fd = openRegularIn(dirFd, name, why);
  ::close(dirFd);
  return fd;
}

bool DaemonLog::openFile(const std::string& path, std::string* error) {
  std::string full = absolutePath(path);
  int fd = openAdministratorsFile(full, error);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  useFile(fd, full, std::string());
  return true;
}

bool DaemonLog::startInLogDir(const std::string& name, std::string* why) {
  if (!isPlainFileName(name)) {
    *why = "only a file name without a directory part is accepted";
    return false;
  }
  int fd = openInLogDir(name, why);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  useFile(fd, logDir_ + "/" + name, name);
  return true;
}

void DaemonLog::useSyslog() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (syslog_) return;
  ::openlog(program_.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  syslog_ = true;
}

bool DaemonLog::reopen(std::string* error) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (fd_ < 0) return true;
  std::string path = path_;
  std::string name = nameInLogDir_;
  hold.unlock();
  int fd = name.empty() ? openAdministratorsFile(path, error) : openInLogDir(name, error);
  if (fd < 0) return false;
  hold.lock();
  // A StopLog or StartLog that came in the meantime has the last word.
  if (path_ != path) {
    ::close(fd);
    return true;
  }
  useFile(fd, path, name);
  return true;
}

void DaemonLog::useFile(int fd, std::string path, std::string nameInLogDir) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
  nameInLogDir_ = std::move(nameInLogDir);
}

void DaemonLog::stop() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  nameInLogDir_.clear();
}

void DaemonLog::note(const std::string& message) { writeLine(message); }

void DaemonLog::trace(const std::string& message) {
  if (debug()) writeLine(message);
}

void DaemonLog::startOnRequest(const std::string& name, const std::string& peer) {
  std::string why;
  if (startInLogDir(name, &why)) {
    note("log started on StartLog from " + peer);
  } else {
    note("StartLog \"" + daemons::printable(name) + "\" from " + peer + " refused: " + why);
  }
}

void DaemonLog::stopOnRequest(const std::string& peer) {
  note("log stopped on StopLog from " + peer);
  stop();
}

void DaemonLog::debugOnRequest(const std::string& peer) {
  setDebug(true);
  note("debug mode on, on Debug from " + peer);
}

std::string DaemonLog::state() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string where = !path_.empty() ? path_ : syslog_ ? std::string("syslog") : std::string("off");
  return where + (debug() ? " (debug on)" : "");
}

void DaemonLog::writeLine(const std::string& message) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (fd_ < 0 && syslog_) {
    ::syslog(LOG_INFO, "%s", message.c_str());
    return;
  }
  std::string line =
      timestamp() + " " + program_ + "[" + std::to_string(::getpid()) + "]: " + message + "\n";
  if (fd_ >= 0) writeAll(fd_, line);
  if (toStderr_) writeAll(STDERR_FILENO, line);
}

}  // namespace tevbd
