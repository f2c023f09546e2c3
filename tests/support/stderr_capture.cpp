// SPDX-License-Identifier: MIT
#include "support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tevtest {

// Points descriptor 2 at an unlinked temporary file while the object lives, then puts the saved
// descriptor back; text() rereads that file from its start.
StderrCapture::StderrCapture() {
  std::fflush(stderr);
  char name[] = "/tmp/tev-stderr-XXXXXX";
  file_ = ::mkstemp(name);
  ::unlink(name);
  saved_ = ::dup(2);
  ::dup2(file_, 2);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  ::close(file_);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::string out;
  char buffer[4096];
  off_t at = 0;
  for (;;) {
    // Descriptor 2 shares this file's offset, and pread leaves it alone, so later writes still
    // append.
    ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace tevtest
