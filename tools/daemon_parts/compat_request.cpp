// SPDX-License-Identifier: MIT
#include "compat_request.h"

#include "compat/compat_client.h"

namespace tev::compat {
namespace {

// Reads the fields of a request from the text behind its keyword.
class FieldReader {
 public:
  // Holds a view and a position, not a copy, so the text must outlive the reader. Each method
  // moves at_ past what it reads, which lets callers chain the fields with && and stop at the
  // first mismatch.
  explicit FieldReader(std::string_view text) : text_(text) {}

  // At least one blank, unless the text has ended.
  bool blanks() {
    size_t start = at_;
    while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
    // False when nothing was skipped, at the end of the text too; end() ignores the result because
    // blanks are optional there.
    return at_ > start;
  }
  // A text between double quotes; the field itself holds none.
  bool quoted(std::string* out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    size_t close = text_.find('"', at_ + 1);
    // Without a closing quote, neither *out nor at_ changes. An empty pair of quotes is a valid,
    // empty field.
    if (close == std::string_view::npos) return false;
    *out = std::string(text_.substr(at_ + 1, close - at_ - 1));
    at_ = close + 1;
    return true;
  }
  // An unsigned decimal of 32 bits, no sign.
  bool pid(uint32_t* out) {
    uint64_t value = 0;
    size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      value = value * 10 + static_cast<uint64_t>(text_[at_] - '0');
      // Checked after every digit, so the 64-bit value cannot overflow. 4294967295 passes;
      // 4294967296 is refused, not saturated.
      if (value > 0xFFFFFFFFu) return false;
      ++at_;
    }
    *out = static_cast<uint32_t>(value);
    return at_ > start;
  }
  // Only blanks remain.
  bool end() {
    blanks();
    return at_ == text_.size();
  }
  std::string_view rest() const { return text_.substr(at_); }

 private:
  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  const std::string_view text_;
  size_t at_ = 0;
};

// Starts out as malformed and becomes kLock only when the whole chain succeeds. Fields read before
// a failure stay in the request: behind the keyword, ' "p" "r" x' gives kMalformedLock with path
// p, reason r and pid 0.
CompatRequest lockRequest(FieldReader fields) {
  CompatRequest request;
  request.kind = CompatRequestKind::kMalformedLock;
  if (fields.blanks() && fields.quoted(&request.path) && fields.blanks() &&
      fields.quoted(&request.reason) && fields.blanks() && fields.pid(&request.pid) &&
      fields.end()) {
    request.kind = CompatRequestKind::kLock;
  }
  return request;
}

CompatRequest unlockRequest(FieldReader fields) {
  CompatRequest request;
  request.kind = CompatRequestKind::kMalformedUnlock;
  // Blanks between the fields are required, so ' "p"7' is malformed. So is a request with a second
  // quoted text, since pid() finds no digit there.
  if (fields.blanks() && fields.quoted(&request.path) && fields.blanks() &&
      fields.pid(&request.pid) && fields.end()) {
    request.kind = CompatRequestKind::kUnlock;
  }
  return request;
}

// Takes keywords that stand alone: with anything but blanks behind them, the request keeps its
// default kind.
CompatRequest bare(CompatRequestKind kind, FieldReader fields) {
  CompatRequest request;
  if (fields.end()) request.kind = kind;
  return request;
}

}  // namespace

CompatRequest parseCompatRequest(std::string_view text) {
  // The keyword parser needs a NUL-terminated string, which a string_view does not promise. The
  // copy is a named local so that it lives until the fields have been read.
  std::string textUpToNul(text.substr(0, text.find('\0')));
  int code = -1;
  const char* rest = tevCompatDParseMsg(textUpToNul.c_str(), &code);
  if (rest == nullptr) return CompatRequest();
  FieldReader fields{std::string_view(rest)};
  switch (code) {
    case kLock: return lockRequest(fields);
    case kUnlock: return unlockRequest(fields);
    case kVersionReq: return bare(CompatRequestKind::kVersionReq, fields);
    case kDie: return bare(CompatRequestKind::kDie, fields);
    case kStopLog: return bare(CompatRequestKind::kStopLog, fields);
    case kReportLog: return bare(CompatRequestKind::kReportLog, fields);
    case kDebug: return bare(CompatRequestKind::kDebug, fields);
    case kStartLog: {
      CompatRequest request;
      // blanks() has to run first: it leaves the position on the first character of the name,
      // where rest() starts. The name is the whole remainder, unquoted, so ' a b.log ' gives 'a
      // b.log ' with its inner and trailing blanks kept. Blanks alone return the default request.
      if (!fields.blanks() || fields.end()) return request;
      request.kind = CompatRequestKind::kStartLog;
      request.fileName = std::string(fields.rest());
      return request;
    }
    default:
      return CompatRequest();  // the daemon's own replies are no requests
  }
}

// Malformed requests and the lock, unlock, version and report requests all give false.
bool isAdminRequest(CompatRequestKind kind) {
  return kind == CompatRequestKind::kDie || kind == CompatRequestKind::kStartLog ||
         kind == CompatRequestKind::kStopLog || kind == CompatRequestKind::kDebug;
}

// A malformed lock or unlock shares the name of its well-formed kind, so the name alone does not
// tell them apart.
const char* compatRequestName(CompatRequestKind kind) {
  switch (kind) {
    case CompatRequestKind::kLock:
    case CompatRequestKind::kMalformedLock: return "Lock";
    case CompatRequestKind::kUnlock:
    case CompatRequestKind::kMalformedUnlock: return "Unlock";
    case CompatRequestKind::kVersionReq: return "VersionReq";
    case CompatRequestKind::kDie: return "Die";
    case CompatRequestKind::kStartLog: return "StartLog";
    case CompatRequestKind::kStopLog: return "StopLog";
    case CompatRequestKind::kReportLog: return "ReportLog";
    case CompatRequestKind::kDebug: return "Debug";
    default: return "unrecognised request";
  }
}

}  // namespace tev::compat
