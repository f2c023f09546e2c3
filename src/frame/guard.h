// SPDX-License-Identifier: MIT
// The one catch of the library: every exported body runs inside guardCall, so that a
// std::bad_alloc thrown by a container becomes TEV_NO_MEMORY with the shared text instead of
// crossing the C boundary.
#ifndef TEV_FRAME_GUARD_H
#define TEV_FRAME_GUARD_H

#include <new>

#include "frame/errors.h"

namespace tev {

template <typename Body>
int guardCall(char** errMsg, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return tevSetErrMsg(TEV_NO_MEMORY, outOfMemMsg, errMsg);
  }
}

}  // namespace tev

#endif  // TEV_FRAME_GUARD_H
