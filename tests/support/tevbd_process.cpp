// SPDX-License-Identifier: MIT
#include "support/tevbd_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tevtest {

// Runs the daemon as a child process, takes its first output line as the sign that it listens, and
// ends it by signal. Both stop() and the destructor go through waitExit(), which sets ended_ so
// that no later call signals or waits for a reaped process.
TevbdProcess::TevbdProcess(const TempDir& dir, const TevbdOptions& options)
    : port_(options.port != 0 ? options.port : freePort()),
      logDir_(dir.file("tevbd-logs")),
      logFile_(dir.file("tevbd.log")),
      pidFile_(dir.file("tevbd.pid")) {
  ::mkdir(logDir_.c_str(), 0755);
  std::vector<std::string> argv = options.prefix;
  argv.insert(argv.end(), {binPath(options.program), "-portnum", std::to_string(port_),
                           "--pid-file", pidFile_, "--log-dir", logDir_, "--log-file", logFile_});
  if (options.debug) argv.push_back("--debug");
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  child_ = std::make_unique<Child>(argv, options.env);
  started_ =
      child_->readLine(30) == options.program + ": listening on port " + std::to_string(port_);
}

TevbdProcess::~TevbdProcess() {
  if (!ended_) stop();
}

bool TevbdProcess::running() const {
  if (ended_) return false;
  siginfo_t info;
  // With WNOHANG, waitid also returns 0 while the child still runs, and only si_pid staying 0
  // tells the cases apart. WNOWAIT leaves the exit status for waitExit().
  info.si_pid = 0;
  return ::waitid(P_PID, static_cast<id_t>(child_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
             0 &&
         info.si_pid == 0;
}

int TevbdProcess::waitExit() {
  ended_ = true;
  return exitCode(child_->wait());
}

int TevbdProcess::stop() {
  if (ended_) return -1;
  child_->kill(SIGTERM);
  // A daemon that does not end on SIGTERM is a failure of its own; it must not hang the suite.
  for (int i = 0; i < 1000 && running(); ++i) ::usleep(10000);
  // Reached after about 10 s, 1000 waits of 10 ms.
  if (running()) child_->kill(SIGKILL);
  return waitExit();
}

}  // namespace tevtest
