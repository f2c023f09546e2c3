// SPDX-License-Identifier: MIT
#include "quiet_stderr.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace admin {
namespace {

// Points descriptor 2 at NUL for the object's lifetime and restores it from a duplicate.
constexpr int kStandardError = 2;

}  // namespace

QuietStandardError::QuietStandardError() : saved_(::_dup(kStandardError)) {
  // Flushed first, so that text already buffered still reaches the real standard error.
  std::fflush(stderr);
  int null = ::_open("NUL", _O_WRONLY | _O_NOINHERIT);
  if (saved_ >= 0 && null >= 0) ::_dup2(null, kStandardError);
  if (null >= 0) ::_close(null);
}

QuietStandardError::~QuietStandardError() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::_dup2(saved_, kStandardError);
  ::_close(saved_);
}

}  // namespace admin
