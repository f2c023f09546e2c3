// SPDX-License-Identifier: MIT
// A real tevbd (or tevcompatd), started by a test in the foreground on a port of its own, with a
// pid file and a log directory in the test's temporary directory, and ended by its process id.
#ifndef TEV_TESTS_SUPPORT_TEVBD_PROCESS_H
#define TEV_TESTS_SUPPORT_TEVBD_PROCESS_H

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tevtest {

struct TevbdOptions {
  std::string program = "tevbd";    // or "tevcompatd", which takes the same options
  std::vector<std::string> args;    // further options for tevbd
  std::vector<std::string> prefix;  // a command that runs tevbd ("ip netns exec NS", "prlimit ...")
  std::vector<std::string> env;     // NAME=value for tevbd's environment
  int port = 0;                     // 0: a free port of its own
  bool debug = true;                // start in debug mode, so that the log shows every request
};

class TevbdProcess {
 public:
  // Starts the daemon (with a log file, so that tests can read what it did) and waits until it
  // says it listens. started() tells whether it did.
  TevbdProcess(const TempDir& dir, const TevbdOptions& options = {});
  ~TevbdProcess();

  bool started() const { return started_; }
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  const std::string& logDir() const { return logDir_; }
  const std::string& logFile() const { return logFile_; }
  const std::string& pidFile() const { return pidFile_; }
  std::string log() const { return readFile(logFile_); }
  // Whether it still runs (it is not reaped by this call).
  bool running() const;
  // Waits for it to end; its exit code as exitCode() gives it.
  int waitExit();
  // SIGTERM and waitExit.
  int stop();

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::string logDir_;
  std::string logFile_;
  std::string pidFile_;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace tevtest

#endif  // TEV_TESTS_SUPPORT_TEVBD_PROCESS_H
