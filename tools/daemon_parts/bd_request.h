// SPDX-License-Identifier: MIT
// What the Boolean Daemon reads from a connection: one frame, assembled from the bytes as they
// come, and the request it holds. Pure: bytes in, verdict out, no sockets, so that fuzzers and
// table tests drive it directly. Not thread-safe: one assembler per connection.
#ifndef TEV_DAEMON_PARTS_BD_REQUEST_H
#define TEV_DAEMON_PARTS_BD_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tev::bd {

// The largest request the daemon reads: its requests are a keyword and a pid, a time or a file
// name, so anything bigger is garbage or an attack.
constexpr uint32_t kMaxRequestBytes = 4096;

// Gathers one frame (4-byte big-endian length, then the text) from pieces of any size.
class FrameAssembler {
 public:
  enum class Verdict { kIncomplete, kComplete, kTooLarge };

  explicit FrameAssembler(uint32_t maxBytes) : maxBytes_(maxBytes) {}

  // Takes bytes from data; stops at the end of the frame and stores in *used how many bytes it
  // took. Once the verdict is kComplete or kTooLarge it takes nothing more.
  Verdict consume(const char* data, size_t size, size_t* used);
  Verdict verdict() const { return verdict_; }
  // The frame's text, complete once the verdict is kComplete.
  const std::string& text() const { return text_; }

 private:
  const uint32_t maxBytes_;
  unsigned char prefix_[4] = {};
  size_t prefixGot_ = 0;
  uint32_t length_ = 0;
  std::string text_;
  Verdict verdict_ = Verdict::kIncomplete;
};

enum class RequestKind {
  kInvalid,  // no request keyword, or a ProcAlive whose numbers do not parse
  kProcAlive,
  kDie,
  kStartLog,
  kStopLog,
  kReportLog,
  kDebug,
  kNull,
};

struct Request {
  RequestKind kind = RequestKind::kInvalid;
  // ProcAlive: the process id and the recorded creation time, read as 32-bit numbers.
  uint32_t pid = 0;
  int64_t creationTime = 0;
  // StartLog: the file name, white space before it removed.
  std::string fileName;
};

// Reads a request text up to its first NUL. The daemon's own messages (the greeting and the
// replies) are no requests.
Request parseRequest(std::string_view text);

// Requests that change the daemon or make it write a file: obeyed from this host only.
bool isLocalOnly(RequestKind kind);

const char* requestName(RequestKind kind);

}  // namespace tev::bd

#endif  // TEV_DAEMON_PARTS_BD_REQUEST_H
