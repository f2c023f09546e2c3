// SPDX-License-Identifier: MIT
// What the Edit Lock suites share: another owner as a real process (bin/editlock_helper, driven
// line by line), and small looks at Lock-Stake files.
#ifndef TEV_TESTS_SUPPORT_EDITLOCK_SUPPORT_H
#define TEV_TESTS_SUPPORT_EDITLOCK_SUPPORT_H

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tev/tev.h"

namespace tevtest {

// Another process that takes Edit Locks: bin/editlock_helper, optionally under a prefix command
// (setpriv ...) and with extra environment entries. Every call waits for the helper's answer.
class LockOwner {
 public:
  explicit LockOwner(const std::vector<std::string>& extraEnv = {},
                     const std::vector<std::string>& prefix = {});
  // Sends a command line and gives the answer line.
  std::string ask(const std::string& command);
  // Sends a command that answers "rc N [text]" and gives N (-1 when the answer is no such line).
  int rc(const std::string& command);
  // The text after "rc N " of the last rc answer.
  const std::string& lastText() const { return lastText_; }
  // Sends a command without waiting, for a helper that will stop inside it.
  void send(const std::string& command) { child_.writeLine(command); }
  std::string readLine() { return child_.readLine(); }
  pid_t pid() const { return child_.pid(); }
  // Ends the process with SIGKILL and reaps it: its locks stay behind, held by a dead process.
  void kill();
  // Asks the process to exit normally (its exit handler runs) and gives the exit code.
  int exit(int code = 0);

 private:
  Child child_;
  std::string lastText_;
};

// The preloadable fault shim (lib/libeditlock_fault_shim.so) as environment entries, with
// the options given ("TEV_SHIM_PAUSE=rename", "TEV_SHIM_NO_TMPFILE=1"...).
std::vector<std::string> faultShim(const std::vector<std::string>& options);

// The chain read from a Lock-Stake file's bytes, or null when they are malformed.
struct ChainDeleter {
  void operator()(tevLockStake* chain) const { tevFreeLockStake(chain); }
};
using Chain = std::unique_ptr<tevLockStake, ChainDeleter>;
Chain parseStake(const std::string& bytes);
size_t chainLength(const tevLockStake* chain);

// The names in a directory, sorted.
std::vector<std::string> listDir(const std::string& dir);

}  // namespace tevtest

#endif  // TEV_TESTS_SUPPORT_EDITLOCK_SUPPORT_H
