// SPDX-License-Identifier: MIT
// Finding and ending Boolean Daemons that tests caused to start, and keeping every test process
// off the default daemon port.
//
// Isolation: every GoogleTest process of the suite runs with TEV_PORTNUM naming a port of its
// own on which a placeholder socket listens (held by a global test environment for the life of
// the process, never accepted from). The library's start-up finds "a daemon answering" there and
// launches nothing, and every child the test starts inherits the variable. A test that wants a
// real daemon sets TEV_PORTNUM (or -portnum) to a fresh port of its own, and ends what it started
// by process id. Shell suites run under bin/isolated_run_helper, which does the same for them.
#ifndef TEV_TESTS_SUPPORT_DAEMON_SUPPORT_H
#define TEV_TESTS_SUPPORT_DAEMON_SUPPORT_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tevtest {

// The placeholder port of this test process (0 outside the suite's environment).
int isolationPort();

// A listening loopback socket on a port the kernel chose: while it lives, the port is taken and
// a connection to it succeeds. Move-only.
class PortHolder {
 public:
  PortHolder();
  ~PortHolder();
  PortHolder(PortHolder&& other) noexcept;
  PortHolder& operator=(PortHolder&&) = delete;
  PortHolder(const PortHolder&) = delete;
  int port() const { return port_; }
  // Accepts and closes every connection on a thread of its own until the holder is destroyed, so
  // that any number of probes succeed: a queue that nobody accepts from is full after a few
  // thousand, and every later probe then waits out its time limit.
  void dropConnectionsInBackground();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread dropper_;
};

// The harness acts only on what it started: its descendants. The library launches a daemon
// through an intermediate process that ends at once, which would hand the daemon to init and out
// of reach; a child subreaper keeps the orphans of its descendants as its own children instead.
// Every process of the suite that may end daemons (the test processes, isolated_run_helper)
// makes itself one at start. It must then reap the orphans it is given, or they stay zombies.
// False with errno set when the system refuses.
bool becomeChildSubreaper();
// Whether pid descends from this process, judged by the chain of parents in /proc.
bool descendsFromThisProcess(pid_t pid);

// Processes that descend from this process, run a tevbd program (any build's) and whose
// environment holds TEV_PORTNUM=port or whose command line holds -portnum port. Zombies are left
// out.
std::vector<pid_t> daemonPidsOnPort(int port);
// The same test for every other process on the machine: another suite's, another user's, a
// container's. They may be reported, never ended.
std::vector<pid_t> foreignDaemonPidsOnPort(int port);
// Processes whose program is the tevbd of this build.
std::vector<pid_t> daemonPidsOfThisBuild();
// Ends a process that need not be a child: SIGTERM, then SIGKILL if it is still there after a
// few seconds. True once it is gone (or a zombie).
bool stopProcess(pid_t pid);
// Ends every daemon on port that descends from this process (daemonPidsOnPort), by process id
// and through a process descriptor, so that a process id reused in the meantime is never
// signalled. The number ended.
int stopDaemonsOnPort(int port);
// "N process(es) (pid, pid, ...)" for a report; the first few ids only.
std::string describePids(const std::vector<pid_t>& pids);
// True when pid names a live process (a zombie counts as gone).
bool processRuns(pid_t pid);
// The parent of pid, or -1.
pid_t parentOf(pid_t pid);

// Sends request straight to the daemon of this host, at the port the library's client is set to
// (tevBdProcessPortNum), with no settings or host comparison in between, and gives its reply:
// "<none>" when it closed without one, "<send failed: TEXT>" when it could not be asked.
std::string askLocalDaemon(const std::string& request);

// Polls cond every few milliseconds until it holds or timeoutMs has passed; its last answer.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs);

}  // namespace tevtest

#endif  // TEV_TESTS_SUPPORT_DAEMON_SUPPORT_H
