// SPDX-License-Identifier: MIT
#include "frame/code_name.h"

#include "tev/tev.h"

namespace tev {

// Turns a result code into its spelling by matching the named constants, so renumbering them in
// tev.h needs no change here. The texts are string literals, which callers must not release. A
// code added to tev.h needs its own case, or it is reported as "unknown result code".
const char* codeName(int code) {
  switch (code) {
    case TEV_OK: return "TEV_OK";
    case TEV_ALREADY_LOCKED: return "TEV_ALREADY_LOCKED";
    case TEV_NO_EDIT_LOCK: return "TEV_NO_EDIT_LOCK";
    case TEV_NOT_A_DIRECTORY: return "TEV_NOT_A_DIRECTORY";
    case TEV_OWNER_UNKNOWN: return "TEV_OWNER_UNKNOWN";
    case TEV_BAD_HANDLE: return "TEV_BAD_HANDLE";
    case TEV_HARD_LINKS: return "TEV_HARD_LINKS";
    case TEV_IS_DIRECTORY: return "TEV_IS_DIRECTORY";
    case TEV_IS_LOCK_STAKE: return "TEV_IS_LOCK_STAKE";
    case TEV_OWNED_BY_OTHER: return "TEV_OWNED_BY_OTHER";
    case TEV_MALFORMED_STAKE: return "TEV_MALFORMED_STAKE";
    case TEV_NO_MEMORY: return "TEV_NO_MEMORY";
    case TEV_SYSTEM_ERROR: return "TEV_SYSTEM_ERROR";
    case TEV_FAILURE: return "TEV_FAILURE";
    case TEV_DAEMON_PROTOCOL: return "TEV_DAEMON_PROTOCOL";
    case TEV_COMPAT_PROTOCOL: return "TEV_COMPAT_PROTOCOL";
    default: return "unknown result code";
  }
}

}  // namespace tev
