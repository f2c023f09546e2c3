// The daemon's log: off, or appending to one file; in the foreground every line also goes to
// standard error. Used from the event loop's one thread only, so it takes no lock.
#ifndef TEVBD_DAEMON_LOG_H
#define TEVBD_DAEMON_LOG_H

#include <string>

#include "log_files.h"

namespace tevbd {

class DaemonLog {
 public:
  // program names the daemon at the start of each line.
  DaemonLog(std::string logDir, bool toStderr, std::string program = "tevbd");
  ~DaemonLog();
  DaemonLog(const DaemonLog&) = delete;
  DaemonLog& operator=(const DaemonLog&) = delete;

  // The log file the administrator named on the command line: any path, created when missing.
  bool openFile(const std::string& path, std::string* error);
  // A StartLog request, which any local user can send: only a plain file name (no directory part)
  // inside the log directory, never reached through a symbolic link, and only a regular file.
  // false with the reason in *why; the log in use is kept then.
  bool startInLogDir(const std::string& name, std::string* why);
  // Closes the log file; lines go only to standard error (in the foreground) afterwards.
  void stop();

  void setDebug(bool on) { debug_ = on; }
  bool debug() const { return debug_; }

  // A line that is always written.
  void note(const std::string& message);
  // A line written only in debug mode.
  void trace(const std::string& message);

  // What ReportLog answers: the log file's path or "off", and " (debug on)" in debug mode.
  std::string state() const;

 private:
  void writeLine(const std::string& message);
  void useFile(int fd, std::string path);

  const std::string logDir_;
  const bool toStderr_;
  const std::string program_;
  int fd_ = -1;
  std::string path_;
  bool debug_ = false;
};

}  // namespace tevbd

#endif  // TEVBD_DAEMON_LOG_H
