// SPDX-License-Identifier: MIT
#include "quiet_stderr.h"

#include <fcntl.h>
#include <unistd.h>

namespace admin {

QuietStandardError::QuietStandardError() : saved_(::dup(STDERR_FILENO)) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Both descriptors are needed: without the saved copy the destructor could not put standard
  // error back, so it is then left alone.
  if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
  if (null >= 0) ::close(null);
}

QuietStandardError::~QuietStandardError() {
  if (saved_ < 0) return;
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

}  // namespace admin
