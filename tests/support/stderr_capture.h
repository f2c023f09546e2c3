// SPDX-License-Identifier: MIT
// Catches what this process writes to its standard error stream (file descriptor 2) while the
// object lives, so that a test can check warning lines.
#ifndef TEV_TESTS_SUPPORT_STDERR_CAPTURE_H
#define TEV_TESTS_SUPPORT_STDERR_CAPTURE_H

#include <string>

namespace tevtest {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far; standard error stays caught.
  std::string text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace tevtest

#endif  // TEV_TESTS_SUPPORT_STDERR_CAPTURE_H
