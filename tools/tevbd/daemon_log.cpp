// SPDX-License-Identifier: MIT
#include "daemon_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "daemon_parts.h"
#include "log_files.h"
#include "platform/platform.h"

namespace tevbd {
namespace {

// Gives the local time in the fixed form "YYYY-MM-DD HH:MM:SS", or "?" when the conversion fails,
// so that a line is still written without its time.
std::string timestamp() {
  std::tm tm;
  char buffer[64];
  if (!tev::platform::localTime(tev::platform::wallClockSeconds(), &tm)) return "?";
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

// A name a StartLog request may use: one component, no way up or out, nothing that would break a
// log line.
bool isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (char ch : name) {
    // Where char is signed, a byte such as 0xC3 would be negative and fall below 0x20; the cast
    // keeps names with non-ASCII bytes acceptable.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Opens no log file. The directory is made absolute here, so a later change of the working
// directory does not move it.
DaemonLog::DaemonLog(std::string logDir, bool toStderr, std::string program)
    : logDir_(absolutePath(logDir)), toStderr_(toStderr), program_(std::move(program)) {
  stderr_.fd = kStandardErrorFd;
  stderr_.socket = isSocket(kStandardErrorFd);
  stderrIsJournal_ = isJournalStream(kStandardErrorFd);
}

// Takes no lock, so no other thread may still be logging. Standard error is left open.
DaemonLog::~DaemonLog() {
  if (file_.fd >= 0) tev::platform::closeFd(file_.fd);
  if (syslog_) closeSystemLog();
}

int DaemonLog::openAdministratorsFile(const std::string& full, std::string* error) {
  return openAdministratorsLog(full, error);
}

int DaemonLog::openInLogDir(const std::string& name, std::string* why) const {
  return openRegularInDirectory(logDir_, name, why);
}

bool DaemonLog::openFile(const std::string& path, std::string* error) {
  std::string full = absolutePath(path);
  // Opened before mutex_ is taken, so threads that log do not wait for the file system; on failure
  // the log in use is untouched.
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
  // The bare name is kept beside the path so that reopen goes through openInLogDir again, with the
  // checks of a requested file instead of those of an administrator's.
  useFile(fd, logDir_ + "/" + name, name);
  return true;
}

void DaemonLog::useSyslog() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (syslog_) return;
  openSystemLog(program_);
  syslog_ = true;
}

void DaemonLog::reopenOnHangUp() {
  std::string why;
  if (reopen(&why)) note("log reopened on SIGHUP");
  else note("log not reopened on SIGHUP: " + why);
}

// Copies path and name under the lock, opens without it, then locks again to install the result.
// With no log file in use there is nothing to do, which counts as success.
bool DaemonLog::reopen(std::string* error) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (file_.fd < 0) return true;
  std::string path = path_;
  std::string name = nameInLogDir_;
  hold.unlock();
  int fd = name.empty() ? openAdministratorsFile(path, error) : openInLogDir(name, error);
  if (fd < 0) return false;
  hold.lock();
  // A StopLog or StartLog that came in the meantime has the last word.
  if (path_ != path) {
    // The new descriptor was never installed, so it is closed here; after a StopLog, for example,
    // path_ is empty and differs from the copy.
    tev::platform::closeFd(fd);
    return true;
  }
  useFile(fd, path, name);
  return true;
}

// Takes ownership of fd and closes the previous file. The new Sink starts with dropped at 0, so
// losses of the old file are not reported in the new one.
void DaemonLog::useFile(int fd, std::string path, std::string nameInLogDir) {
  if (file_.fd >= 0) tev::platform::closeFd(file_.fd);
  file_ = Sink{fd, isSocket(fd), 0};
  path_ = std::move(path);
  nameInLogDir_ = std::move(nameInLogDir);
}

void DaemonLog::stop() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (file_.fd >= 0) tev::platform::closeFd(file_.fd);
  file_ = Sink{};
  path_.clear();
  nameInLogDir_.clear();
}

void DaemonLog::note(const std::string& message) { writeLine(message); }

void DaemonLog::noteInFile(const std::string& message) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (file_.fd >= 0) deliver(&file_, linePrefix() + message + "\n");
}

void DaemonLog::trace(const std::string& message) {
  if (debug()) writeLine(message);
}

void DaemonLog::startOnRequest(const std::string& name, const std::string& peer) {
  std::string why;
  if (startInLogDir(name, &why)) {
    note("log started on StartLog from " + peer);
  } else {
    // A refused name may hold control characters, so it passes through printable before it enters
    // a log line.
    note("StartLog \"" + daemons::printable(name) + "\" from " + peer + " refused: " + why);
  }
}

void DaemonLog::stopOnRequest(const std::string& peer) {
  // Noted before stop, while the file that is being closed can still take the line.
  note("log stopped on StopLog from " + peer);
  stop();
}

void DaemonLog::debugOnRequest(const std::string& peer) {
  setDebug(true);
  note("debug mode on, on Debug from " + peer);
}

std::string DaemonLog::state() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // The file comes before the system log, the same preference writeLine has.
  std::string where = !path_.empty() ? path_
                      : syslog_      ? std::string(kSystemLogName)
                                     : std::string("off");
  return where + (debug() ? " (debug on)" : "");
}

std::string DaemonLog::linePrefix() const {
  return timestamp() + " " + program_ + "[" + std::to_string(tev::platform::currentProcessId()) +
         "]: ";
}

// The system log gets a line only while no file is open, and without linePrefix. mutex_ stays held
// during delivery, which keeps lines and drop counts of different threads in order.
void DaemonLog::writeLine(const std::string& message) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (file_.fd < 0 && syslog_) {
    writeSystemLog(message);
    return;
  }
  std::string line = linePrefix() + message + "\n";
  if (file_.fd >= 0) deliver(&file_, line);
  if (toStderr_) deliver(&stderr_, stderrIsJournal_ ? message + "\n" : line);
}

// The count goes first, so that a reader sees where lines are missing; while it cannot be
// written, neither can the line after it.
void DaemonLog::deliver(Sink* sink, const std::string& line) {
  // With 3 lines lost, the notice says 3 and the count returns to 0 before the new line is tried;
  // if the notice fails, the count becomes 4 and the new line is given up.
  if (sink->dropped > 0) {
    std::string lost = (sink == &stderr_ && stderrIsJournal_ ? std::string() : linePrefix()) +
                       std::to_string(sink->dropped) +
                       " log lines dropped: the log could not take them without waiting\n";
    if (!writeLineWithoutWaiting(sink->fd, sink->socket, lost)) {
      ++sink->dropped;
      return;
    }
    sink->dropped = 0;
  }
  if (!writeLineWithoutWaiting(sink->fd, sink->socket, line)) ++sink->dropped;
}

}  // namespace tevbd
