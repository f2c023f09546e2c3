// SPDX-License-Identifier: MIT
// The daemon's log: off, appending to one file, or (for a daemon in the background without a log
// file) the system log; in the foreground every line also goes to standard error.
//
// Writing a line never waits: a sink that cannot take a line at once (standard error on a pipe
// nobody reads, a terminal on hold, a stalled journal) loses it, and the number lost is written
// to that sink before its next line. Otherwise one stalled reader would stop every event loop
// that logs, and with them the answers.
//
// Thread-safe: every event loop of the daemon writes to it; the sinks, the file's name and the
// system-log flag are guarded by mutex_, and the debug flag is atomic.
#ifndef TEVBD_DAEMON_LOG_H
#define TEVBD_DAEMON_LOG_H

#include <atomic>
#include <mutex>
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
  // Closes the log file; lines go only to standard error (in the foreground) or to the system
  // log (after useSyslog) afterwards.
  void stop();
  // Lines that no log file takes go to the system log (facility daemon) from now on.
  void useSyslog();
  // Opens the log file in use again under its name, for a log rotated away beneath it. false
  // with the reason in *error; the file in use is kept then.
  bool reopen(std::string* error);
  // reopen() on the hang-up signal, noting in the log whether it did.
  void reopenOnHangUp();

  void setDebug(bool on) { debug_.store(on, std::memory_order_relaxed); }
  // Callers test this before they build a debug line, so that no text is made for nothing.
  bool debug() const { return debug_.load(std::memory_order_relaxed); }

  // A line that is always written.
  void note(const std::string& message);
  // A line for the log file alone, for what the program says on standard error itself (why it
  // could not start).
  void noteInFile(const std::string& message);
  // A line written only in debug mode.
  void trace(const std::string& message);

  // What ReportLog answers: the log file's path, "syslog" or "off", and " (debug on)" in debug
  // mode.
  std::string state() const;

  // The StartLog, StopLog and Debug requests of an administrator at peer, carried out and
  // logged with the peer's name (a refused StartLog with its reason).
  void startOnRequest(const std::string& name, const std::string& peer);
  void stopOnRequest(const std::string& peer);
  void debugOnRequest(const std::string& peer);

 private:
  // A place lines go, with the lines it lost since it last took one.
  struct Sink {
    int fd = -1;
    bool socket = false;
    size_t dropped = 0;
  };

  void writeLine(const std::string& message);
  // With mutex_ held.
  void deliver(Sink* sink, const std::string& line);
  std::string linePrefix() const;
  // Takes fd as the log file; with mutex_ held.
  void useFile(int fd, std::string path, std::string nameInLogDir);
  static int openAdministratorsFile(const std::string& full, std::string* error);
  int openInLogDir(const std::string& name, std::string* why) const;

  const std::string logDir_;
  const bool toStderr_;
  const std::string program_;
  mutable std::mutex mutex_;  // guards file_, stderr_, path_, nameInLogDir_ and syslog_
  Sink file_;
  Sink stderr_;
  // Standard error is the journal's stream: its lines go without the time and process prefix,
  // which the journal records itself.
  bool stderrIsJournal_ = false;
  std::string path_;
  std::string nameInLogDir_;  // set for a file a StartLog opened, which reopens the same way
  bool syslog_ = false;
  std::atomic<bool> debug_{false};
};

}  // namespace tevbd

#endif  // TEVBD_DAEMON_LOG_H
