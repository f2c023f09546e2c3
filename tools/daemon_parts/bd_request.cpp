// SPDX-License-Identifier: MIT
#include "bd_request.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "tev/tev.h"

namespace tev::bd {
namespace {

// Turns connection bytes into a typed request in two stages: FrameAssembler gathers one
// length-prefixed text over as many calls as it takes, then parseRequest matches the keyword and
// reads its fields. The number readers return the position behind what they read, or null on
// failure, which lets procAlive read the pid and then the time from one text.
const char* skipSpace(const char* p) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// A decimal number with an optional sign, after white space. Its magnitude saturates at
// ULLONG_MAX; null when no digit follows.
const char* readNumber(const char* p, bool* negative, unsigned long long* magnitude) {
  p = skipSpace(p);
  *negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // strtoull would itself skip blanks and take a sign, so a digit is demanded here: "+-5" and "-
  // 5" are refused.
  if (!std::isdigit(static_cast<unsigned char>(*p))) return nullptr;
  char* end = nullptr;
  // strtoull sets errno on overflow; restoring it leaves the saturated magnitude as the only
  // trace.
  int saved = errno;
  *magnitude = std::strtoull(p, &end, 10);
  errno = saved;
  return end;
}

// The process id as a 32-bit strtoul reads it: too large gives 4294967295, "-5" 4294967291.
const char* readPid(const char* p, uint32_t* pid) {
  bool negative = false;
  unsigned long long magnitude = 0;
  p = readNumber(p, &negative, &magnitude);
  if (p == nullptr) return nullptr;
  // Size is tested before sign, so "-4294967296" also gives 4294967295 rather than wrapping to 0.
  if (magnitude > UINT32_MAX) *pid = UINT32_MAX;
  else *pid = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude))
                       : static_cast<uint32_t>(magnitude);
  return p;
}

// The creation time as a 32-bit strtol reads it, saturating at the 32-bit limits.
const char* readTime(const char* p, int64_t* time) {
  bool negative = false;
  unsigned long long magnitude = 0;
  p = readNumber(p, &negative, &magnitude);
  if (p == nullptr) return nullptr;
  // The negative side reaches one further: "-2147483648" is kept as it is, while "2147483648"
  // becomes 2147483647.
  if (negative) *time = magnitude > 2147483648ull ? INT32_MIN : -static_cast<int64_t>(magnitude);
  else *time = magnitude > static_cast<unsigned long long>(INT32_MAX) ? INT32_MAX
                                                                       : static_cast<int64_t>(magnitude);
  return p;
}

// Both numbers must parse. On failure a fresh Request is returned, so a pid already read does not
// survive in an invalid request. Text behind the second number is ignored.
Request procAlive(const char* rest) {
  Request request;
  rest = readPid(rest, &request.pid);
  if (rest == nullptr || readTime(rest, &request.creationTime) == nullptr) return Request();
  request.kind = RequestKind::kProcAlive;
  return request;
}

RequestKind kindOf(int code) {
  switch (code) {
    case TEV_BD_DIE: return RequestKind::kDie;
    case TEV_BD_START_LOG: return RequestKind::kStartLog;
    case TEV_BD_STOP_LOG: return RequestKind::kStopLog;
    case TEV_BD_REPORT_LOG: return RequestKind::kReportLog;
    case TEV_BD_DEBUG: return RequestKind::kDebug;
    case TEV_BD_NULL: return RequestKind::kNull;
    default: return RequestKind::kInvalid;
  }
}

}  // namespace

// Progress lives in the members, so a frame may be split anywhere, even inside its length. For a
// frame of length 4 holding "Null", a first piece of 2 bytes gives kIncomplete; a second of 8
// bytes yields 2 for the length and 4 for the text, so *used is 6 and the last 2 stay with the
// caller.
FrameAssembler::Verdict FrameAssembler::consume(const char* data, size_t size, size_t* used) {
  size_t taken = 0;
  while (verdict_ == Verdict::kIncomplete && prefixGot_ < sizeof prefix_ && taken < size) {
    prefix_[prefixGot_++] = static_cast<unsigned char>(data[taken++]);
    if (prefixGot_ < sizeof prefix_) continue;
    length_ = (uint32_t{prefix_[0]} << 24) | (uint32_t{prefix_[1]} << 16) |
              (uint32_t{prefix_[2]} << 8) | uint32_t{prefix_[3]};
    // Judged before any text is stored, so text_ never outgrows maxBytes_. A length equal to the
    // limit is accepted.
    if (length_ > maxBytes_) verdict_ = Verdict::kTooLarge;
  }
  // Entered even when no bytes are left, so a frame of length 0 completes with the last byte of
  // its length.
  if (verdict_ == Verdict::kIncomplete && prefixGot_ == sizeof prefix_) {
    size_t wanted = length_ - text_.size();
    size_t n = size - taken < wanted ? size - taken : wanted;
    text_.append(data + taken, n);
    taken += n;
    if (text_.size() == length_) verdict_ = Verdict::kComplete;
  }
  *used = taken;
  return verdict_;
}

Request parseRequest(std::string_view text) {
  // The keyword parser reads up to the first NUL, as every reader of a frame's text does.
  std::string copy(text.substr(0, text.find('\0')));
  int code = -1;
  const char* rest = tevBdParseMsg(copy.c_str(), &code);
  if (rest == nullptr) return Request();
  if (code == TEV_BD_PROC_ALIVE) return procAlive(rest);
  Request request;
  request.kind = kindOf(code);
  // A name of nothing but white space leaves fileName empty, and the kind is still kStartLog.
  if (request.kind == RequestKind::kStartLog) request.fileName = skipSpace(rest);
  return request;
}

bool isLocalOnly(RequestKind kind) {
  return kind == RequestKind::kDie || kind == RequestKind::kStartLog ||
         kind == RequestKind::kStopLog || kind == RequestKind::kDebug;
}

const char* requestName(RequestKind kind) {
  switch (kind) {
    case RequestKind::kProcAlive: return "ProcAlive";
    case RequestKind::kDie: return "Die";
    case RequestKind::kStartLog: return "StartLog";
    case RequestKind::kStopLog: return "StopLog";
    case RequestKind::kReportLog: return "ReportLog";
    case RequestKind::kDebug: return "Debug";
    case RequestKind::kNull: return "Null";
    case RequestKind::kInvalid: break;
  }
  return "an unrecognised request";
}

}  // namespace tev::bd
