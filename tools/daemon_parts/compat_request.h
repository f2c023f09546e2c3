// SPDX-License-Identifier: MIT
// What the Compatibility Daemon reads from a client: the request a frame's text holds. Pure: text
// in, request out, no sockets, so that fuzzers and table tests drive it directly.
#ifndef TEV_DAEMON_PARTS_COMPAT_REQUEST_H
#define TEV_DAEMON_PARTS_COMPAT_REQUEST_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tev::compat {

// The largest request the daemon reads: a Lock names a path and a reason, which together stay
// far below this; anything bigger is garbage or an attack.
constexpr uint32_t kMaxCompatRequestBytes = 16384;

enum class CompatRequestKind {
  kInvalid,          // no request keyword, or one followed by what it never takes
  kLock,
  kMalformedLock,    // "Lock" without two quoted fields and a process id
  kUnlock,
  kMalformedUnlock,  // "Unlock" without a quoted field and a process id
  kVersionReq,
  kDie,
  kStartLog,
  kStopLog,
  kReportLog,
  kDebug,
};

struct CompatRequest {
  CompatRequestKind kind = CompatRequestKind::kInvalid;
  std::string path;      // Lock, Unlock
  std::string reason;    // Lock
  uint32_t pid = 0;      // Lock, Unlock: a decimal from 0 to 4294967295
  std::string fileName;  // StartLog: the rest of the text, white space before it removed
};

// Reads a request text up to its first NUL. Blanks may separate the fields and end the text;
// nothing else may follow a request.
CompatRequest parseCompatRequest(std::string_view text);

// Requests that change the daemon or make it write a file: obeyed only from a local peer of the
// daemon's own user or root.
bool isAdminRequest(CompatRequestKind kind);

const char* compatRequestName(CompatRequestKind kind);

}  // namespace tev::compat

#endif  // TEV_DAEMON_PARTS_COMPAT_REQUEST_H
