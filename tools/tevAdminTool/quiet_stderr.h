// SPDX-License-Identifier: MIT
// Standard error sent nowhere for a while: quiet_stderr_posix.cpp and quiet_stderr_win32.cpp.
#ifndef TEV_TOOLS_ADMIN_QUIET_STDERR_H
#define TEV_TOOLS_ADMIN_QUIET_STDERR_H

namespace admin {

// While it lives, standard error goes nowhere. Not thread-safe: it swaps the descriptor of
// standard error, which the whole process shares; one at a time, from one thread.
class QuietStandardError {
 public:
  QuietStandardError();
  ~QuietStandardError();
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  const int saved_;
};

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_QUIET_STDERR_H
